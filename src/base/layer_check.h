// The check of a layered LAZ chunk's layer sizes, which the stream buffers
// make at every chunk start they serve.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What the start of a layered chunk must fit: its first point whole, its
// point count, then the byte size of every layer of every item, which LASzip
// allocates (adding the sizes up in 32 bits) before it reads the layers. A
// damaged size allocates gigabytes, or wraps to a small buffer that the
// layers then overrun. Active for layered LAZ only.
struct layer_guard {
    bool active = false;
    std::uint16_t record_length = 0;
    std::size_t layers = 0;
    // Chunks lie after the chunk table's position and before the table (or
    // the data's end).
    std::int64_t chunks_begin = 0;
    std::int64_t chunks_end = 0;
    std::int64_t data_size = -1;
};

// The checks of the chunks a reader reaches, one at a time. LASzip also asks
// for its position inside a chunk, where it skips the layers a selection
// leaves out: positions inside the last chunk checked are not chunk starts.
class layer_checker {
public:
    explicit layer_checker(const layer_guard &guard = {}) noexcept : guard_(guard) {}
    // How many bytes from `position` check() needs to look at (the chunk's
    // first point, its point count and its layer sizes), or 0 when no chunk
    // is checked there.
    std::size_t wanted(std::int64_t position) const noexcept;
    // Empty when a chunk starting at `position` with these first bytes fits
    // the data, else what is wrong. With fewer bytes than wanted() the data
    // ends inside the sizes: LASzip's read of them fails cleanly, and empty.
    std::string check(std::int64_t position, const char *bytes, std::size_t available);
    // Whether the last check found a chunk starting that fits the data, and
    // the point count its first bytes give (LASzip reads it but does not use
    // it: it reads on to the chunk size, decoding made-up points in a last
    // chunk that a raised count asks more of).
    bool begun() const noexcept { return begun_; }
    std::uint32_t points() const noexcept { return points_; }

private:
    layer_guard guard_;
    std::int64_t last_start_ = -1;
    std::int64_t last_end_ = -1;
    bool begun_ = false;
    std::uint32_t points_ = 0;
};
