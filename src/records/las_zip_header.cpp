#include "module/vantorix.h"

#include "module/collectable.h"
#include "records/record_arrays.h"

#include <laszip/laszip_api.h>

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
    if (value.size() > N)
        throw std::invalid_argument(message);
    std::memset(field, 0, N);
    std::memcpy(field, value.data(), value.size());
}

} // namespace

void register_las_zip_header(py::module_ &m) {
    using header = laszip_header;
    py::class_<header>(m, "LasZipHeader", initialised_only<header>())
        .def(py::init([]() { return new header{}; }))
        .def_readwrite("file_source_ID", &header::file_source_ID)
        .def_readwrite("global_encoding", &header::global_encoding)
        .def_readwrite("project_ID_GUID_data_1", &header::project_ID_GUID_data_1)
        .def_readwrite("project_ID_GUID_data_2", &header::project_ID_GUID_data_2)
        .def_readwrite("project_ID_GUID_data_3", &header::project_ID_GUID_data_3)
        .def_property(
            "project_ID_GUID_data_4",
            [](const header &h) { return read_text(h.project_ID_GUID_data_4); },
            [](header &h, const std::string &value) {
                if (value.size() != sizeof h.project_ID_GUID_data_4)
                    throw std::invalid_argument("project_ID_GUID_data_4 must be 8 bytes long");
                std::memcpy(h.project_ID_GUID_data_4, value.data(), value.size());
            })
        .def_readwrite("version_major", &header::version_major)
        .def_readwrite("version_minor", &header::version_minor)
        .def_property(
            "system_identifier", [](const header &h) { return read_text(h.system_identifier); },
            [](header &h, const std::string &value) {
                write_padded(h.system_identifier, value,
                             "system_identifier cannot exceed 32 bytes");
            })
        .def_property(
            "generating_software",
            [](const header &h) { return read_text(h.generating_software); },
            [](header &h, const std::string &value) {
                write_padded(h.generating_software, value,
                             "generating_software cannot exceed 32 bytes");
            })
        .def_readwrite("file_creation_day", &header::file_creation_day)
        .def_readwrite("file_creation_year", &header::file_creation_year)
        .def_readwrite("header_size", &header::header_size)
        .def_readwrite("offset_to_point_data", &header::offset_to_point_data)
        .def_readwrite("number_of_variable_length_records",
                       &header::number_of_variable_length_records)
        .def_readwrite("point_data_format", &header::point_data_format)
        .def_readwrite("point_data_record_length", &header::point_data_record_length)
        .def_readwrite("number_of_point_records", &header::number_of_point_records)
        .def_property_readonly("number_of_points_by_return",
                               [](py::object self) {
                                   auto &h = self.cast<header &>();
                                   return record_view(self, h.number_of_points_by_return, 5);
                               })
        .def_readwrite("x_scale_factor", &header::x_scale_factor)
        .def_readwrite("y_scale_factor", &header::y_scale_factor)
        .def_readwrite("z_scale_factor", &header::z_scale_factor)
        .def_readwrite("x_offset", &header::x_offset)
        .def_readwrite("y_offset", &header::y_offset)
        .def_readwrite("z_offset", &header::z_offset)
        .def_readwrite("max_x", &header::max_x)
        .def_readwrite("min_x", &header::min_x)
        .def_readwrite("max_y", &header::max_y)
        .def_readwrite("min_y", &header::min_y)
        .def_readwrite("max_z", &header::max_z)
        .def_readwrite("min_z", &header::min_z)
        .def_readwrite("start_of_waveform_data_packet_record",
                       &header::start_of_waveform_data_packet_record)
        .def_readwrite("start_of_first_extended_variable_length_record",
                       &header::start_of_first_extended_variable_length_record)
        .def_readwrite("number_of_extended_variable_length_records",
                       &header::number_of_extended_variable_length_records)
        .def_readwrite("extended_number_of_point_records",
                       &header::extended_number_of_point_records)
        .def_property_readonly("extended_number_of_points_by_return", [](py::object self) {
            auto &h = self.cast<header &>();
            return record_view(self, h.extended_number_of_points_by_return, 15);
        });
}
