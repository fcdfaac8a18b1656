/*
 * Decodes LAS and LAZ structures from raw bytes at fixed offsets into small plain structs, keeping
 * no state between calls. parse_header comes first, since the header_size it stores decides which
 * later fields parse_header_rest takes. parse_laszip_vlr leaves the item list empty for the caller
 * to fill from parse_laszip_item, and layer_count then sums over that list.
 */
#include "reading/file_facts.h"

#include "base/las_facts.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace facts {

// Fewer than 4 bytes prove nothing, so a short or empty input gives false.
bool not_las(const unsigned char *bytes, std::size_t n) noexcept {
    return n >= 4 && std::memcmp(bytes, "LASF", 4) != 0;
}

std::uint16_t header::format_base_size() const noexcept {
    const auto &sizes = las::format_sizes;
    // The two high bits mark compression and are masked off: 0x83 gives format 3.
    const std::size_t base = format & 0x3Fu;
    return base < std::size(sizes) ? sizes[base] : std::uint16_t{0};
}

header parse_header(const unsigned char *bytes) noexcept {
    header parsed;
    parsed.header_size = las::little_endian<std::uint16_t>(bytes + 94);
    parsed.offset = las::little_endian<std::uint32_t>(bytes + 96);
    parsed.vlr_count = las::little_endian<std::uint32_t>(bytes + 100);
    parsed.format = bytes[104];
    parsed.record_length = las::little_endian<std::uint16_t>(bytes + 105);
    parsed.legacy = las::little_endian<std::uint32_t>(bytes + 107);
    parsed.las14 = bytes[25] >= 4 && parsed.header_size >= las14_header_size;
    return parsed;
}

void parse_header_rest(header &parsed, const unsigned char *bytes) noexcept {
    if (parsed.header_size >= las14_header_size) {
        parsed.extended = las::little_endian<std::uint64_t>(bytes + 247);
        // With no EVLRs counted the start stays -1, whatever its field holds.
        if (las::little_endian<std::uint32_t>(bytes + 243) != 0)
            parsed.evlr_start = las::little_endian<std::int64_t>(bytes + 235);
    }
    // The field ends at byte 235, so a 230-byte header leaves wave_start at -1.
    if (parsed.header_size >= 235 && (bytes[6] & 2) != 0)
        parsed.wave_start = las::little_endian<std::int64_t>(bytes + 227);
}

vlr_head parse_vlr_head(const unsigned char *bytes) noexcept {
    vlr_head head;
    head.stated = las::little_endian<std::uint16_t>(bytes + 20);
    // 15 bytes take in the closing NUL, so an id that merely begins with these 14 characters does
    // not match.
    head.laszip = std::memcmp(bytes + 2, "laszip encoded", 15) == 0 &&
                  las::little_endian<std::uint16_t>(bytes + 18) == 22204;
    return head;
}

laszip_vlr parse_laszip_vlr(const unsigned char *bytes) noexcept {
    laszip_vlr vlr;
    vlr.compressor = las::little_endian<std::uint16_t>(bytes);
    vlr.chunk_size = las::little_endian<std::uint32_t>(bytes + 12);
    vlr.item_count = las::little_endian<std::uint16_t>(bytes + 32);
    return vlr;
}

laszip_item parse_laszip_item(const unsigned char *bytes) noexcept {
    return {las::little_endian<std::uint16_t>(bytes),
            las::little_endian<std::uint16_t>(bytes + 2)};
}

std::int64_t parse_table_pointer(const unsigned char *bytes) noexcept {
    return las::little_endian<std::int64_t>(bytes);
}

table_head parse_table_head(const unsigned char *bytes) noexcept {
    return {las::little_endian<std::uint32_t>(bytes),
            las::little_endian<std::uint32_t>(bytes + 4)};
}

// Neither an empty nor a whole head counts as cut. Of 2 bytes both must be 0; of 6, only the first
// 4, the version, are tested.
bool table_head_cut(const unsigned char *bytes, std::size_t got) noexcept {
    return got > 0 && got < table_head_size &&
           std::all_of(
               bytes, bytes + std::min<std::size_t>(got, 4),
               [](unsigned char c) { return c == 0; });
}

evlr_head parse_evlr_head(const unsigned char *bytes) noexcept {
    evlr_head head;
    const unsigned char *id = bytes + 2;
    std::size_t length = 0;
    while (length < 16 && id[length] >= 0x20 && id[length] < 0x7F)
        ++length;
    // An id of 16 printable characters leaves an empty tail, which passes; an empty id, or other
    // bytes after the first NUL, fails.
    head.named =
        length != 0 && std::all_of(id + length, id + 16, [](unsigned char c) { return c == 0; });
    head.payload = las::little_endian<std::uint64_t>(bytes + 20);
    return head;
}

std::size_t layer_count(const laszip_vlr &vlr) noexcept {
    std::size_t layers = 0;
    // Items 10, 12 and 14, the last of size 3, give 9 + 2 + 3 = 14 layers; types outside 10 to 14
    // add none.
    for (const auto &[type, size] : vlr.items) {
        if (type == first_layered_item)
            layers += 9;
        else if (type == first_layered_item + 2)
            layers += 2;
        else if (type == last_layered_item)
            layers += size;
        else if (type > first_layered_item && type < last_layered_item)
            layers += 1;
    }
    return layers;
}

} // namespace facts
