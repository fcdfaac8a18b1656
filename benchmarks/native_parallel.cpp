// The reference loop for bench_parallel.py: LASzip alone decompressing one
// file on several threads, the work vantorix.parallel.read gives its
// processes, with no Python.
//
//   native_parallel <file.laz> <threads> <share points>
//
// Shares are runs of <share points> points from point 0 (the benchmark gives
// a multiple of the chunk size, so that every share starts a chunk); each
// thread takes the next share from a counter, seeks its own reader there and
// puts the records straight into the shared destination through a raw
// writer, as LasUnZipper does. Prints "seconds <wall> points <n>" (from the
// first open to the last record) and "peak_kib <VmHWM>".

#include "native_handle.h"
#include "peak_memory.h"

#include <laszip/laszip_api.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

namespace {

using native::check;
using native::destination_buf;
using native::fail;
using native::handle;

struct job {
    const char *path;
    std::uint64_t count = 0;
    std::uint64_t share = 0;
    laszip_U16 length = 0;
    char *destination = nullptr;
    std::atomic<std::uint64_t> next{0};
};

void work(job &j) {
    std::ifstream in(j.path, std::ios::binary);
    destination_buf staging_buf;
    std::ostream staging(&staging_buf);
    handle reader, writer;
    laszip_BOOL compressed = 0;
    check(laszip_open_reader_stream(reader.p, in, &compressed), reader.p, "open reader");
    laszip_header *header = nullptr;
    laszip_point *point = nullptr;
    check(laszip_get_header_pointer(reader.p, &header), reader.p, "header");
    check(laszip_get_point_pointer(reader.p, &point), reader.p, "point");
    check(laszip_set_header(writer.p, header), writer.p, "set header");
    check(laszip_open_writer_stream(writer.p, staging, 0, 1), writer.p, "open writer");
    for (;;) {
        const std::uint64_t first = j.next.fetch_add(j.share);
        if (first >= j.count)
            break;
        const std::uint64_t n = std::min(j.share, j.count - first);
        char *out = j.destination + first * j.length;
        staging.clear();
        staging_buf.reset(out, out + n * j.length);
        check(laszip_seek_point(reader.p, static_cast<laszip_I64>(first)), reader.p, "seek");
        for (std::uint64_t i = 0; i < n; ++i) {
            check(laszip_read_point(reader.p), reader.p, "read point");
            check(laszip_set_point(writer.p, point), writer.p, "set point");
            check(laszip_write_point(writer.p), writer.p, "write point");
        }
        if (staging_buf.written() != out + n * j.length)
            fail("the raw writer did not fill the share");
    }
    staging_buf.reset(nullptr, nullptr);
    laszip_close_reader(reader.p);
    laszip_close_writer(writer.p);
}

} // namespace

int main(int argc, char **argv) {
    native::program = "native_parallel";
    if (argc != 4) {
        std::fprintf(stderr, "usage: native_parallel <file.laz> <threads> <share points>\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    job j;
    j.path = argv[1];
    const int threads = std::max(1, std::atoi(argv[2]));
    j.share = std::max<std::uint64_t>(1, std::strtoull(argv[3], nullptr, 10));
    {
        std::ifstream in(j.path, std::ios::binary);
        handle reader;
        laszip_BOOL compressed = 0;
        check(laszip_open_reader_stream(reader.p, in, &compressed), reader.p, "open reader");
        laszip_header *header = nullptr;
        check(laszip_get_header_pointer(reader.p, &header), reader.p, "header");
        j.length = header->point_data_record_length;
        j.count = header->number_of_point_records != 0 ? header->number_of_point_records
                                                       : header->extended_number_of_point_records;
        laszip_close_reader(reader.p);
    }
    // Allocated, not zeroed: the pages arrive as the threads write them.
    std::unique_ptr<char[]> destination(new char[static_cast<std::size_t>(j.count * j.length)]);
    j.destination = destination.get();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back(work, std::ref(j));
    for (std::thread &t : pool)
        t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < j.count * j.length; i += 4096)
        sum += static_cast<unsigned char>(destination[i]);
    std::printf("seconds %.6f points %llu\n", seconds, static_cast<unsigned long long>(j.count));
    std::printf("checksum %llu\n", static_cast<unsigned long long>(sum));
    std::printf("peak_kib %lld\n", peak_kib());
    return 0;
}
