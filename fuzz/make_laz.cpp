// Compresses a LAS file with LASzip alone, at a chosen chunk size: the
// fuzz campaign's and the guard tests' source of LAZ files with fixed and
// with variable chunks, which vantorix itself cannot ask LASzip for.
//
//   make_laz INPUT.las OUTPUT.laz CHUNK_SIZE [STOP_AFTER]
//
// CHUNK_SIZE 4294967295 makes LASzip write a variable-chunk file: its chunk
// table then holds each chunk's point count beside its size (one chunk with
// every point, since the C API has no call that ends a chunk early).
// STOP_AFTER points written, the program exits without closing the writer:
// the unfinished output of a writer stopped before it was done, its header
// stating the input's count, no chunk table, the last chunk as far as LASzip
// had handed it to its FILE.

#include <laszip/laszip_api.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void check(laszip_POINTER handle, laszip_I32 result, const char *call) {
    if (result == 0)
        return;
    laszip_CHAR *text = nullptr;
    laszip_get_error(handle, &text);
    std::fprintf(stderr, "make_laz: %s failed: %s\n", call, text != nullptr ? text : "");
    std::exit(1);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: make_laz INPUT.las OUTPUT.laz CHUNK_SIZE [STOP_AFTER]\n");
        return 2;
    }
    const auto chunk_size = static_cast<laszip_U32>(std::stoul(argv[3]));
    const unsigned long long stop_after = argc == 5 ? std::stoull(argv[4]) : ~0ULL;
    laszip_POINTER reader = nullptr;
    laszip_POINTER writer = nullptr;
    if (laszip_create(&reader) != 0 || laszip_create(&writer) != 0) {
        std::fprintf(stderr, "make_laz: laszip_create failed\n");
        return 1;
    }
    laszip_BOOL compressed = 0;
    check(reader, laszip_open_reader(reader, argv[1], &compressed), "laszip_open_reader");
    laszip_header *header = nullptr;
    laszip_point *point = nullptr;
    check(reader, laszip_get_header_pointer(reader, &header), "laszip_get_header_pointer");
    check(reader, laszip_get_point_pointer(reader, &point), "laszip_get_point_pointer");
    check(writer, laszip_set_header(writer, header), "laszip_set_header");
    check(writer, laszip_set_chunk_size(writer, chunk_size), "laszip_set_chunk_size");
    check(writer, laszip_open_writer(writer, argv[2], 1), "laszip_open_writer");
    const laszip_U64 count = header->number_of_point_records != 0
                                 ? header->number_of_point_records
                                 : header->extended_number_of_point_records;
    for (laszip_U64 i = 0; i < count; ++i) {
        // exit() flushes the FILE LASzip writes through, as a program that
        // returns without closing its writer does.
        if (i == stop_after)
            std::exit(0);
        check(reader, laszip_read_point(reader), "laszip_read_point");
        check(writer, laszip_set_point(writer, point), "laszip_set_point");
        check(writer, laszip_update_inventory(writer), "laszip_update_inventory");
        check(writer, laszip_write_point(writer), "laszip_write_point");
    }
    check(writer, laszip_close_writer(writer), "laszip_close_writer");
    check(reader, laszip_close_reader(reader), "laszip_close_reader");
    laszip_destroy(writer);
    laszip_destroy(reader);
    return 0;
}
