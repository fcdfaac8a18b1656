/*
 * Binds LASzip's header record to Python, so that attributes read and write the C struct in place.
 * The accessors written out here are of two kinds: character fields, copied whole and
 * length-checked on the way in, and per-return counts, handed out as numpy views on the record's
 * memory. Each setter among them changes its own field alone; keeping related fields in step is
 * left to the caller.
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
    return std::string(field, N);
}

// pybind11's std::string conversion takes a str as its UTF-8 encoding and
// bytes or bytearray as they are, and refuses anything else with TypeError.
template <std::size_t N>
void write_padded(laszip_CHAR (&field)[N], const std::string &value, const char *message) {
    // The limit counts bytes, not characters: 17 letters of two UTF-8 bytes each make 34 and do
    // not fit in 32. Testing before the memset leaves the field unchanged when a value is refused.
    if (value.size() > N)
        throw std::invalid_argument(message);
    // Clearing first removes the tail of a longer old value: "abc" in a 32-byte field is followed
    // by 29 NULs, and an empty string clears the field.
    std::memset(field, 0, N);
    std::memcpy(field, value.data(), value.size());
}

struct header_repr {
    using record = laszip_header;
    // The count LASzip reads by: the 32-bit one unless it is 0.
    static std::string repr(const laszip_header &h) {
        const std::uint64_t count = las::point_count(h);
        // The format byte is shown as stored, whereas LasZipDll's repr keeps its low six bits:
        // format 3 with the top bit set reads 131 here and 3 there.
        return "<vantorix.LasZipHeader LAS " + std::to_string(h.version_major) + "." +
               std::to_string(h.version_minor) + ", point format " +
               std::to_string(h.point_data_format) + ", " +
               std::to_string(h.point_data_record_length) + "-byte records, " +
               std::to_string(count) + " points>";
    }
};

} // namespace

void register_las_zip_header(py::module_ &m) {
    using header = laszip_header;
    py::class_<header> bound(m, "LasZipHeader", initialised_only<header>());
    // The braces zero the whole record, so a new header holds no stray memory.
    bound.def(py::init([]() { return new header{}; }))
        .VANTORIX_FIELD(header, file_source_ID)
        .VANTORIX_FIELD(header, global_encoding)
        .VANTORIX_FIELD(header, project_ID_GUID_data_1)
        .VANTORIX_FIELD(header, project_ID_GUID_data_2)
        .VANTORIX_FIELD(header, project_ID_GUID_data_3)
        .def_property(
            noted<header>("project_ID_GUID_data_4", "a str or bytes of 8 bytes"),
            [](self_of<header> h) { return read_text((*h).project_ID_GUID_data_4); },
            [](self_of<header> h, const std::string &value) {
                // sizeof applies to the member, not to the header, and gives 8. A shorter value is
                // refused as well, because this field is not padded.
                if (value.size() != sizeof(*h).project_ID_GUID_data_4)
                    throw std::invalid_argument("project_ID_GUID_data_4 must be 8 bytes long");
                // Eight bytes of any value are stored, but the getter decodes UTF-8: eight 0xFF
                // bytes can be set, and then raise UnicodeDecodeError when read.
                std::memcpy((*h).project_ID_GUID_data_4, value.data(), value.size());
            })
        .VANTORIX_FIELD(header, version_major)
        .VANTORIX_FIELD(header, version_minor)
        .def_property(
            noted<header>("system_identifier", "a str or bytes of at most 32 bytes"),
            [](self_of<header> h) { return read_text((*h).system_identifier); },
            [](self_of<header> h, const std::string &value) {
                // The check takes its limit from the array's size; the 32 in the message and in
                // the note is typed by hand and has to match.
                write_padded((*h).system_identifier, value,
                             "system_identifier cannot exceed 32 bytes");
            })
        .def_property(
            noted<header>("generating_software", "a str or bytes of at most 32 bytes"),
            [](self_of<header> h) { return read_text((*h).generating_software); },
            [](self_of<header> h, const std::string &value) {
                write_padded((*h).generating_software, value,
                             "generating_software cannot exceed 32 bytes");
            })
        .VANTORIX_FIELD(header, file_creation_day)
        .VANTORIX_FIELD(header, file_creation_year)
        .VANTORIX_FIELD(header, header_size)
        .VANTORIX_FIELD(header, offset_to_point_data)
        .VANTORIX_FIELD(header, number_of_variable_length_records)
        .VANTORIX_FIELD(header, point_data_format)
        .VANTORIX_FIELD(header, point_data_record_length)
        .VANTORIX_FIELD(header, number_of_point_records)
        .def_property_readonly("number_of_points_by_return",
                               [](self_of<header> self) {
                                   // The property has no setter, yet the counts can be changed:
                                   // assigning to an element of the array writes into this header.
                                   return record_view(self.object(),
                                                      (*self).number_of_points_by_return, 5);
                               })
        .VANTORIX_FIELD(header, x_scale_factor)
        .VANTORIX_FIELD(header, y_scale_factor)
        .VANTORIX_FIELD(header, z_scale_factor)
        .VANTORIX_FIELD(header, x_offset)
        .VANTORIX_FIELD(header, y_offset)
        .VANTORIX_FIELD(header, z_offset)
        .VANTORIX_FIELD(header, max_x)
        .VANTORIX_FIELD(header, min_x)
        .VANTORIX_FIELD(header, max_y)
        .VANTORIX_FIELD(header, min_y)
        .VANTORIX_FIELD(header, max_z)
        .VANTORIX_FIELD(header, min_z)
        .VANTORIX_FIELD(header, start_of_waveform_data_packet_record)
        .VANTORIX_FIELD(header, start_of_first_extended_variable_length_record)
        .VANTORIX_FIELD(header, number_of_extended_variable_length_records)
        .VANTORIX_FIELD(header, extended_number_of_point_records)
        .def_property_readonly("extended_number_of_points_by_return", [](self_of<header> self) {
            // record_view does not check the length, so 15 must not exceed the member's own array
            // size.
            return record_view(self.object(), (*self).extended_number_of_points_by_return, 15);
        });
    repr_only<header_repr>(bound);
}
