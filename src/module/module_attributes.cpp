/*
 * Puts the numeric flags of LASzip's selective decompression and a version query on the Python
 * module. The flags are copied once, at registration, from a static table of name and value pairs;
 * the version is asked of the library anew at each Python call. The two functions share no state
 * and work only on the module object they are given.
 */
#include "base/python.h"

#include "module/module_attributes.h"

#include <laszip/laszip_api.h>

#include <cstdint>

void register_constants(py::module_ &m) {
    // The library defines these as hexadecimal literals; bit 31 makes ALL and
    // EXTRA_BYTES unsigned, and Python must see them as 4294967295 and
    // 4294901760, never as negative numbers.
    struct constant {
        const char *name;
        std::uint32_t value;
    };
    // The braces reject narrowing: a constant that does not fit 32 unsigned bits, such as a
    // negative one, stops the compile instead of wrapping round.
    static const constant constants[] = {
        {"DECOMPRESS_SELECTIVE_ALL", laszip_DECOMPRESS_SELECTIVE_ALL},
        {"DECOMPRESS_SELECTIVE_CHANNEL_RETURNS_XY",
         laszip_DECOMPRESS_SELECTIVE_CHANNEL_RETURNS_XY},
        {"DECOMPRESS_SELECTIVE_Z", laszip_DECOMPRESS_SELECTIVE_Z},
        {"DECOMPRESS_SELECTIVE_CLASSIFICATION", laszip_DECOMPRESS_SELECTIVE_CLASSIFICATION},
        {"DECOMPRESS_SELECTIVE_FLAGS", laszip_DECOMPRESS_SELECTIVE_FLAGS},
        {"DECOMPRESS_SELECTIVE_INTENSITY", laszip_DECOMPRESS_SELECTIVE_INTENSITY},
        {"DECOMPRESS_SELECTIVE_SCAN_ANGLE", laszip_DECOMPRESS_SELECTIVE_SCAN_ANGLE},
        {"DECOMPRESS_SELECTIVE_USER_DATA", laszip_DECOMPRESS_SELECTIVE_USER_DATA},
        {"DECOMPRESS_SELECTIVE_POINT_SOURCE", laszip_DECOMPRESS_SELECTIVE_POINT_SOURCE},
        {"DECOMPRESS_SELECTIVE_GPS_TIME", laszip_DECOMPRESS_SELECTIVE_GPS_TIME},
        {"DECOMPRESS_SELECTIVE_RGB", laszip_DECOMPRESS_SELECTIVE_RGB},
        {"DECOMPRESS_SELECTIVE_NIR", laszip_DECOMPRESS_SELECTIVE_NIR},
        {"DECOMPRESS_SELECTIVE_WAVEPACKET", laszip_DECOMPRESS_SELECTIVE_WAVEPACKET},
        {"DECOMPRESS_SELECTIVE_BYTE0", laszip_DECOMPRESS_SELECTIVE_BYTE0},
        {"DECOMPRESS_SELECTIVE_BYTE1", laszip_DECOMPRESS_SELECTIVE_BYTE1},
        {"DECOMPRESS_SELECTIVE_BYTE2", laszip_DECOMPRESS_SELECTIVE_BYTE2},
        {"DECOMPRESS_SELECTIVE_BYTE3", laszip_DECOMPRESS_SELECTIVE_BYTE3},
        {"DECOMPRESS_SELECTIVE_BYTE4", laszip_DECOMPRESS_SELECTIVE_BYTE4},
        {"DECOMPRESS_SELECTIVE_BYTE5", laszip_DECOMPRESS_SELECTIVE_BYTE5},
        {"DECOMPRESS_SELECTIVE_BYTE6", laszip_DECOMPRESS_SELECTIVE_BYTE6},
        {"DECOMPRESS_SELECTIVE_BYTE7", laszip_DECOMPRESS_SELECTIVE_BYTE7},
        {"DECOMPRESS_SELECTIVE_EXTRA_BYTES", laszip_DECOMPRESS_SELECTIVE_EXTRA_BYTES},
    };
    for (const auto &c : constants)
        m.attr(c.name) = py::int_(c.value);
}

void register_get_version(py::module_ &m) {
    m.def(
        "get_version",
        []() -> py::tuple {
            // LASzip writes through pointers, so these widths must match its parameters exactly:
            // 8, 8, 16 and 32 bits.
            laszip_U8 major = 0;
            laszip_U8 minor = 0;
            laszip_U16 revision = 0;
            laszip_U32 build = 0;
            laszip_get_version(&major, &minor, &revision, &build);
            // laszip_U8 is an unsigned char, which pybind11 turns into a Python int; a plain char
            // would arrive as a one-character string.
            return py::make_tuple(major, minor, revision, build);
        },
        "LASzip's version as (major, minor, revision, build).");
}
