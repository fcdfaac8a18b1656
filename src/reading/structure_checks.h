// The refusals of the structure checks: from what a file states
// (reading/file_facts), what LASzip 3.5 would crash, hang or allocate
// gigabytes on instead of failing, refused with laszip_error saying what is
// wrong. A check returns when the facts pass; a refusal (refuse_*) always
// throws. Everything else is left to LASzip, so that no file LASzip reads
// correctly is refused. No streams, no I/O: reading/input_guards reads the
// bytes and calls these stage by stage, each before the reads that its
// facts would make unsafe or pointless.
#pragma once

#include "reading/file_facts.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace checks {

// The first `n` bytes of the file, which must begin with the signature.
void signature(const unsigned char *bytes, std::size_t n);
// A file of fewer than 227 bytes.
[[noreturn]] void refuse_short_file(std::size_t n);
// The first 227 bytes' fields: sizes and offsets whose unsigned differences
// LASzip allocates, and a VLR count it allocates for before reading a VLR.
// For LasZipper's header bytes (`header_bytes`), also a compressed format.
void header(const facts::header &parsed, bool header_bytes);
// A file that ends at byte `ended`, inside its header.
[[noreturn]] void refuse_header_cut(std::int64_t ended, std::uint16_t header_size);
// A file that ends inside VLR `index` (from 0) of `count`.
[[noreturn]] void refuse_vlr_cut(std::uint32_t index, std::uint32_t count);
// The LASzip VLR's length, where the record states `stated` bytes and
// LASzip reads `length` of them, against what its items need.
void laszip_vlr_length(const facts::laszip_vlr &vlr, std::uint16_t stated, std::int64_t length);
// The LASzip VLR's items, against the compressor and the point record.
void items(const facts::laszip_vlr &vlr, const facts::header &parsed);
// User data before the points of `remaining` bytes, where the data, of
// `size` bytes from `start` on (-1: not known), is too short for it.
void user_data(const facts::header &parsed, std::int64_t start, std::int64_t size,
               std::int64_t remaining);
// LasZipper's header bytes with a LASzip VLR.
[[noreturn]] void refuse_laszip_vlr_in_header_bytes();
void chunk_size(const facts::laszip_vlr &vlr);

// The chunk table of a chunked file: the position cut off by the file's end
// at offset_to_point_data...
[[noreturn]] void refuse_table_pointer_cut(std::uint32_t offset);
// ...and, for variable-size chunks, which cannot be found without their
// table, a position of -1 whose last 8 bytes cannot be read, an interrupted
// compressor, a table missing at `table`...
void end_pointer_unreadable(const facts::laszip_vlr &vlr);
void interrupted(const facts::laszip_vlr &vlr);
void table_missing(const facts::laszip_vlr &vlr, std::int64_t table);
// ...and a head at `table` whose chunk count the bytes before it from
// `chunks_start` cannot hold, of a file of `points` points.
void table_head(const facts::laszip_vlr &vlr, const facts::table_head &head, std::int64_t table,
                std::int64_t chunks_start, std::uint64_t points);
// A table of variable-size chunks at `table_at` that the file's end at
// `ended_at` cuts.
[[noreturn]] void refuse_table_cut(std::int64_t ended_at, std::int64_t table_at);

// The first layered chunk's layer sizes, of which layer_checker found
// `damage`, in a file that states `count` records.
[[noreturn]] void refuse_first_chunk(const std::string &damage, std::uint64_t count);

} // namespace checks
