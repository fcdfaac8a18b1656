#include "base/python.h"

#include "reading/structure_checks.h"

#include "base/laszip_error.h"

#include <algorithm>
#include <set>
#include <string>

namespace {

// A VLR count up to this many LASzip may state beyond what the file holds
// (it skips the VLRs that do not fit): its list is small.
constexpr std::uint32_t max_unchecked_vlrs = 65536;

[[noreturn]] void refuse(const std::string &what) { throw laszip_error(what.c_str()); }

// Bytes as Python writes a bytes literal, for messages about them.
std::string bytes_literal(const unsigned char *bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string text = "b'";
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = bytes[i];
        if (c == '\\' || c == '\'')
            text.append(1, '\\').append(1, static_cast<char>(c));
        else if (c >= 0x20 && c < 0x7F)
            text.append(1, static_cast<char>(c));
        else
            text.append("\\x").append(1, digits[c >> 4]).append(1, digits[c & 15]);
    }
    return text + "'";
}

} // namespace

namespace checks {

// The signature first: any other check of a file that is no LAS at all
// would describe its bytes as a damaged LAS header.
void signature(const unsigned char *bytes, std::size_t n) {
    if (facts::not_las(bytes, n))
        refuse("not a LAS or LAZ file: it begins with " + bytes_literal(bytes, 4) +
               " where a LAS file begins with its signature b'LASF'");
}

// (LASzip's own word for it names only the field it failed to read.)
void refuse_short_file(std::size_t n) {
    refuse("the file is " + std::to_string(n) +
           " bytes long, shorter than the 227 bytes of a LAS header: it holds no records");
}

void header(const facts::header &parsed, bool header_bytes) {
    const std::uint16_t header_size = parsed.header_size;
    const std::uint32_t offset = parsed.offset;
    const std::uint32_t vlr_count = parsed.vlr_count;
    if (header_bytes && parsed.compressed())
        refuse("point_data_format " + std::to_string(parsed.format) +
               " describes compressed point records: LasZipper takes the header bytes of an "
               "uncompressed LAS file");
    // LASzip reads header_size - 227 bytes of user data after the header, and
    // offset_to_point_data - header_size - the VLRs' bytes after the VLRs:
    // unsigned differences that wrap to allocations of gigabytes.
    if (header_size < facts::las_header_size)
        refuse("header_size is " + std::to_string(header_size) +
               ", less than the 227 bytes of a LAS header");
    if (offset < header_size)
        refuse("offset_to_point_data is " + std::to_string(offset) + ", less than header_size " +
               std::to_string(header_size) + ": the point data would start inside the header");
    // LASzip allocates the VLR list for the count before it reads a VLR (and
    // skips those that do not fit before the point data): a raised count
    // allocates gigabytes for a small file. A count whose headers alone do
    // not fit is refused where its list would be large.
    if (vlr_count > max_unchecked_vlrs &&
        std::int64_t{vlr_count} * facts::vlr_header_size > std::int64_t{offset} - header_size)
        refuse("number_of_variable_length_records is " + std::to_string(vlr_count) + ", but the " +
               std::to_string(offset - header_size) + " bytes before offset_to_point_data hold " +
               std::to_string((offset - header_size) / facts::vlr_header_size) +
               " VLR headers at most");
}

void refuse_header_cut(std::int64_t ended, std::uint16_t header_size) {
    refuse("the file ends at byte " + std::to_string(ended) +
           ", inside its header of header_size " + std::to_string(header_size) +
           " bytes: it holds no records");
}

// LASzip's open fails part-way through a VLR the file cuts short, and
// leaves the records not yet read uninitialised for laszip_destroy.
void refuse_vlr_cut(std::uint32_t index, std::uint32_t count) {
    refuse("the file ends inside variable-length record " + std::to_string(index + 1) + " of " +
           std::to_string(count));
}

// LASzip reads every VLR after its own out of step when the record's length
// differs from what the items need; a record that offset_to_point_data cuts
// short it reads whole.
void laszip_vlr_length(const facts::laszip_vlr &vlr, std::uint16_t stated, std::int64_t length) {
    const std::int64_t needed = vlr.needed();
    if (stated != needed && length != needed)
        refuse("the LASzip VLR is " + std::to_string(stated) + " bytes long, but its " +
               std::to_string(vlr.item_count) + " items make it " + std::to_string(needed));
}

void items(const facts::laszip_vlr &vlr, const facts::header &parsed) {
    const std::uint16_t compressor = vlr.compressor;
    const std::uint16_t record_length = parsed.record_length;
    std::set<std::uint16_t> types;
    std::uint32_t sum = 0;
    std::uint32_t extra = 0; // BYTE and BYTE14 items
    for (const auto &[type, size] : vlr.items) {
        // Two items of one type share the point's storage for it, which the
        // reader frees twice (and two BYTE items overrun the extra bytes).
        if (!types.insert(type).second)
            refuse("the LASzip VLR lists item type " + std::to_string(type) + " twice");
        // The non-layered compressors give these items no decoder, which
        // LASzip calls all the same.
        const bool layered_only =
            type >= facts::first_layered_item && type <= facts::last_layered_item;
        if (layered_only &&
            (compressor == facts::pointwise || compressor == facts::pointwise_chunked))
            refuse("the LASzip VLR lists item type " + std::to_string(type) +
                   ", which needs the layered compressor 3, with compressor " +
                   std::to_string(compressor));
        // The layered compressor hands the point-wise items a decoder that it
        // never starts on the chunk's bytes: they decode garbage, and divide
        // by zero. LASzip writes them with compressor 1 or 2 only.
        if (!layered_only && compressor == facts::layered_chunked)
            refuse("the LASzip VLR lists item type " + std::to_string(type) +
                   ", which the layered compressor 3 cannot read (it is written with compressor "
                   "1 or 2)");
        sum += size;
        if (type == 0 || type == facts::last_layered_item)
            extra += size;
    }
    // The codecs' writer handle lays the record out by the point format, and
    // LASzip copies the reader's extra bytes, as many as the items give, into
    // the writer's, as many as the format leaves of the record.
    if (const auto base = parsed.format_base_size();
        base != 0 && record_length >= base && extra != std::uint32_t{record_length} - base)
        refuse("point_data_format " + std::to_string(parsed.format & 0x3F) + " leaves " +
               std::to_string(record_length - base) + " extra bytes of the " +
               std::to_string(record_length) + "-byte record, but the LASzip VLR's items give " +
               std::to_string(extra));
    // LASzip adds the sizes up in 16 bits: a wrapped sum passes its own check
    // with an item far larger than the record, which the codecs' writer
    // handle then copies into a point of the record's size. (A record length
    // of 0 LASzip does not compare, and no record of it is ever copied.)
    if (record_length != 0 && sum != record_length)
        refuse("the LASzip VLR's items add up to " + std::to_string(sum) +
               " bytes, but point_data_record_length is " + std::to_string(record_length));
}

// What offset_to_point_data leaves after the VLRs LASzip allocates as user
// data and reads (and a writer given the header writes again): a raised
// offset allocates gigabytes for a small file.
void user_data(const facts::header &parsed, std::int64_t start, std::int64_t size,
               std::int64_t remaining) {
    if (size >= 0 && start + std::int64_t{parsed.offset} > size)
        refuse("offset_to_point_data is " + std::to_string(parsed.offset) + ", beyond the " +
               std::to_string(std::max<std::int64_t>(size - start, 0)) +
               " bytes of the data: LASzip would allocate the " + std::to_string(remaining) +
               " bytes between the VLRs and that offset as user data");
}

void refuse_laszip_vlr_in_header_bytes() {
    refuse("the header bytes carry a LASzip VLR, so LASzip would read the records after "
           "them as compressed: LasZipper takes the header bytes of an uncompressed LAS "
           "file");
}

// With a chunk size of 0 the first point already overruns its chunk.
void chunk_size(const facts::laszip_vlr &vlr) {
    if (vlr.chunked() && vlr.chunk_size == 0)
        refuse("the LASzip VLR gives a chunk size of 0 points");
}

void refuse_table_pointer_cut(std::uint32_t offset) {
    refuse("the file ends inside the chunk table's position, the 8 bytes at "
           "offset_to_point_data " +
           std::to_string(offset) + ": no record is in the file");
}

void end_pointer_unreadable(const facts::laszip_vlr &vlr) {
    if (vlr.chunk_size == facts::variable_chunks)
        refuse("the chunk table's position is -1, and the file's last 8 bytes, where "
               "it then is, cannot be read");
}

void interrupted(const facts::laszip_vlr &vlr) {
    if (vlr.chunk_size == facts::variable_chunks)
        refuse("the chunk table is missing (the compressor was interrupted), and a file of "
               "variable-size chunks cannot be read without it");
}

// A variable-chunk file whose table LASzip cannot read: LASzip fails it
// with the table half set up, and its first read or seek writes through a
// null pointer. (A fixed-chunk table it rebuilds as it reads.)
void table_missing(const facts::laszip_vlr &vlr, std::int64_t table) {
    if (vlr.chunk_size == facts::variable_chunks)
        refuse("no chunk table at position " + std::to_string(table) +
               ", and a file of variable-size chunks cannot be read without it");
}

void table_head(const facts::laszip_vlr &vlr, const facts::table_head &head, std::int64_t table,
                std::int64_t chunks_start, std::uint64_t points) {
    if (vlr.chunk_size != facts::variable_chunks)
        return;
    const std::uint32_t chunks = head.chunks;
    // LASzip allocates number_chunks + 1 entries, which wraps to 0 for this
    // count; and a count of billions makes an allocation that, when it fails,
    // leaves LASzip's reader writing through a null pointer. Every chunk
    // holds at least one byte.
    if (chunks == 0xFFFFFFFF)
        refuse("the chunk table gives 4294967295 chunks");
    if (std::int64_t{chunks} > table - chunks_start)
        refuse("the chunk table gives " + std::to_string(chunks) + " chunks, more than the " +
               std::to_string(std::max<std::int64_t>(table - chunks_start, 0)) +
               " bytes before it hold");
    // With no chunks in a variable-chunk table LASzip's reader never stops
    // looking for the first.
    if (chunks == 0)
        refuse("the chunk table gives 0 chunks for " + std::to_string(points) + " points");
}

void refuse_table_cut(std::int64_t ended_at, std::int64_t table_at) {
    refuse("the file ends at byte " + std::to_string(ended_at) +
           ", inside the chunk table at position " + std::to_string(table_at) +
           ", and a file of variable-size chunks cannot be read without it");
}

// (In the words of a read that stops, as a file cut inside its first chunk
// ends.)
void refuse_first_chunk(const std::string &damage, std::uint64_t count) {
    throw laszip_error(damage + ", inside chunk 0: no record of the " + std::to_string(count) +
                           " the header states is intact" +
                           (count != 0
                                ? ", records 0 to " + std::to_string(count - 1) + " cannot be read"
                                : std::string()),
                       0, count);
}

} // namespace checks
