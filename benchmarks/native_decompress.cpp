// The reference loops for bench_decompress.py: LASzip alone, no Python.
//
//   native_decompress write <file.laz> <point format 3|7> <points>
//       writes a synthetic LAZ file (scan lines over a gently varying
//       surface), so the benchmark needs no data of its own.
//   native_decompress run <file.laz> <batch points, 0 = all> <repeats> [loops]
//       times in processor seconds, best of the repeats, from opening to
//       the last record:
//       same_work: per point read, set point, raw write into a
//         std::stringstream, and per batch a copy out into the caller's
//         buffer and a rewind, reading an std::ifstream (the staging
//         LasUnZipper had before its writer wrote into the destination);
//       direct_work: the same, but the raw writer's stream buffer puts the
//         records straight into the destination, as LasUnZipper does now;
//       decode_only: laszip_read_point alone, the library's own limit.
//       `loops` names the loops to run, comma-separated (default: all), so
//       that one process measures one loop's peak memory.
//   Prints "<name> <seconds> <points>" per loop and "peak_kib <VmHWM>".

#include "native_handle.h"
#include "peak_memory.h"

#include <laszip/laszip_api.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <time.h>
#include <vector>

namespace {

using native::check;
using native::destination_buf;
using native::fail;
using native::handle;

void write_synthetic(const char *path, int format, std::uint64_t count) {
    if (format != 3 && format != 7)
        fail("point format must be 3 or 7");
    handle writer;
    laszip_header *header = nullptr;
    check(laszip_get_header_pointer(writer.p, &header), writer.p, "header");
    const bool extended = format == 7;
    header->version_major = 1;
    header->version_minor = extended ? 4 : 2;
    header->header_size = extended ? 375 : 227;
    header->offset_to_point_data = header->header_size;
    header->point_data_format = static_cast<laszip_U8>(format);
    header->point_data_record_length = extended ? 36 : 34;
    header->x_scale_factor = header->y_scale_factor = header->z_scale_factor = 0.01;
    header->x_offset = 400000.0;
    header->y_offset = 5000000.0;
    if (extended) {
        header->number_of_point_records = 0;
        header->extended_number_of_point_records = count;
        check(laszip_request_native_extension(writer.p, 1), writer.p, "native extension");
    } else {
        header->number_of_point_records = static_cast<laszip_U32>(count);
    }
    check(laszip_open_writer(writer.p, path, 1), writer.p, "open writer");

    laszip_point *point = nullptr;
    check(laszip_get_point_pointer(writer.p, &point), writer.p, "point");
    std::mt19937 random(42);
    std::uniform_int_distribution<int> jitter(0, 4), intensity(0, 1200), returns(1, 3),
        colour(0, 255), class_pick(0, 3);
    const laszip_U8 classes[] = {1, 2, 5, 6};
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto along = static_cast<double>(i);
        point->X = static_cast<laszip_I32>((i % 1000) * 25) + jitter(random);
        point->Y = static_cast<laszip_I32>((i / 1000) * 30) + jitter(random);
        point->Z =
            10000 + static_cast<laszip_I32>(200.0 * std::sin(along / 700.0)) + jitter(random) * 10;
        point->intensity = static_cast<laszip_U16>(intensity(random));
        const int n = returns(random);
        const int r = std::min(returns(random), n);
        const laszip_U8 cls = classes[class_pick(random)];
        point->gps_time = 1.0e8 + along * 1.0e-5;
        point->point_source_ID = static_cast<laszip_U16>(7 + i / 250000);
        const auto base = static_cast<int>(30000.0 + 20000.0 * std::sin(along / 300.0));
        for (int c = 0; c < 3; ++c)
            point->rgb[c] = static_cast<laszip_U16>(base + c * 1000 + colour(random));
        if (extended) {
            point->extended_point_type = 1;
            point->extended_return_number = static_cast<laszip_U8>(r) & 15;
            point->extended_number_of_returns = static_cast<laszip_U8>(n) & 15;
            point->extended_classification = cls;
            point->extended_scan_angle = static_cast<laszip_I16>((i % 1000) * 6) - 3000;
        } else {
            point->return_number = static_cast<laszip_U8>(r) & 7;
            point->number_of_returns = static_cast<laszip_U8>(n) & 7;
            point->classification = cls & 31;
            point->scan_angle_rank = static_cast<laszip_I8>(static_cast<int>(i % 1000) / 40 - 12);
        }
        check(laszip_write_point(writer.p), writer.p, "write point");
        check(laszip_update_inventory(writer.p), writer.p, "inventory");
    }
    check(laszip_close_writer(writer.p), writer.p, "close writer");
}

// Processor time of this process: a busy machine stretches wall time far
// more than it stretches the work done.
double cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

std::uint64_t open_reader(laszip_POINTER reader, std::istream &in, laszip_U16 &length) {
    laszip_BOOL compressed = 0;
    check(laszip_open_reader_stream(reader, in, &compressed), reader, "open reader");
    laszip_header *header = nullptr;
    check(laszip_get_header_pointer(reader, &header), reader, "header");
    length = header->point_data_record_length;
    return header->number_of_point_records != 0 ? header->number_of_point_records
                                                : header->extended_number_of_point_records;
}

// The pair LasUnZipper couples: a reader on `in`, and a writer given its
// header that writes raw records (no compression, no header) to `staging`.
// Returns the reader's point record.
laszip_point *open_pair(handle &reader, handle &writer, std::istream &in, std::ostream &staging,
                        laszip_U16 &length, std::uint64_t &count) {
    count = open_reader(reader.p, in, length);
    laszip_header *header = nullptr;
    laszip_point *point = nullptr;
    check(laszip_get_header_pointer(reader.p, &header), reader.p, "header");
    check(laszip_get_point_pointer(reader.p, &point), reader.p, "point");
    check(laszip_set_header(writer.p, header), writer.p, "set header");
    check(laszip_open_writer_stream(writer.p, staging, 0, 1), writer.p, "open writer");
    return point;
}

// Returns a checksum of the delivered bytes, so no work can be optimised away.
// Both loops stay out of line for callgrind to count them by name.
[[gnu::noinline]] std::uint64_t same_work(const char *path, std::uint64_t batch, double &elapsed,
                                          std::uint64_t &count) {
    const double start = cpu_seconds();
    std::ifstream in(path, std::ios::binary);
    std::stringstream staging(std::ios::in | std::ios::out | std::ios::binary);
    handle reader, writer;
    laszip_U16 length = 0;
    laszip_point *point = open_pair(reader, writer, in, staging, length, count);

    const std::uint64_t per_call = batch == 0 ? count : batch;
    const std::uint64_t limit = 0x7FFFFFFF / length;
    std::vector<char> destination(static_cast<std::size_t>(std::min(per_call, count) * length));
    std::uint64_t sum = 0;
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t call = std::min(per_call, count - done);
        char *out = destination.data();
        for (std::uint64_t in_call = 0; in_call < call;) {
            const std::uint64_t n = std::min(limit, call - in_call);
            staging.clear();
            staging.seekp(0);
            staging.seekg(0);
            for (std::uint64_t i = 0; i < n; ++i) {
                check(laszip_read_point(reader.p), reader.p, "read point");
                check(laszip_set_point(writer.p, point), writer.p, "set point");
                check(laszip_write_point(writer.p), writer.p, "write point");
            }
            staging.read(out, static_cast<std::streamsize>(n * length));
            out += n * length;
            in_call += n;
        }
        const auto last = static_cast<std::size_t>(call * length - 1);
        sum += static_cast<unsigned char>(destination[last]);
        done += call;
    }
    laszip_close_reader(reader.p);
    laszip_close_writer(writer.p);
    elapsed = cpu_seconds() - start;
    return sum;
}

[[gnu::noinline]] std::uint64_t direct_work(const char *path, std::uint64_t batch, double &elapsed,
                                            std::uint64_t &count) {
    const double start = cpu_seconds();
    std::ifstream in(path, std::ios::binary);
    destination_buf staging_buf;
    std::ostream staging(&staging_buf);
    handle reader, writer;
    laszip_U16 length = 0;
    laszip_point *point = open_pair(reader, writer, in, staging, length, count);

    const std::uint64_t per_call = batch == 0 ? count : batch;
    const std::uint64_t limit = 0x7FFFFFFF / length;
    // Allocated, not zeroed: like numpy.empty, the pages arrive as written.
    std::unique_ptr<char[]> destination(
        new char[static_cast<std::size_t>(std::min(per_call, count) * length)]);
    std::uint64_t sum = 0;
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t call = std::min(per_call, count - done);
        char *out = destination.get();
        for (std::uint64_t in_call = 0; in_call < call;) {
            const std::uint64_t n = std::min(limit, call - in_call);
            staging.clear();
            staging_buf.reset(out, out + n * length);
            for (std::uint64_t i = 0; i < n; ++i) {
                check(laszip_read_point(reader.p), reader.p, "read point");
                check(laszip_set_point(writer.p, point), writer.p, "set point");
                check(laszip_write_point(writer.p), writer.p, "write point");
            }
            if (staging_buf.written() != out + n * length)
                fail("the raw writer did not fill the batch");
            out += n * length;
            in_call += n;
        }
        const auto last = static_cast<std::size_t>(call * length - 1);
        sum += static_cast<unsigned char>(destination[last]);
        done += call;
    }
    staging_buf.reset(nullptr, nullptr);
    laszip_close_reader(reader.p);
    laszip_close_writer(writer.p);
    elapsed = cpu_seconds() - start;
    return sum;
}

[[gnu::noinline]] std::uint64_t decode_only(const char *path, double &elapsed) {
    const double start = cpu_seconds();
    std::ifstream in(path, std::ios::binary);
    handle reader;
    laszip_U16 length = 0;
    const std::uint64_t count = open_reader(reader.p, in, length);
    laszip_point *point = nullptr;
    check(laszip_get_point_pointer(reader.p, &point), reader.p, "point");
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        check(laszip_read_point(reader.p), reader.p, "read point");
        sum += static_cast<std::uint32_t>(point->X);
    }
    laszip_close_reader(reader.p);
    elapsed = cpu_seconds() - start;
    return sum;
}

} // namespace

int main(int argc, char **argv) {
    native::program = "native_decompress";
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "write" && argc == 5) {
        write_synthetic(argv[2], std::atoi(argv[3]), std::strtoull(argv[4], nullptr, 10));
        return 0;
    }
    if (mode == "run" && (argc == 5 || argc == 6)) {
        const std::uint64_t batch = std::strtoull(argv[3], nullptr, 10);
        const int repeats = std::max(1, std::atoi(argv[4]));
        const std::string loops =
            "," + std::string(argc == 6 ? argv[5] : "same,direct,decode") + ",";
        const auto wanted = [&](const char *name) {
            return loops.find("," + std::string(name) + ",") != std::string::npos;
        };
        double best_same = 1e300, best_direct = 1e300, best_decode = 1e300;
        std::uint64_t count = 0, sum = 0;
        for (int r = 0; r < repeats; ++r) {
            double t = 0;
            if (wanted("same")) {
                sum += same_work(argv[2], batch, t, count);
                best_same = std::min(best_same, t);
            }
            if (wanted("direct")) {
                sum += direct_work(argv[2], batch, t, count);
                best_direct = std::min(best_direct, t);
            }
            if (wanted("decode")) {
                sum += decode_only(argv[2], t);
                best_decode = std::min(best_decode, t);
            }
        }
        const auto points = static_cast<unsigned long long>(count);
        if (wanted("same"))
            std::printf("same_work %.6f %llu\n", best_same, points);
        if (wanted("direct"))
            std::printf("direct_work %.6f %llu\n", best_direct, points);
        if (wanted("decode"))
            std::printf("decode_only %.6f %llu\n", best_decode, points);
        std::printf("checksum %llu\n", static_cast<unsigned long long>(sum));
        std::printf("peak_kib %lld\n", peak_kib());
        return 0;
    }
    std::fprintf(stderr, "usage: native_decompress write <file.laz> <3|7> <points>\n"
                         "       native_decompress run <file.laz> <batch points, 0 = all> "
                         "<repeats> [same,direct,decode]\n");
    return 2;
}
