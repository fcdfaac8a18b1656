// The work LasZipper does, with LASzip alone: the reference both for the
// compression benchmark's speed and for the tests' byte-for-byte comparison.
//
//   native_compress INPUT.las OUTPUT.laz
//
// INPUT holds the bytes before the first point record (header, VLRs, up to
// offset_to_point_data), then the raw records; every whole record after the
// header is compressed, a trailing partial one is dropped. The header bytes go
// into an in-memory staging stream that a reader handle opens; each batch of
// records is copied into that stream, parsed by the reader, handed to a writer
// (set_point, update_inventory, write_point) that compresses onto OUTPUT.
// Prints "points <n> seconds <t> cpu <c>": wall-clock and process CPU seconds
// for the span from creating the handles to the flushed output, the span the
// benchmark times in Python.
//
//   native_compress file INPUT.las OUTPUT.laz
//
// LASzip on its own from file to file: a reader opened on INPUT, a writer on
// OUTPUT, the same four calls per point. Prints the same line, timed from
// opening INPUT to the closed output, then "peak_kib <VmHWM>".

#include "peak_memory.h"

#include <laszip/laszip_api.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(laszip_POINTER handle, const char *call) {
    laszip_CHAR *text = nullptr;
    if (handle != nullptr)
        laszip_get_error(handle, &text);
    std::fprintf(stderr, "native_compress: %s failed: %s\n", call,
                 text != nullptr ? text : "(no handle)");
    std::exit(1);
}

void check(laszip_POINTER handle, laszip_I32 result, const char *call) {
    if (result != 0)
        fail(handle, call);
}

template <typename T> T little_endian(const std::vector<char> &data, std::size_t offset) {
    T value{};
    std::memcpy(&value, data.data() + offset, sizeof value);
    return value;
}

// Out of line, for callgrind to count it by name.
[[gnu::noinline]] int file_to_file(const char *input, const char *output) {
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    laszip_POINTER reader = nullptr;
    laszip_POINTER writer = nullptr;
    if (laszip_create(&reader) != 0 || laszip_create(&writer) != 0)
        fail(nullptr, "laszip_create");
    laszip_BOOL is_compressed = 0;
    check(reader, laszip_open_reader(reader, input, &is_compressed), "laszip_open_reader");
    laszip_header *header = nullptr;
    laszip_point *point = nullptr;
    check(reader, laszip_get_header_pointer(reader, &header), "laszip_get_header_pointer");
    check(reader, laszip_get_point_pointer(reader, &point), "laszip_get_point_pointer");
    const std::uint64_t count = header->number_of_point_records != 0
                                    ? header->number_of_point_records
                                    : header->extended_number_of_point_records;
    check(writer, laszip_set_header(writer, header), "laszip_set_header");
    check(writer, laszip_open_writer(writer, output, 1), "laszip_open_writer");
    for (std::uint64_t i = 0; i < count; ++i) {
        check(reader, laszip_read_point(reader), "laszip_read_point");
        check(writer, laszip_set_point(writer, point), "laszip_set_point");
        check(writer, laszip_update_inventory(writer), "laszip_update_inventory");
        check(writer, laszip_write_point(writer), "laszip_write_point");
    }
    check(reader, laszip_close_reader(reader), "laszip_close_reader");
    check(writer, laszip_close_writer(writer), "laszip_close_writer");
    const auto stop = std::chrono::steady_clock::now();
    const std::clock_t cpu_stop = std::clock();
    laszip_destroy(reader);
    laszip_destroy(writer);
    std::printf("points %llu seconds %.6f cpu %.6f\n", static_cast<unsigned long long>(count),
                std::chrono::duration<double>(stop - start).count(),
                static_cast<double>(cpu_stop - cpu_start) / CLOCKS_PER_SEC);
    std::printf("peak_kib %lld\n", peak_kib());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && std::strcmp(argv[1], "file") == 0)
        return file_to_file(argv[2], argv[3]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: native_compress [file] INPUT.las OUTPUT.laz\n");
        return 2;
    }
    std::ifstream input(argv[1], std::ios::binary);
    if (!input) {
        std::fprintf(stderr, "native_compress: cannot open %s\n", argv[1]);
        return 1;
    }
    const std::vector<char> data((std::istreambuf_iterator<char>(input)),
                                 std::istreambuf_iterator<char>());
    if (data.size() < 227) {
        std::fprintf(stderr, "native_compress: %s is too short for a LAS header\n", argv[1]);
        return 1;
    }
    const auto offset_to_point_data = little_endian<std::uint32_t>(data, 96);
    const auto record_length = little_endian<std::uint16_t>(data, 105);
    if (offset_to_point_data > data.size() || record_length == 0) {
        std::fprintf(stderr, "native_compress: %s has no point records\n", argv[1]);
        return 1;
    }
    const char *records = data.data() + offset_to_point_data;
    const std::size_t point_count = (data.size() - offset_to_point_data) / record_length;

    std::ofstream output(argv[2], std::ios::binary | std::ios::trunc);
    if (!output) {
        std::fprintf(stderr, "native_compress: cannot create %s\n", argv[2]);
        return 1;
    }

    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();

    std::stringstream staging(std::ios::in | std::ios::out | std::ios::binary);
    staging.write(data.data(), static_cast<std::streamsize>(offset_to_point_data));

    laszip_POINTER reader = nullptr;
    if (laszip_create(&reader) != 0)
        fail(nullptr, "laszip_create");
    laszip_BOOL is_compressed = 0;
    check(reader, laszip_open_reader_stream(reader, staging, &is_compressed),
          "laszip_open_reader_stream");
    laszip_header *header = nullptr;
    laszip_point *point = nullptr;
    check(reader, laszip_get_header_pointer(reader, &header), "laszip_get_header_pointer");
    check(reader, laszip_get_point_pointer(reader, &point), "laszip_get_point_pointer");

    laszip_POINTER writer = nullptr;
    if (laszip_create(&writer) != 0)
        fail(nullptr, "laszip_create");
    check(writer, laszip_set_header(writer, header), "laszip_set_header");
    check(writer, laszip_open_writer_stream(writer, output, 1, 0), "laszip_open_writer_stream");

    const std::size_t batch = 0x7FFFFFFF / record_length;
    std::size_t remaining = point_count;
    while (remaining != 0) {
        const std::size_t count = std::min(batch, remaining);
        staging.seekp(0);
        staging.write(records, static_cast<std::streamsize>(count * record_length));
        staging.seekg(0);
        for (std::size_t i = 0; i < count; ++i) {
            check(reader, laszip_read_point(reader), "laszip_read_point");
            check(writer, laszip_set_point(writer, point), "laszip_set_point");
            check(writer, laszip_update_inventory(writer), "laszip_update_inventory");
            check(writer, laszip_write_point(writer), "laszip_write_point");
        }
        records += count * record_length;
        remaining -= count;
    }

    check(reader, laszip_close_reader(reader), "laszip_close_reader");
    check(writer, laszip_close_writer(writer), "laszip_close_writer");
    output.flush();
    const auto stop = std::chrono::steady_clock::now();
    const std::clock_t cpu_stop = std::clock();
    laszip_destroy(reader);
    laszip_destroy(writer);
    if (!output) {
        std::fprintf(stderr, "native_compress: writing %s failed\n", argv[2]);
        return 1;
    }

    std::printf("points %zu seconds %.6f cpu %.6f\n", point_count,
                std::chrono::duration<double>(stop - start).count(),
                static_cast<double>(cpu_stop - cpu_start) / CLOCKS_PER_SEC);
    return 0;
}
