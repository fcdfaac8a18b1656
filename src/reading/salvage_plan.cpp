#include "base/python.h"

#include "reading/salvage_plan.h"

#include "reading/input_guards.h"

namespace salvage {

// LASzip copies a LAS file's waveform position into the LAZ file it writes,
// where it means nothing, and the EVLRs' position into any file it writes,
// where it points into the points: only an EVLR's header where they point
// makes them the points' end.
std::array<std::int64_t, 2> data_end_candidates(const facts::header &parsed, bool waveform) {
    return {parsed.evlr_start, waveform ? parsed.wave_start : std::int64_t{-1}};
}

// LASzip's seek to a record past the view's end moves into the bytes after
// the points, which the view serves, and would read them as that record.
void uncompressed(input_chunks &chunks, const facts::header &parsed, std::int64_t data_end) {
    chunks.view.end = data_end;
    if (data_end >= std::int64_t{parsed.offset} && parsed.record_length != 0)
        chunks.whole = static_cast<std::uint64_t>(data_end - std::int64_t{parsed.offset}) /
                       parsed.record_length;
}

void compressed(input_chunks &chunks, const facts::laszip_vlr &vlr) {
    const bool chunked = vlr.chunked();
    chunks.decoded = vlr.compressor != 0;
    chunks.known = !chunked || vlr.chunk_size != facts::variable_chunks;
    chunks.points = chunked && vlr.chunk_size != facts::variable_chunks ? vlr.chunk_size : 0;
    chunks.variable = vlr.variable();
}

void pointwise(input_chunks &chunks, std::int64_t data_end) { chunks.view.end = data_end; }

void table_pointer(input_chunks &chunks, const facts::header &parsed) {
    chunks.pointer_at = parsed.offset;
}

// LASzip tables the chunks as it reads them when the pointer holds its own
// position (stream_view.h).
void untabled(input_chunks &chunks, const facts::header &parsed, std::int64_t data_end) {
    chunks.table = false;
    chunks.view.pointer_at = parsed.offset;
    chunks.view.end = data_end;
}

void interrupted(input_chunks &chunks, std::int64_t data_end) {
    chunks.table = false;
    chunks.view.end = data_end;
}

void table(input_chunks &chunks, const facts::header &parsed, const facts::laszip_vlr &vlr,
           const facts::table_head &head, std::int64_t table, std::int64_t chunks_start) {
    const std::uint32_t count = head.chunks;
    // The table's header is there: the chunks end where it begins.
    chunks.end = table;
    // A count that no chunks fit: the chunks are tabled as they are
    // reached, as without a table.
    if (count == 0xFFFFFFFF || std::int64_t{count} > table - chunks_start) {
        untabled(chunks, parsed, table);
        return;
    }
    chunks.view.end = table;
    chunks.table_at = table;
    // A fixed-chunk table of no chunks LASzip rebuilds as it reads, so that
    // its seek decodes every point on to a chunk it has not reached (and on
    // through a failure, dividing by zero): those points are read one by one
    // instead.
    if (count == 0)
        chunks.table = false;
    // A seek beyond the chunks decodes on from the last one; the reads past
    // what they hold find the table's bytes where the data ends.
    if (!vlr.variable() && count != 0)
        chunks.capacity = std::uint64_t{count} * vlr.chunk_size;
    // Where the chunks of a variable-chunk table begin is in its coded part;
    // a single chunk begins at point 0.
    if (vlr.variable())
        chunks.known = count == 1;
}

bool count_needs_data_size(const input_chunks &chunks, const facts::header &parsed) noexcept {
    return parsed.counts_disagree() && !chunks.decoded && chunks.view.end < 0;
}

// LAS 1.4 readers take the 64-bit count; LASzip takes the legacy one unless
// it is 0. Where the two disagree, the one the file's structure confirms.
void count(input_chunks &chunks, const facts::header &parsed, std::uint32_t chunk_size,
           std::int64_t data_size) {
    if (!parsed.counts_disagree())
        return;
    std::int64_t region = -1;
    if (!chunks.decoded) {
        const std::int64_t end = chunks.view.end >= 0 ? chunks.view.end : data_size;
        region = end - std::int64_t{parsed.offset};
    }
    const std::uint16_t record_length = parsed.record_length;
    const auto fits = [&](std::uint64_t n) {
        if (chunks.capacity != ~std::uint64_t{0})
            return n > chunks.capacity - chunk_size && n <= chunks.capacity;
        if (region >= 0 && record_length != 0)
            return n == static_cast<std::uint64_t>(region) / record_length;
        return false;
    };
    chunks.count = fits(parsed.legacy) && !fits(parsed.extended) ? parsed.legacy : parsed.extended;
    chunks.recount = true;
}

// A layered chunk starts with its first point whole, then its point count
// and the byte size of every layer of every item, and LASzip allocates each
// layer at the size it reads before it reads the layer: a damaged size
// allocates gigabytes. The sizes are checked against the data left.
layer_guard layers(std::size_t layers, const facts::header &parsed, std::int64_t table_position,
                   std::int64_t data_size) {
    layer_guard guard;
    guard.layers = layers;
    guard.record_length = parsed.record_length;
    guard.data_size = data_size;
    if (layers == 0 || data_size < 0)
        return guard;
    // The first chunk, which the first point read starts.
    const std::int64_t first =
        std::int64_t{parsed.offset} + static_cast<std::int64_t>(facts::table_pointer_size);
    guard.chunks_begin = first;
    // (A table position before the chunks, as an interrupted compressor
    // leaves it, ends nothing.)
    guard.chunks_end =
        table_position > first && table_position < data_size ? table_position : data_size;
    guard.active = true;
    return guard;
}

void untable(input_chunks &chunks) {
    chunks.table = false;
    chunks.table_at = -1;
    chunks.capacity = ~std::uint64_t{0};
    chunks.view.pointer_at = chunks.pointer_at;
}

} // namespace salvage
