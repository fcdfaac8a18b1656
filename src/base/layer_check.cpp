/*
 * Adds up a chunk's layer sizes and compares the sum with the data left; a chunk that fits is
 * remembered as a span, inside which wanted() answers 0.
 */
#include "base/layer_check.h"

#include "base/las_facts.h"

#include <algorithm>

std::size_t layer_checker::wanted(std::int64_t position) const noexcept {
    const layer_guard &guard = guard_;
    // Strict comparisons leave out both ends of the span: its start can be checked again, and its
    // end may begin the next chunk.
    if (!guard.active || position < guard.chunks_begin || position >= guard.chunks_end ||
        (position > last_start_ && position < last_end_))
        return 0;
    // For 30-byte records and 9 layers: 30 + 4 + 36 = 70 bytes.
    return std::size_t{guard.record_length} + 4 + 4 * guard.layers;
}

std::string layer_checker::check(std::int64_t position, const char *bytes, std::size_t available) {
    const layer_guard &guard = guard_;
    begun_ = false;
    const std::size_t needed = wanted(position);
    if (needed == 0 || available < needed)
        return {};
    const auto *sizes = reinterpret_cast<const unsigned char *>(bytes) + guard.record_length + 4;
    // 64 bits wide, so that large 32-bit sizes cannot wrap the sum.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < guard.layers; ++i)
        sum += las::little_endian<std::uint32_t>(sizes + 4 * i);
    const std::int64_t left = guard.data_size - position - static_cast<std::int64_t>(needed);
    // The sign is tested first, since the cast would turn a negative remainder into a huge one.
    if (left >= 0 && sum <= static_cast<std::uint64_t>(left)) {
        last_start_ = position;
        last_end_ = position + static_cast<std::int64_t>(needed + sum);
        begun_ = true;
        points_ = las::little_endian<std::uint32_t>(
            reinterpret_cast<const unsigned char *>(bytes) + guard.record_length);
        return {};
    }
    return "the chunk at byte " + std::to_string(position) + " gives layers of " +
           std::to_string(sum) + " bytes, but " + std::to_string(std::max<std::int64_t>(left, 0)) +
           " bytes of data follow";
}
