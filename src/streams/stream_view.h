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
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

struct stream_view {
    // The 8 bytes at this position read as its own value; -1: as the file
    // holds them.
    std::int64_t pointer_at = -1;
    // Reading on from before this position stops there, as at the end of the
    // file, also across position queries; a read from a repositioning at or
    // after it (LASzip seeking to the chunk table, to the EVLRs) is served.
    // -1: the file's own end only.
    std::int64_t end = -1;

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
