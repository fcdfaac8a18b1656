// What a LAS/LAZ file states about its own structure, parsed from the bytes
// the structure checks read (reading/input_guards): the header's fields, a
// VLR's head, the LASzip VLR (compressor, chunk size, items), the chunk
// table's position and head, an EVLR's head and the layers of a layered
// chunk. Functions over bytes only: no streams, no I/O, no Python. Each one
// takes as many bytes as its comment says, which the caller has read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace facts {

constexpr std::uint16_t las_header_size = 227;
// A LAS 1.4 header, the largest whose fields are read.
constexpr std::size_t las14_header_size = 375;
constexpr std::int64_t vlr_header_size = 54;
// The LASzip VLR's payload: its fixed part, then 6 bytes per item.
constexpr std::uint32_t laszip_vlr_fixed = 34;
constexpr std::uint32_t laszip_vlr_item = 6;
constexpr std::uint32_t variable_chunks = 0xFFFFFFFF;
// The i64 that opens a chunked file's point data, and the chunk table's
// head (version and chunk count).
constexpr std::size_t table_pointer_size = 8;
constexpr std::size_t table_head_size = 8;
constexpr std::size_t evlr_header_size = 60;

// LASzip's compressor numbers and its item types 10 to 14 (POINT14, RGB14,
// RGBNIR14, WAVEPACKET14, BYTE14): their readers exist in the layered form
// only.
constexpr std::uint16_t pointwise = 1;
constexpr std::uint16_t pointwise_chunked = 2;
constexpr std::uint16_t layered_chunked = 3;
constexpr std::uint16_t first_layered_item = 10;
constexpr std::uint16_t last_layered_item = 14;

// Whether `n` bytes that begin a file show it is no LAS file: 4 bytes that
// are not the signature b'LASF'.
bool not_las(const unsigned char *bytes, std::size_t n) noexcept;

struct header {
    std::uint16_t header_size = 0;
    std::uint32_t offset = 0; // offset_to_point_data
    std::uint32_t vlr_count = 0;
    std::uint8_t format = 0;
    std::uint16_t record_length = 0;
    // The 32-bit point count.
    std::uint64_t legacy = 0;
    // Set from the bytes after the first 227, where header_size has them:
    // LAS 1.4's 64-bit count, which the codecs read when the other is 0,
    // where the EVLRs start (when it states some), and where waveform data
    // packets stored after the points start (global encoding bit 1).
    std::uint64_t extended = 0;
    std::int64_t evlr_start = -1;
    std::int64_t wave_start = -1;
    // A LAS 1.4 header of 375 bytes or more: the two counts both count.
    bool las14 = false;

    // A point format marked compressed (bit 7 set, or bit 6 in early files).
    // LASzip refuses one without its VLR, and reads compressed points
    // whenever it finds its VLR, whatever the bits say.
    bool compressed() const noexcept { return (format & 0xC0) != 0; }
    // The bytes of the point format's own fields; 0 for an unknown format.
    std::uint16_t format_base_size() const noexcept;
    // The larger count: whether any point is stated.
    std::uint64_t points() const noexcept { return legacy > extended ? legacy : extended; }
    // The count as LASzip reads it: the 32-bit one, or the 64-bit one when
    // that is 0.
    std::uint64_t stated() const noexcept { return legacy != 0 ? legacy : extended; }
    // A LAS 1.4 header whose two counts, neither 0, differ.
    bool counts_disagree() const noexcept {
        return las14 && legacy != 0 && extended != 0 && legacy != extended;
    }
    // How many of the header's bytes hold fields that are read.
    std::size_t kept_size() const noexcept {
        return header_size < las14_header_size ? header_size : las14_header_size;
    }
};

// From the header's first 227 bytes.
header parse_header(const unsigned char *bytes) noexcept;
// From its first kept_size() bytes, where header_size is more than 227.
void parse_header_rest(header &parsed, const unsigned char *bytes) noexcept;

// From a VLR's 54-byte header.
struct vlr_head {
    // The payload's length the record states.
    std::uint16_t stated = 0;
    // Whether it is LASzip's own (user id "laszip encoded", record id
    // 22204), which LASzip reads into its own state instead of the list.
    bool laszip = false;

    // What LASzip reads of the payload where `remaining` bytes are left
    // before offset_to_point_data: it cuts a payload off there.
    std::int64_t length(std::int64_t remaining) const noexcept {
        return stated < remaining ? stated : remaining;
    }
    // How far past its header LASzip reads the record, of `length`: its own
    // VLR it reads whole, whatever offset_to_point_data cuts.
    std::int64_t read_size(std::int64_t length) const noexcept {
        return vlr_header_size + (laszip && stated > length ? stated : length);
    }
};
vlr_head parse_vlr_head(const unsigned char *bytes) noexcept;

struct laszip_item {
    std::uint16_t type = 0;
    std::uint16_t size = 0;
};

struct laszip_vlr {
    std::uint16_t compressor = 0;
    std::uint32_t chunk_size = 0;
    std::uint16_t item_count = 0;
    std::vector<laszip_item> items;

    // LASzip reads 34 bytes and 6 per item, whatever the record's length
    // says.
    std::int64_t needed() const noexcept {
        return laszip_vlr_fixed + std::int64_t{laszip_vlr_item} * item_count;
    }
    bool chunked() const noexcept {
        return compressor == pointwise_chunked || compressor == layered_chunked;
    }
    bool variable() const noexcept { return chunked() && chunk_size == variable_chunks; }
};
// From its fixed 34 bytes; the items follow, each from its 6 bytes.
laszip_vlr parse_laszip_vlr(const unsigned char *bytes) noexcept;
laszip_item parse_laszip_item(const unsigned char *bytes) noexcept;

// The chunk table's position, from the point data's first 8 bytes (or, where
// they hold -1, the file's last 8).
std::int64_t parse_table_pointer(const unsigned char *bytes) noexcept;
// The compressor stopped before it wrote the table: the position is the
// pointer's own, where the chunks start 8 bytes later.
inline bool interrupted(std::int64_t table, std::int64_t chunks_start) noexcept {
    return table + static_cast<std::int64_t>(table_pointer_size) == chunks_start;
}

// From the chunk table's 8-byte head.
struct table_head {
    std::uint32_t version = 0;
    std::uint32_t chunks = 0;
};
table_head parse_table_head(const unsigned char *bytes) noexcept;
// Whether a head of which the file holds only `got` bytes was cut off where
// its version, 0, still shows.
bool table_head_cut(const unsigned char *bytes, std::size_t got) noexcept;

// From an EVLR's 60-byte header.
struct evlr_head {
    // A user id of printable characters padded with NULs.
    bool named = false;
    std::uint64_t payload = 0;

    // Whether the payload of the EVLR at `at` fits data of `size` bytes
    // (-1: not known, which fits).
    bool fits(std::int64_t at, std::int64_t size) const noexcept {
        return size < 0 || payload <= static_cast<std::uint64_t>(
                                          size - at - static_cast<std::int64_t>(evlr_header_size));
    }
};
evlr_head parse_evlr_head(const unsigned char *bytes) noexcept;

// The layers of one point of a layered chunk, whose byte sizes follow the
// chunk's first point and point count: POINT14 has 9 (returns and XY, Z,
// classification, flags, ...), RGBNIR14 2, BYTE14 one per byte, RGB14 and
// WAVEPACKET14 one.
std::size_t layer_count(const laszip_vlr &vlr) noexcept;

} // namespace facts
