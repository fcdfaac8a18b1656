// Facts of the LAS format that several layers rely on.
#pragma once

#include <laszip/laszip_api.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace las {

// The bytes of each point format's own fields (formats 0 to 10).
constexpr std::uint16_t format_sizes[] = {20, 28, 26, 34, 57, 63, 30, 36, 38, 59, 67};
constexpr std::size_t format_count = std::size(format_sizes);

// The number of points a header states, as LASzip reads it: the 32-bit
// count, or the 64-bit one when that is 0.
inline std::uint64_t point_count(const laszip_header &header) noexcept {
    return header.number_of_point_records != 0 ? header.number_of_point_records
                                               : header.extended_number_of_point_records;
}

// A little-endian integer of the file's bytes.
template <typename T> T little_endian(const unsigned char *bytes) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = sizeof(T); i-- > 0;)
        value = (value << 8) | bytes[i];
    return static_cast<T>(value);
}

} // namespace las
