#include "base/python.h"

#include "reading/input_guards.h"

#include "base/las_facts.h"
#include "base/laszip_error.h"
#include "streams/python_istreambuf.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <istream>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::uint16_t las_header_size = 227;
constexpr std::int64_t vlr_header_size = 54;
// The LASzip VLR's payload: its fixed part, then 6 bytes per item.
constexpr std::uint32_t laszip_vlr_fixed = 34;
constexpr std::uint32_t laszip_vlr_item = 6;
constexpr std::uint32_t variable_chunks = 0xFFFFFFFF;
// User data after the VLRs up to this size is read without asking the data's
// size (which costs a file object a seek and a tell each way).
constexpr std::int64_t max_unasked_user_data = std::int64_t{1} << 20;
// A VLR count up to this many LASzip may state beyond what the file holds
// (it skips the VLRs that do not fit): its list is small.
constexpr std::uint32_t max_unchecked_vlrs = 65536;

// LASzip's compressor numbers and its item types 10 to 14 (POINT14, RGB14,
// RGBNIR14, WAVEPACKET14, BYTE14): their readers exist in the layered form
// only.
constexpr std::uint16_t pointwise = 1;
constexpr std::uint16_t pointwise_chunked = 2;
constexpr std::uint16_t layered_chunked = 3;
constexpr std::uint16_t first_layered_item = 10;
constexpr std::uint16_t last_layered_item = 14;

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

// Thrown when the stream itself failed: the checks then stop without a word.
struct stream_failed {};

class structure_check {
public:
    structure_check(std::istream &in, std::int64_t start, std::function<bool()> failed,
                    bool header_bytes = false)
        : in_(in), start_(start), failed_(std::move(failed)), header_bytes_(header_bytes) {}

    input_chunks run() {
        try {
            check();
        } catch (const stream_failed &) {
        } catch (const abi::__forced_unwind &) {
            // The interpreter's own unwind passes untouched.
            throw;
        } catch (...) {
            restore();
            throw;
        }
        restore();
        chunks_.view.judged =
            std::make_shared<const std::vector<judged_bytes>>(std::move(judged_));
        return chunks_;
    }

private:
    void check();
    // False when the data ends in the user data before the points, which
    // LASzip refuses cleanly.
    bool check_vlrs(std::uint16_t header_size, std::uint32_t offset, std::uint32_t count);
    bool read_laszip_vlr(std::uint16_t stated, std::int64_t length);
    void check_items();
    // A point format marked compressed (bit 7 set, or bit 6 in early files).
    // LASzip refuses one without its VLR, and reads compressed points
    // whenever it finds its VLR, whatever the bits say.
    bool compressed() const noexcept { return (format_ & 0xC0) != 0; }
    // The bytes of the point format's own fields; 0 for an unknown format.
    std::uint16_t format_base_size() const noexcept {
        const auto &sizes = las::format_sizes;
        const std::size_t format = format_ & 0x3Fu;
        return format < std::size(sizes) ? sizes[format] : std::uint16_t{0};
    }
    void check_chunk_table(std::uint32_t offset, std::uint64_t points);
    // Where the point data ends when something follows it that LASzip must
    // not read as points (EVLRs, waveform data), from the header; -1 when
    // the file's end is the data's.
    std::int64_t data_end(std::int64_t begin, bool waveform);
    bool evlr_at(std::int64_t at);
    void choose_count(std::uint64_t legacy);
    // A chunked file whose table LASzip cannot read: shown as an
    // interrupted compressor leaves it, or refused for variable chunks.
    void untabled(const std::string &why);
    std::uint64_t extended_ = 0;
    std::int64_t evlr_start_ = -1;
    std::int64_t wave_start_ = -1;
    bool las14_ = false;
    std::uint32_t offset_ = 0;
    void check_first_layers(std::uint32_t offset, std::uint64_t count);
    std::int64_t table_position_ = -1;
    // The data's size in bytes, or -1 when the stream cannot tell.
    std::int64_t data_size();

    // Where a read would start, while the stream has only been read on.
    std::int64_t position() const noexcept { return start_ + consumed_; }

    // Reads up to n bytes where the stream stands; how many there were.
    std::size_t read_some(unsigned char *bytes, std::size_t n) {
        in_.read(reinterpret_cast<char *>(bytes), static_cast<std::streamsize>(n));
        consumed_ += in_.gcount();
        if (failed_())
            throw stream_failed();
        const auto got = static_cast<std::size_t>(in_.gcount());
        judge(bytes, got);
        return got;
    }
    // Reads n bytes where the stream stands; false if the data ends first.
    bool read(unsigned char *bytes, std::size_t n) { return read_some(bytes, n) == n; }
    // Read, not ignored: the bytes passed over are judged too.
    bool skip(std::int64_t n) {
        unsigned char bytes[4096];
        while (n > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(n, sizeof bytes));
            if (read_some(bytes, want) != want)
                return false;
            n -= static_cast<std::int64_t>(want);
        }
        return true;
    }
    // Reads n bytes at an absolute position (from the end when negative).
    bool read_at(std::int64_t position, unsigned char *bytes, std::size_t n) {
        moved_ = true;
        in_.clear();
        if (position < 0)
            in_.seekg(position, std::ios_base::end);
        else
            in_.seekg(position);
        if (failed_())
            throw stream_failed();
        // (From the end, where the bytes lie is not asked: it costs a file
        // object calls of its own.)
        at_ = position < 0 || in_.fail() ? -1 : position;
        return !in_.fail() && read(bytes, n);
    }
    // Keeps what was read at at_, for the reader to be served the same.
    void judge(const unsigned char *bytes, std::size_t n) {
        if (at_ < 0 || n == 0)
            return;
        if (judged_.empty() ||
            judged_.back().at + static_cast<std::int64_t>(judged_.back().bytes.size()) != at_)
            judged_.push_back({at_, {}});
        judged_.back().bytes.append(reinterpret_cast<const char *>(bytes), n);
        at_ += static_cast<std::int64_t>(n);
    }

    // Puts the stream back where it stood. Repositioning a file object costs
    // a seek, a tell and a read, so bytes read without moving are given back
    // from the stream buffer's get area, where they usually still are. An
    // empty file stays at its end: the library then fails on it without
    // asking the file object again.
    void restore() {
        if (!moved_ && consumed_ == 0 && in_.eof())
            return;
        in_.clear();
        if (!moved_) {
            std::streambuf *buffer = in_.rdbuf();
            for (; consumed_ > 0; --consumed_)
                if (std::istream::traits_type::eq_int_type(buffer->sungetc(),
                                                           std::istream::traits_type::eof()))
                    break;
            if (consumed_ == 0)
                return;
        }
        in_.seekg(start_);
        in_.clear();
    }

    std::istream &in_;
    const std::int64_t start_;
    const std::function<bool()> failed_;
    const bool header_bytes_;
    std::int64_t consumed_ = 0;
    bool moved_ = false;
    // Where the stream stands, while that is known; -1 otherwise.
    std::int64_t at_ = start_;
    std::vector<judged_bytes> judged_;

    std::uint8_t format_ = 0;
    std::uint16_t record_length_ = 0;
    // From the last LASzip VLR, the one LASzip keeps.
    bool has_laszip_vlr_ = false;
    std::uint16_t compressor_ = 0;
    std::uint32_t chunk_size_ = 0;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> items_; // type, size
    input_chunks chunks_;
};

void structure_check::check() {
    unsigned char header[375] = {};
    // The signature first: any other check of a file that is no LAS at all
    // would describe its bytes as a damaged LAS header.
    const std::size_t begun = read_some(header, las_header_size);
    if (begun >= 4 && std::memcmp(header, "LASF", 4) != 0)
        refuse("not a LAS or LAZ file: it begins with " + bytes_literal(header, 4) +
               " where a LAS file begins with its signature b'LASF'");
    // (LASzip's own word for it names only the field it failed to read.)
    if (begun < las_header_size) {
        if (!header_bytes_)
            refuse("the file is " + std::to_string(begun) +
                   " bytes long, shorter than the 227 bytes of a LAS header: it holds no "
                   "records");
        return;
    }
    const auto header_size = las::little_endian<std::uint16_t>(header + 94);
    const auto offset = las::little_endian<std::uint32_t>(header + 96);
    const auto vlr_count = las::little_endian<std::uint32_t>(header + 100);
    format_ = header[104];
    record_length_ = las::little_endian<std::uint16_t>(header + 105);
    std::uint64_t points = las::little_endian<std::uint32_t>(header + 107);
    const std::uint64_t legacy = points;
    if (header_bytes_ && compressed())
        refuse("point_data_format " + std::to_string(format_) +
               " describes compressed point records: LasZipper takes the header bytes of an "
               "uncompressed LAS file");

    // LASzip reads header_size - 227 bytes of user data after the header, and
    // offset_to_point_data - header_size - the VLRs' bytes after the VLRs:
    // unsigned differences that wrap to allocations of gigabytes.
    if (header_size < las_header_size)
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
        std::int64_t{vlr_count} * vlr_header_size > std::int64_t{offset} - header_size)
        refuse("number_of_variable_length_records is " + std::to_string(vlr_count) + ", but the " +
               std::to_string(offset - header_size) + " bytes before offset_to_point_data hold " +
               std::to_string((offset - header_size) / vlr_header_size) + " VLR headers at most");
    if (header_size > las_header_size) {
        const auto more =
            static_cast<std::size_t>(std::min<std::uint16_t>(header_size, sizeof header)) -
            las_header_size;
        if (!read(header + las_header_size, more) ||
            !skip(std::int64_t{header_size} - las_header_size - static_cast<std::int64_t>(more))) {
            if (!header_bytes_)
                refuse("the file ends at byte " + std::to_string(position() - start_) +
                       ", inside its header of header_size " + std::to_string(header_size) +
                       " bytes: it holds no records");
            return;
        }
        // The 64-bit count of LAS 1.4, which the codecs read when the other is 0.
        if (header_size >= 375) {
            extended_ = las::little_endian<std::uint64_t>(header + 247);
            points = std::max(points, extended_);
            const auto evlrs = las::little_endian<std::uint32_t>(header + 243);
            if (evlrs != 0)
                evlr_start_ = las::little_endian<std::int64_t>(header + 235);
        }
        // Waveform data packets stored after the points (global encoding bit 1).
        if (header_size >= 235 && (header[6] & 2) != 0)
            wave_start_ = las::little_endian<std::int64_t>(header + 227);
    }
    las14_ = header[25] >= 4 && header_size >= 375;
    offset_ = offset;

    if (!check_vlrs(header_size, offset, vlr_count))
        return;

    // LASzip reads the points as compressed whenever it finds its VLR,
    // whatever the point format's bits say.
    if (!has_laszip_vlr_ || compressor_ == 0) {
        chunks_.view.end = data_end(offset, true);
        if (chunks_.view.end >= std::int64_t{offset} && record_length_ != 0)
            chunks_.whole = static_cast<std::uint64_t>(chunks_.view.end - std::int64_t{offset}) /
                            record_length_;
        choose_count(legacy);
        return;
    }
    if (header_bytes_)
        refuse("the header bytes carry a LASzip VLR, so LASzip would read the records after "
               "them as compressed: LasZipper takes the header bytes of an uncompressed LAS "
               "file");
    const bool chunked = compressor_ == pointwise_chunked || compressor_ == layered_chunked;
    chunks_.decoded = compressor_ != 0;
    chunks_.known = !chunked || chunk_size_ != variable_chunks;
    chunks_.points = chunked && chunk_size_ != variable_chunks ? chunk_size_ : 0;
    // With a chunk size of 0 the first point already overruns its chunk.
    if (chunked && chunk_size_ == 0)
        refuse("the LASzip VLR gives a chunk size of 0 points");
    chunks_.variable = chunked && chunk_size_ == variable_chunks;
    // The chunk table is read with the first point: never, without points.
    if (chunked && points != 0)
        check_chunk_table(offset, points);
    else if (compressor_ == pointwise)
        chunks_.view.end = data_end(offset, false);
    choose_count(legacy);
    if (compressor_ == layered_chunked && points != 0)
        check_first_layers(offset, legacy != 0 ? legacy : extended_);
}

// Leaves the stream where it stood, for the checks that read on from there.
std::int64_t structure_check::data_size() {
    const std::int64_t here = position();
    // (After a read elsewhere, position() is not where the stream stood.)
    at_ = moved_ ? -1 : here;
    moved_ = true;
    in_.clear();
    in_.seekg(0, std::ios_base::end);
    const std::int64_t size = in_.fail() ? -1 : static_cast<std::int64_t>(in_.tellg());
    if (failed_())
        throw stream_failed();
    in_.clear();
    in_.seekg(here);
    if (failed_())
        throw stream_failed();
    in_.clear();
    return size;
}

// A layered chunk starts with its first point whole, then its point count and
// the byte size of every layer of every item, and LASzip allocates each layer
// at the size it reads before it reads the layer: a damaged size allocates
// gigabytes. The first chunk's sizes are checked against the data left.
void structure_check::check_first_layers(std::uint32_t offset, std::uint64_t count) {
    layer_guard &guard = chunks_.layers;
    for (const auto &[type, size] : items_) {
        if (type == first_layered_item)
            guard.layers += 9; // POINT14: returns and XY, Z, classification, flags, ...
        else if (type == first_layered_item + 2)
            guard.layers += 2; // RGBNIR14
        else if (type == last_layered_item)
            guard.layers += size; // BYTE14: one layer per byte
        else if (type > first_layered_item && type < last_layered_item)
            guard.layers += 1; // RGB14, WAVEPACKET14
    }
    if (guard.layers == 0)
        return;
    guard.record_length = record_length_;
    guard.data_size = data_size();
    if (guard.data_size < 0)
        return;
    // The first chunk, which the first point read starts.
    const std::int64_t first = std::int64_t{offset} + 8;
    guard.chunks_begin = first;
    // (A table position before the chunks, as an interrupted compressor
    // leaves it, ends nothing.)
    guard.chunks_end = table_position_ > first && table_position_ < guard.data_size
                           ? table_position_
                           : guard.data_size;
    guard.active = true;
    std::vector<unsigned char> bytes(std::size_t{record_length_} + 4 + 4 * guard.layers);
    if (!read_at(first, bytes.data(), bytes.size()))
        return;
    const std::string damage = layer_checker(guard).check(
        first, reinterpret_cast<const char *>(bytes.data()), bytes.size());
    // (In the words of a read that stops, as a file cut inside its first
    // chunk ends.)
    if (!damage.empty())
        throw laszip_error(
            damage + ", inside chunk 0: no record of the " + std::to_string(count) +
                " the header states is intact" +
                (count != 0 ? ", records 0 to " + std::to_string(count - 1) + " cannot be read"
                            : std::string()),
            0, count);
}

// LASzip reads VLRs while 54 bytes remain before offset_to_point_data (it
// skips the rest with a warning) and cuts a payload off there, then reads
// what its count leaves before the point data as user data. It reads on from
// where that leaves the stream, without seeking to offset_to_point_data.
bool structure_check::check_vlrs(std::uint16_t header_size, std::uint32_t offset,
                                 std::uint32_t count) {
    std::int64_t remaining = std::int64_t{offset} - header_size;
    unsigned char vlr[vlr_header_size];
    for (std::uint32_t i = 0; i < count && remaining >= vlr_header_size; ++i) {
        // LASzip's open fails part-way through a VLR the file cuts short, and
        // leaves the records not yet read uninitialised for laszip_destroy.
        const auto ends = [&] {
            refuse("the file ends inside variable-length record " + std::to_string(i + 1) +
                   " of " + std::to_string(count));
        };
        const std::int64_t start = position();
        if (!read(vlr, sizeof vlr))
            ends();
        remaining -= vlr_header_size;
        const auto stated = las::little_endian<std::uint16_t>(vlr + 20);
        const std::int64_t length = std::min<std::int64_t>(stated, remaining);
        remaining -= length;
        const bool laszip = std::memcmp(vlr + 2, "laszip encoded", 15) == 0 &&
                            las::little_endian<std::uint16_t>(vlr + 18) == 22204;
        // LASzip reads its own VLR whole, whatever offset_to_point_data cuts.
        chunks_.vlrs.push_back(
            {start,
             start + vlr_header_size + (laszip ? std::max<std::int64_t>(stated, length) : length),
             laszip});
        if (laszip && length > 0) {
            if (!read_laszip_vlr(stated, length))
                ends();
        } else if (!skip(length)) {
            ends();
        }
    }
    // What offset_to_point_data leaves after the VLRs LASzip allocates as
    // user data and reads (and a writer given the header writes again): a
    // raised offset allocates gigabytes for a small file. Beyond what a few
    // VLRs could hold, the data's size is asked.
    if (remaining > max_unasked_user_data) {
        const std::int64_t size = data_size();
        if (size >= 0 && start_ + std::int64_t{offset} > size)
            refuse("offset_to_point_data is " + std::to_string(offset) + ", beyond the " +
                   std::to_string(std::max<std::int64_t>(size - start_, 0)) +
                   " bytes of the data: LASzip would allocate the " + std::to_string(remaining) +
                   " bytes between the VLRs and that offset as user data");
    }
    return remaining <= 0 || skip(remaining);
}

bool structure_check::read_laszip_vlr(std::uint16_t stated, std::int64_t length) {
    unsigned char fixed[laszip_vlr_fixed];
    if (!read(fixed, sizeof fixed))
        return false;
    // LASzip reads 34 bytes and 6 per item whatever the record's length says,
    // and reads every later VLR out of step when the two differ; a record
    // that offset_to_point_data cuts short it reads whole.
    const auto count = las::little_endian<std::uint16_t>(fixed + 32);
    const std::int64_t needed = laszip_vlr_fixed + std::int64_t{laszip_vlr_item} * count;
    if (stated != needed && length != needed)
        refuse("the LASzip VLR is " + std::to_string(stated) + " bytes long, but its " +
               std::to_string(count) + " items make it " + std::to_string(needed));
    compressor_ = las::little_endian<std::uint16_t>(fixed);
    chunk_size_ = las::little_endian<std::uint32_t>(fixed + 12);
    items_.clear();
    unsigned char item[laszip_vlr_item];
    for (std::uint16_t i = 0; i < count; ++i) {
        if (!read(item, sizeof item))
            return false;
        items_.emplace_back(las::little_endian<std::uint16_t>(item),
                            las::little_endian<std::uint16_t>(item + 2));
    }
    has_laszip_vlr_ = true;
    check_items();
    return true;
}

void structure_check::check_items() {
    std::set<std::uint16_t> types;
    std::uint32_t sum = 0;
    std::uint32_t extra = 0; // BYTE and BYTE14 items
    for (const auto &[type, size] : items_) {
        // Two items of one type share the point's storage for it, which the
        // reader frees twice (and two BYTE items overrun the extra bytes).
        if (!types.insert(type).second)
            refuse("the LASzip VLR lists item type " + std::to_string(type) + " twice");
        // The non-layered compressors give these items no decoder, which
        // LASzip calls all the same.
        const bool layered_only = type >= first_layered_item && type <= last_layered_item;
        if (layered_only && (compressor_ == pointwise || compressor_ == pointwise_chunked))
            refuse("the LASzip VLR lists item type " + std::to_string(type) +
                   ", which needs the layered compressor 3, with compressor " +
                   std::to_string(compressor_));
        // The layered compressor hands the point-wise items a decoder that it
        // never starts on the chunk's bytes: they decode garbage, and divide
        // by zero. LASzip writes them with compressor 1 or 2 only.
        if (!layered_only && compressor_ == layered_chunked)
            refuse("the LASzip VLR lists item type " + std::to_string(type) +
                   ", which the layered compressor 3 cannot read (it is written with compressor "
                   "1 or 2)");
        sum += size;
        if (type == 0 || type == last_layered_item)
            extra += size;
    }
    // The codecs' writer handle lays the record out by the point format, and
    // LASzip copies the reader's extra bytes, as many as the items give, into
    // the writer's, as many as the format leaves of the record.
    if (const auto base = format_base_size();
        base != 0 && record_length_ >= base && extra != std::uint32_t{record_length_} - base)
        refuse("point_data_format " + std::to_string(format_ & 0x3F) + " leaves " +
               std::to_string(record_length_ - base) + " extra bytes of the " +
               std::to_string(record_length_) + "-byte record, but the LASzip VLR's items give " +
               std::to_string(extra));
    // LASzip adds the sizes up in 16 bits: a wrapped sum passes its own check
    // with an item far larger than the record, which the codecs' writer
    // handle then copies into a point of the record's size. (A record length
    // of 0 LASzip does not compare, and no record of it is ever copied.)
    if (record_length_ != 0 && sum != record_length_)
        refuse("the LASzip VLR's items add up to " + std::to_string(sum) +
               " bytes, but point_data_record_length is " + std::to_string(record_length_));
}

// A LAZ file's point data opens with the i64 position of its chunk table,
// which starts with a version (0) and the number of chunks. When the table is
// missing or unreadable LASzip rebuilds it while reading a file of fixed-size
// chunks, but fails a variable-chunk file with the table half set up, and its
// first read or seek writes through a null pointer.
void structure_check::check_chunk_table(std::uint32_t offset, std::uint64_t points) {
    unsigned char bytes[8];
    if (!read(bytes, sizeof bytes))
        refuse("the file ends inside the chunk table's position, the 8 bytes at "
               "offset_to_point_data " +
               std::to_string(offset) + ": no record is in the file");
    const std::int64_t chunks_start = position();
    chunks_.pointer_at = offset;
    std::int64_t table = las::little_endian<std::int64_t>(bytes);
    const bool variable = chunk_size_ == variable_chunks;
    // -1: the position is in the file's last 8 bytes.
    if (table == -1) {
        if (!read_at(-8, bytes, sizeof bytes)) {
            if (variable)
                refuse("the chunk table's position is -1, and the file's last 8 bytes, where "
                       "it then is, cannot be read");
            untabled("");
            chunks_.view.end = data_end(chunks_start, false);
            return;
        }
        table = las::little_endian<std::int64_t>(bytes);
    }
    table_position_ = table;
    // The compressor stopped before it wrote the table.
    if (table + 8 == chunks_start) {
        if (variable)
            refuse("the chunk table is missing (the compressor was interrupted), and a file of "
                   "variable-size chunks cannot be read without it");
        chunks_.table = false;
        chunks_.view.end = data_end(chunks_start, false);
        return;
    }
    unsigned char head[8] = {};
    const bool in_range = table >= chunks_start;
    const bool whole = in_range && read_at(table, head, sizeof head);
    const auto got = in_range ? static_cast<std::size_t>(in_.gcount()) : 0;
    if (!whole || las::little_endian<std::uint32_t>(head) != 0) {
        // Through a std::istream LASzip does not recover from a table that
        // the file's end cuts off (from a file name it rebuilds the table):
        // its stream stays failed, and its first read writes through a null
        // pointer. A table header cut off where its version, 0, still shows
        // is where the chunks end.
        const bool cut = in_range && got > 0 && got < sizeof head &&
                         std::all_of(
                             head, head + std::min<std::size_t>(got, 4),
                             [](unsigned char c) { return c == 0; });
        untabled("no chunk table at position " + std::to_string(table));
        chunks_.view.end = cut ? table : data_end(chunks_start, false);
        return;
    }
    chunks_.end = table;
    const auto chunks = las::little_endian<std::uint32_t>(head + 4);
    // LASzip allocates number_chunks + 1 entries, which wraps to 0 for this
    // count; and a count of billions makes an allocation that, when it fails,
    // leaves LASzip's reader writing through a null pointer. Every chunk
    // holds at least one byte.
    if (variable && chunks == 0xFFFFFFFF)
        refuse("the chunk table gives 4294967295 chunks");
    if (variable && std::int64_t{chunks} > table - chunks_start)
        refuse("the chunk table gives " + std::to_string(chunks) + " chunks, more than the " +
               std::to_string(std::max<std::int64_t>(table - chunks_start, 0)) +
               " bytes before it hold");
    // The table's header is there: the chunks end where it begins.
    chunks_.view.end = table;
    if (chunks == 0xFFFFFFFF || std::int64_t{chunks} > table - chunks_start) {
        untabled("");
        return;
    }
    chunks_.table_at = table;
    // With no chunks in a variable-chunk table LASzip's reader never stops
    // looking for the first; a fixed-chunk table it rebuilds as it reads, so
    // that its seek decodes every point on to a chunk it has not reached
    // (and on through a failure, dividing by zero): those points are read
    // one by one instead.
    if (chunks == 0 && variable)
        refuse("the chunk table gives 0 chunks for " + std::to_string(points) + " points");
    if (chunks == 0)
        chunks_.table = false;
    // A seek beyond the chunks decodes on from the last one; the reads past
    // what they hold find the table's bytes where the data ends.
    if (!variable && chunks != 0)
        chunks_.capacity = std::uint64_t{chunks} * chunk_size_;
    // Where the chunks of a variable-chunk table begin is in its coded part;
    // a single chunk begins at point 0.
    if (variable)
        chunks_.known = chunks == 1;
}

void structure_check::untabled(const std::string &why) {
    if (chunk_size_ == variable_chunks)
        refuse(why + ", and a file of variable-size chunks cannot be read without it");
    chunks_.table = false;
    chunks_.view.pointer_at = offset_;
}

std::int64_t structure_check::data_end(std::int64_t begin, bool waveform) {
    std::int64_t end = -1;
    // LASzip copies a LAS file's waveform position into the LAZ file it
    // writes, where it means nothing, and the EVLRs' position into any file
    // it writes, where it points into the points: only an EVLR's header
    // where they point makes them the points' end.
    for (const std::int64_t at : {evlr_start_, waveform ? wave_start_ : std::int64_t{-1}})
        if (at > begin && (end < 0 || at < end) && evlr_at(at))
            end = at;
    return end;
}

bool structure_check::evlr_at(std::int64_t at) {
    unsigned char head[60];
    if (!read_at(at, head, sizeof head))
        return false;
    // A user id of printable characters padded with NULs, and a payload
    // the data holds.
    const unsigned char *id = head + 2;
    std::size_t length = 0;
    while (length < 16 && id[length] >= 0x20 && id[length] < 0x7F)
        ++length;
    if (length == 0 || !std::all_of(id + length, id + 16, [](unsigned char c) { return c == 0; }))
        return false;
    const std::int64_t size = data_size();
    const auto payload = las::little_endian<std::uint64_t>(head + 20);
    return size < 0 || payload <= static_cast<std::uint64_t>(size - at - 60);
}

// LAS 1.4 readers take the 64-bit count; LASzip takes the legacy one unless
// it is 0. Where the two disagree, the one the file's structure confirms.
void structure_check::choose_count(std::uint64_t legacy) {
    if (!las14_ || legacy == 0 || extended_ == 0 || legacy == extended_)
        return;
    std::int64_t region = -1;
    if (!chunks_.decoded) {
        const std::int64_t end = chunks_.view.end >= 0 ? chunks_.view.end : data_size();
        region = end - std::int64_t{offset_};
    }
    const auto fits = [&](std::uint64_t n) {
        if (chunks_.capacity != ~std::uint64_t{0})
            return n > chunks_.capacity - chunk_size_ && n <= chunks_.capacity;
        if (region >= 0 && record_length_ != 0)
            return n == static_cast<std::uint64_t>(region) / record_length_;
        return false;
    };
    chunks_.count = fits(legacy) && !fits(extended_) ? legacy : extended_;
    chunks_.recount = true;
}

} // namespace

std::uint64_t points_to_read(const laszip_header &header, const input_chunks &chunks) noexcept {
    return chunks.recount ? chunks.count : las::point_count(header);
}

void show_count(laszip_header &header, const input_chunks &chunks) noexcept {
    if (!chunks.recount)
        return;
    header.number_of_point_records =
        chunks.count <= 0xFFFFFFFF ? static_cast<laszip_U32>(chunks.count) : 0;
    header.extended_number_of_point_records = chunks.count;
}

void untable(input_chunks &chunks, std::int64_t ended_at) {
    if (chunks.variable)
        refuse("the file ends at byte " + std::to_string(ended_at) +
               ", inside the chunk table at position " + std::to_string(chunks.table_at) +
               ", and a file of variable-size chunks cannot be read without it");
    chunks.table = false;
    chunks.table_at = -1;
    chunks.capacity = ~std::uint64_t{0};
    chunks.view.pointer_at = chunks.pointer_at;
}

void check_start_position(const python_istreambuf &buffer) {
    if (buffer.start_position() != 0)
        throw std::invalid_argument(
            "file_object must stand at position 0, not at " +
            std::to_string(buffer.start_position()) +
            ": LASzip reads the header from the current position but seeks to absolute "
            "positions afterwards");
}

input_chunks check_input_structure(std::istream &in, const python_istreambuf &buffer) {
    return structure_check(in, buffer.start_position(), [&buffer] { return buffer.failed(); })
        .run();
}

input_chunks check_input_structure(std::istream &in) {
    return structure_check(in, 0, [] { return false; }).run();
}

void check_header_bytes(std::istream &in) {
    structure_check(in, 0, [] { return false; }, true).run();
}

input_chunks check_input_structure(const std::string &file_name) {
    std::ifstream in(file_name, std::ios_base::binary);
    if (!in)
        return {};
    return structure_check(in, 0, [] { return false; }).run();
}
