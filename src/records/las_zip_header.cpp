/*
 * Binds LASzip's header struct to Python as LasZipHeader, so that its attributes work on the
 * struct's own memory. Plain numbers go through VANTORIX_FIELD, the fixed-size text fields through
 * read_text and write_padded, the GUID's last part through an exact-length copy, and the two
 * arrays of counts by return through numpy views. A record made in Python is handed to
 * LasZipDll.set_header, which copies it into the handle; LasZipDll.header instead gives out the
 * handle's own record, so a write to it lands in the handle at once.
 */
#include "base/python.h"

#include "records/register.h"

#include "base/attribute_notes.h"
#include "base/bound_object.h"
#include "base/las_facts.h"
#include "records/record_arrays.h"

#include <laszip/laszip_api.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Text fields read back every byte of the field, NULs included, decoded as
// strict UTF-8 (pybind11's std::string conversion raises UnicodeDecodeError).
template <std::size_t N> std::string read_text(const laszip_CHAR (&field)[N]) {
    // The length is given because a field filled to its last byte has no NUL after it: a string
    // built from the pointer alone would run on into the next member. It also means that a 32-byte
    // field holding "abc" reads back as 32 characters, 29 of them NUL.
    return std::string(field, N);
}

// pybind11's std::string conversion takes a str as its UTF-8 encoding and
// bytes or bytearray as they are, and refuses anything else with TypeError.
template <std::size_t N>
void write_padded(laszip_CHAR (&field)[N], const std::string &value, const char *message) {
    // Checked before the field is touched, so a refused value leaves the old text in place. The
    // size is in bytes, not characters: 17 times "é" is 34 bytes of UTF-8 and does not fit in 32.
    // A value of exactly N bytes is accepted and leaves no NUL at the end.
    if (value.size() > N)
        throw std::invalid_argument(message);
    // Clears the whole field first, or a shorter value would leave the tail of the old one behind:
    // "LAS" written over "LASzip" would read back as "LASzip". An empty value leaves the field all
    // NUL.
    std::memset(field, 0, N);
    std::memcpy(field, value.data(), value.size());
}

// Given to repr_only as a template argument, so its members are static or types and no instance is
// made. std::to_string promotes the one-byte version and format fields to int, which prints digits
// ("1.4") where a character type would print characters.
struct header_repr {
    using record = laszip_header;
    // The count LASzip reads by: the 32-bit one unless it is 0.
    static std::string repr(const laszip_header &h) {
        // Held as 64 bits, since LAS 1.4 counts can exceed what the 32-bit field holds.
        const std::uint64_t count = las::point_count(h);
        return "<vantorix.LasZipHeader LAS " + std::to_string(h.version_major) + "." +
               std::to_string(h.version_minor) + ", point format " +
               std::to_string(h.point_data_format) + ", " +
               std::to_string(h.point_data_record_length) + "-byte records, " +
               std::to_string(count) + " points>";
    }
};

} // namespace

// LasZipDll.header returns this type, and pybind11 looks it up when the property is read, so it
// must be registered by then. Registered after LasZipDll, it would show under its C++ name in that
// class's generated signatures.
void register_las_zip_header(py::module_ &m) {
    using header = laszip_header;
    // The holder is pybind11's default, std::unique_ptr: a record made by __init__ is deleted with
    // its Python object, while one returned by reference_internal is not owned, and keeps its
    // LasZipDll alive instead.
    py::class_<header> bound(
        m, "LasZipHeader",
        "A LAS header record as LASzip holds it. One made from Python owns a zeroed record of "
        "its own; one from a reader, writer or handle is a live view of that object's. Integer "
        "fields raise TypeError for non-integers and for values outside the field's range.",
        initialised_only<header>());
    // The braces in `new header{}` are what zero the record, pointers included; a plain `new
    // header` would leave its fields indeterminate.
    bound
        .def(py::init([]() { return new header{}; }),
             "A zeroed header record of its own, for `LasZipDll.set_header()`.")
        .VANTORIX_FIELD(header, file_source_ID,
                        "File source ID: the flight line or other source the points come from.")
        .VANTORIX_FIELD(
            header, global_encoding,
            "Global encoding bits (GPS time type, waveform data, synthetic returns, WKT).")
        .VANTORIX_FIELD(header, project_ID_GUID_data_1,
                        "Project ID (GUID), its first 4 bytes as an int.")
        .VANTORIX_FIELD(header, project_ID_GUID_data_2,
                        "Project ID (GUID), bytes 5 and 6 as an int.")
        .VANTORIX_FIELD(header, project_ID_GUID_data_3,
                        "Project ID (GUID), bytes 7 and 8 as an int.")
        .def_property(
            noted<header>("project_ID_GUID_data_4", "a str or bytes of 8 bytes"),
            [](self_of<header> h) { return read_text((*h).project_ID_GUID_data_4); },
            [](self_of<header> h, const std::string &value) {
                // Unlike the text fields, a short value is refused rather than padded, and the
                // record stays as it was. The length is that of the encoded bytes, so "é" with
                // seven ASCII letters is 9 bytes and is refused.
                if (value.size() != sizeof(*h).project_ID_GUID_data_4)
                    throw std::invalid_argument("project_ID_GUID_data_4 must be 8 bytes long");
                // Fills the array completely, with no terminator, so nothing has to be cleared
                // first.
                std::memcpy((*h).project_ID_GUID_data_4, value.data(), value.size());
            },
            "Project ID (GUID), its last 8 bytes; takes a str or bytes of exactly 8 bytes.")
        .VANTORIX_FIELD(header, version_major, "LAS major version (1).")
        .VANTORIX_FIELD(header, version_minor, "LAS minor version (0 to 4).")
        .def_property(
            noted<header>("system_identifier", "a str or bytes of at most 32 bytes"),
            [](self_of<header> h) { return read_text((*h).system_identifier); },
            [](self_of<header> h, const std::string &value) {
                // The limit comes from the array's own size, deduced as N; the message repeats it
                // as text and has to be kept in step by hand.
                write_padded((*h).system_identifier, value,
                             "system_identifier cannot exceed 32 bytes");
            },
            "System identifier (the hardware or process that made the points), up to 32 bytes.")
        .def_property(
            noted<header>("generating_software", "a str or bytes of at most 32 bytes"),
            [](self_of<header> h) { return read_text((*h).generating_software); },
            [](self_of<header> h, const std::string &value) {
                write_padded((*h).generating_software, value,
                             "generating_software cannot exceed 32 bytes");
            },
            "Generating software, up to 32 bytes (a LAZ writer puts LASzip's own name here).")
        .VANTORIX_FIELD(header, file_creation_day,
                        "Day of the year the file was created (1 to 366).")
        .VANTORIX_FIELD(header, file_creation_year, "Year the file was created.")
        .VANTORIX_FIELD(header, header_size,
                        "Size of the header block in bytes (227, 235 or 375).")
        .VANTORIX_FIELD(header, offset_to_point_data,
                        "Offset of the first point record from the start of the file, in bytes.")
        .VANTORIX_FIELD(header, number_of_variable_length_records,
                        "Number of VLRs after the header block.")
        .VANTORIX_FIELD(header, point_data_format,
                        "Point data format (0 to 10; LAZ sets the compression bits 6 and 7).")
        .VANTORIX_FIELD(header, point_data_record_length,
                        "Bytes of one point record: the format's own fields plus extra bytes.")
        .VANTORIX_FIELD(header, number_of_point_records,
                        "Legacy 32-bit point count (0 for point formats 6 to 10 in LAS 1.4).")
        .def_property_readonly(
            "number_of_points_by_return",
            [](self_of<header> self) {
                // record_view cannot check the count against the array: a larger one would let
                // numpy read and write past it into the next members. Only the attribute is
                // read-only, so `h.number_of_points_by_return[0] = 7` changes the record, while
                // assigning to the attribute itself raises AttributeError.
                return record_view(self.object(), (*self).number_of_points_by_return, 5);
            },
            "Legacy counts by return: a writable numpy view on the record.")
        .VANTORIX_FIELD(header, x_scale_factor,
                        "Scale of X: a coordinate is X * x_scale_factor + x_offset.")
        .VANTORIX_FIELD(header, y_scale_factor,
                        "Scale of Y: a coordinate is Y * y_scale_factor + y_offset.")
        .VANTORIX_FIELD(header, z_scale_factor,
                        "Scale of Z: a coordinate is Z * z_scale_factor + z_offset.")
        .VANTORIX_FIELD(header, x_offset,
                        "Offset of X: a coordinate is X * x_scale_factor + x_offset.")
        .VANTORIX_FIELD(header, y_offset,
                        "Offset of Y: a coordinate is Y * y_scale_factor + y_offset.")
        .VANTORIX_FIELD(header, z_offset,
                        "Offset of Z: a coordinate is Z * z_scale_factor + z_offset.")
        .VANTORIX_FIELD(header, max_x, "Largest scaled X coordinate of the points.")
        .VANTORIX_FIELD(header, min_x, "Smallest scaled X coordinate of the points.")
        .VANTORIX_FIELD(header, max_y, "Largest scaled Y coordinate of the points.")
        .VANTORIX_FIELD(header, min_y, "Smallest scaled Y coordinate of the points.")
        .VANTORIX_FIELD(header, max_z, "Largest scaled Z coordinate of the points.")
        .VANTORIX_FIELD(header, min_z, "Smallest scaled Z coordinate of the points.")
        .VANTORIX_FIELD(header, start_of_waveform_data_packet_record,
                        "Offset of the internal waveform data packet record (LAS 1.3 on), or 0.")
        .VANTORIX_FIELD(header, start_of_first_extended_variable_length_record,
                        "Offset of the first EVLR (LAS 1.4), or 0.")
        .VANTORIX_FIELD(header, number_of_extended_variable_length_records,
                        "Number of EVLRs (LAS 1.4).")
        .VANTORIX_FIELD(header, extended_number_of_point_records, "64-bit point count of LAS 1.4.")
        .def_property_readonly(
            "extended_number_of_points_by_return",
            [](self_of<header> self) {
                // The element type follows from the member, so this view has 64-bit items where
                // the legacy one has 32-bit items. Index 0 is the first return and index 14 the
                // fifteenth.
                return record_view(self.object(), (*self).extended_number_of_points_by_return, 15);
            },
            "LAS 1.4 counts by return: a writable numpy view on the record.");
    repr_only<header_repr>(bound,
                           "The LAS version, the point format, the record length and the point "
                           "count.");
}
