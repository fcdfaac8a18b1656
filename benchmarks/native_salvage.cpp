// What LASzip alone delivers from an imperfect file: the salvage campaign's
// reference (fuzz/fuzz_salvage.py).
//
//   native_salvage <file> <records out>
//
// Opens the file by name (laszip_open_reader) and reads points until
// laszip_read_point fails or LASzip's own count of points is reached, each
// point turned into its raw record by a writer without compression and
// without a header, as the codecs do. Every record is appended to the output
// file at once, so that a crash leaves the records delivered before it.
// Prints "records <n>" and, on a failure, "failed <LASzip's text>".
//
// The writer gets the reader's header without its VLRs: it writes no header,
// and laszip_set_header overruns on an Extra Bytes VLR shorter than one
// descriptor, which the reader reads without complaint.

#include <laszip/laszip_api.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

std::string error_of(laszip_POINTER handle) {
    laszip_CHAR *text = nullptr;
    laszip_get_error(handle, &text);
    return text != nullptr ? text : "";
}

[[noreturn]] void fail(const char *what, laszip_POINTER handle) {
    std::fprintf(stderr, "native_salvage: %s: %s\n", what, error_of(handle).c_str());
    std::exit(1);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: native_salvage <file> <records out>\n");
        return 2;
    }
    std::FILE *out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "native_salvage: cannot write %s\n", argv[2]);
        return 1;
    }
    laszip_POINTER reader = nullptr;
    laszip_POINTER writer = nullptr;
    if (laszip_create(&reader) != 0 || laszip_create(&writer) != 0) {
        std::fprintf(stderr, "native_salvage: laszip_create failed\n");
        return 1;
    }
    laszip_BOOL compressed = 0;
    if (laszip_open_reader(reader, argv[1], &compressed) != 0) {
        std::printf("records 0\nfailed %s\n", error_of(reader).c_str());
        return 0;
    }
    laszip_header *header = nullptr;
    laszip_point *point = nullptr;
    if (laszip_get_header_pointer(reader, &header) != 0)
        fail("laszip_get_header_pointer", reader);
    if (laszip_get_point_pointer(reader, &point) != 0)
        fail("laszip_get_point_pointer", reader);
    laszip_header staged = *header;
    staged.number_of_variable_length_records = 0;
    staged.vlrs = nullptr;
    if (laszip_set_header(writer, &staged) != 0)
        fail("laszip_set_header", writer);
    std::stringstream staging(std::ios::in | std::ios::out | std::ios::binary);
    if (laszip_open_writer_stream(writer, staging, 0, 1) != 0)
        fail("laszip_open_writer_stream", writer);

    const laszip_U64 count = header->number_of_point_records != 0
                                 ? header->number_of_point_records
                                 : header->extended_number_of_point_records;
    const std::size_t length = header->point_data_record_length;
    std::string record(length, '\0');
    laszip_U64 read = 0;
    std::string failure;
    for (; read < count; ++read) {
        if (laszip_read_point(reader) != 0) {
            failure = error_of(reader);
            break;
        }
        staging.clear();
        staging.seekp(0);
        staging.seekg(0);
        if (laszip_set_point(writer, point) != 0)
            fail("laszip_set_point", writer);
        if (laszip_write_point(writer) != 0)
            fail("laszip_write_point", writer);
        staging.read(record.data(), static_cast<std::streamsize>(length));
        std::fwrite(record.data(), 1, length, out);
        std::fflush(out);
    }
    std::fclose(out);
    std::printf("records %llu\n", static_cast<unsigned long long>(read));
    if (!failure.empty())
        std::printf("failed %s\n", failure.c_str());
    std::fflush(stdout);
    laszip_close_writer(writer);
    laszip_close_reader(reader);
    laszip_destroy(writer);
    laszip_destroy(reader);
    return 0;
}
