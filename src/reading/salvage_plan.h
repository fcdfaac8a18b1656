// The salvage plan: from what a file states (reading/file_facts), what its
// reader is to be shown and told (input_chunks, reading/input_guards.h):
// the view of an imperfect file (an interrupted compressor's table pointer,
// the data's end), the count to read where a LAS 1.4 header's two counts
// disagree, what a seek needs to know of the chunks (their size, whether
// their table is found, where it lies, how many points they hold), the
// records uncompressed data holds whole, and the layer check of a layered
// chunk's start. Each function fills the fields of one stage, from facts
// the structure checks read and passed; no streams, no I/O.
#pragma once

#include "base/layer_check.h"
#include "reading/file_facts.h"

#include <array>
#include <cstddef>
#include <cstdint>

struct input_chunks;

namespace salvage {

// Where an EVLR's header, if one is there, ends the point data, for point
// data from `begin` on: the positions to look at, in order (-1: none). Only
// one nearer than an end already found and after `begin` counts.
std::array<std::int64_t, 2> data_end_candidates(const facts::header &parsed, bool waveform);
inline bool ends_sooner(std::int64_t at, std::int64_t begin, std::int64_t end) noexcept {
    return at > begin && (end < 0 || at < end);
}

// Uncompressed point data (no LASzip VLR, or compressor 0), which ends at
// `data_end` (-1: at the file's end).
void uncompressed(input_chunks &chunks, const facts::header &parsed, std::int64_t data_end);
// A LASzip VLR's compressor and chunk size.
void compressed(input_chunks &chunks, const facts::laszip_vlr &vlr);
// The point-wise compressor's data, which ends at `data_end`.
void pointwise(input_chunks &chunks, std::int64_t data_end);

// A chunked file's point data opens with its table's position...
void table_pointer(input_chunks &chunks, const facts::header &parsed);
// ...where no table is found (missing, cut, out of range): LASzip is shown
// the state of an interrupted compressor, and the data ends at `data_end`...
void untabled(input_chunks &chunks, const facts::header &parsed, std::int64_t data_end);
// ...where the compressor was interrupted before it wrote the table...
void interrupted(input_chunks &chunks, std::int64_t data_end);
// ...and where the table's head is found at `table`, after the chunks that
// start at `chunks_start`.
void table(input_chunks &chunks, const facts::header &parsed, const facts::laszip_vlr &vlr,
           const facts::table_head &head, std::int64_t table, std::int64_t chunks_start);

// The count to read, from the two counts of a LAS 1.4 header, where they
// disagree: whether that needs the data's size, and the count, from the
// chunks planned so far and the data's size (-1: not asked, or not known).
bool count_needs_data_size(const input_chunks &chunks, const facts::header &parsed) noexcept;
void count(input_chunks &chunks, const facts::header &parsed, std::uint32_t chunk_size,
           std::int64_t data_size);

// The layer check of a layered file's chunks, of `layers` layers per point
// (facts::layer_count), whose table lies at `table_position` (-1: not
// known), in data of `data_size` bytes (-1: not known, and not checked).
layer_guard layers(std::size_t layers, const facts::header &parsed, std::int64_t table_position,
                   std::int64_t data_size);

// A chunked file whose chunk table LASzip could not read after all (the file
// ends inside it): shown as an interrupted compressor leaves it.
void untable(input_chunks &chunks);

} // namespace salvage
