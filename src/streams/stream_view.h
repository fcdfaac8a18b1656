// What a reader is shown of an imperfect file in place of the file's own
// bytes, by the stream buffer it reads.
//
// LASzip tables the chunks of a fixed-chunk LAZ file as it reads them when
// the chunk table's position, the i64 that opens the point data, holds its
// own position: what a compressor interrupted before it wrote the table
// leaves behind. Shown that where the real table is missing, cut or out of
// range, LASzip reads every intact chunk. And LASzip reads on past the last
// chunk (into the chunk table, the EVLRs) for points a raised count asks
// for, decoding them from bytes that are no point's: an end here makes those
// reads fail as at the end of the file.
//
// And the bytes the structure checks judged (the header, the VLRs, the chunk
// table's position and head, the first chunk's layer sizes) are what the
// reader gets: LASzip reads them again, and a file object or file that gives
// other bytes by then would hand it a structure nobody checked. Where the
// bytes served differ, the judged ones are served in their place and the
// buffer reports the change as damage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// Bytes the structure checks read, and where.
struct judged_bytes {
    std::int64_t at = 0;
    std::string bytes;
};

struct stream_view {
    // The 8 bytes at this position read as its own value; -1: as the file
    // holds them.
    std::int64_t pointer_at = -1;
    // Reading on from before this position stops there, as at the end of the
    // file, also across position queries; a read from a repositioning at or
    // after it (LASzip seeking to the chunk table, to the EVLRs) is served.
    // -1: the file's own end only.
    std::int64_t end = -1;
    // What the checks judged, in the order they read it; null: nothing.
    std::shared_ptr<const std::vector<judged_bytes>> judged;

    // Serves the judged bytes over `bytes`, the file's bytes from position
    // `at` on (the table pointer shown aside); returns the first position
    // whose byte differed, or -1.
    std::int64_t keep_judged(std::int64_t at, char *bytes, std::size_t size) const noexcept {
        if (!judged)
            return -1;
        std::int64_t changed = -1;
        const std::int64_t until = at + static_cast<std::int64_t>(size);
        for (const judged_bytes &span : *judged) {
            const std::int64_t span_end = span.at + static_cast<std::int64_t>(span.bytes.size());
            if (span_end <= at || span.at >= until)
                continue;
            for (std::int64_t i = span.at > at ? span.at : at; i < span_end && i < until; ++i) {
                if (pointer_at >= 0 && i >= pointer_at && i < pointer_at + 8)
                    continue;
                char &served = bytes[i - at];
                const char kept = span.bytes[static_cast<std::size_t>(i - span.at)];
                if (served != kept) {
                    if (changed < 0 || i < changed)
                        changed = i;
                    served = kept;
                }
            }
        }
        return changed;
    }

    // Writes what the view shows over `bytes`, the file's bytes from
    // position `at` on.
    void show(std::int64_t at, char *bytes, std::size_t size) const noexcept {
        if (pointer_at < 0 || at >= pointer_at + 8 ||
            at + static_cast<std::int64_t>(size) <= pointer_at)
            return;
        unsigned char value[8];
        for (std::size_t i = 0; i < 8; ++i)
            value[i] =
                static_cast<unsigned char>(static_cast<std::uint64_t>(pointer_at) >> (8 * i));
        const std::int64_t from = pointer_at > at ? pointer_at : at;
        const std::int64_t to = pointer_at + 8 < at + static_cast<std::int64_t>(size)
                                    ? pointer_at + 8
                                    : at + static_cast<std::int64_t>(size);
        std::memcpy(bytes + (from - at), value + (from - pointer_at),
                    static_cast<std::size_t>(to - from));
    }

    // How many of `size` bytes from position `at` a read may take that
    // started at `origin` (the last repositioning, not a position query).
    std::size_t visible(std::int64_t origin, std::int64_t at, std::size_t size) const noexcept {
        if (end < 0 || origin >= end || at + static_cast<std::int64_t>(size) <= end)
            return size;
        return at >= end ? 0 : static_cast<std::size_t>(end - at);
    }
    // Whether a read that started at `origin` and stands at `at` has
    // reached the end.
    bool ends(std::int64_t origin, std::int64_t at) const noexcept {
        return end >= 0 && origin < end && at >= end;
    }
};

// What a buffer reports as damage where keep_judged found a change.
inline std::string judged_bytes_changed(std::int64_t at) {
    return "the byte at position " + std::to_string(at) +
           " changed after the structure checks read it: the file changed while it was read";
}
