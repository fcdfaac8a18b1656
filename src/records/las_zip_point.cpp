#include "base/python.h"

#include "records/register.h"

#include "base/attribute_notes.h"
#include "base/bound_object.h"
#include "records/point_extra_bytes.h"
#include "records/record_arrays.h"

#include <laszip/laszip_api.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

constexpr std::uint32_t low_bits(int width) { return (std::uint32_t{1} << width) - 1; }

std::string packed_values(int width) {
    return accepted_values<std::int32_t>() + ", kept to its " + std::to_string(width) +
           " low bits";
}

} // namespace

// Bit-fields have no member pointers, so each packed field gets its own pair
// of accessors. The setter takes any 32-bit value and keeps its low bits (two's
// complement for negative numbers); the compiler's bit-field store leaves the
// neighbours in the same byte alone.
#define VANTORIX_PACKED_FIELD(field, width)                                                       \
    def_property(                                                                                 \
        noted<laszip_point>(#field, packed_values(width)),                                        \
        [](const laszip_point &p) { return static_cast<int>(p.field); },                          \
        [](laszip_point &p, std::int32_t value) {                                                 \
            p.field =                                                                             \
                static_cast<laszip_U8>(static_cast<std::uint32_t>(value) & low_bits(width));      \
        })

namespace {

// The coordinates are read for every point: their properties' getters are
// plain builtins (METH_O, bound to the type), which cost the interpreter's
// call alone instead of pybind11's dispatch. The setters stay pybind11's,
// with its conversions and refusals.
template <laszip_I32 laszip_point::*field> PyObject *coordinate(PyObject *type, PyObject *self) {
    if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject *>(type))) {
        PyErr_SetString(PyExc_TypeError, "the getter takes a LasZipPoint");
        return nullptr;
    }
    if (!bound_slots::initialised(self)) {
        bound_slots::refuse_uninitialised(self);
        return nullptr;
    }
    const auto *record = reinterpret_cast<py::detail::instance *>(self)
                             ->get_value_and_holder()
                             .value_ptr<laszip_point>();
    return PyLong_FromLong(record->*field);
}

template <laszip_I32 laszip_point::*field>
void fast_getter(py::class_<laszip_point> &bound, const char *name) {
    static PyMethodDef definition = {name, coordinate<field>, METH_O, nullptr};
    const py::object old = bound.attr("__dict__")[name];
    PyObject *getter = PyCFunction_New(&definition, bound.ptr());
    if (getter == nullptr)
        throw py::error_already_set();
    const py::object property = py::module_::import("builtins").attr("property");
    bound.attr(name) = property(py::reinterpret_steal<py::object>(getter), old.attr("fset"),
                                py::none(), old.attr("__doc__"));
}

struct point_repr {
    using record = laszip_point;
    // The integer coordinates, as stored: scale and offset are the header's.
    // A point of formats 6 to 10 keeps its class in extended_classification.
    static std::string repr(const laszip_point &p) {
        const int classification =
            p.extended_point_type != 0 ? p.extended_classification : p.classification;
        return "<vantorix.LasZipPoint X=" + std::to_string(p.X) + " Y=" + std::to_string(p.Y) +
               " Z=" + std::to_string(p.Z) + " classification=" + std::to_string(classification) +
               ">";
    }
};

} // namespace

void register_las_zip_point(py::module_ &m) {
    using point = laszip_point;
    auto bound = py::class_<point>(m, "LasZipPoint", initialised_only<point>());
    bound.def(py::init([]() { return std::make_unique<point>(); }))
        .VANTORIX_FIELD(point, X)
        .VANTORIX_FIELD(point, Y)
        .VANTORIX_FIELD(point, Z)
        .VANTORIX_FIELD(point, intensity)
        .VANTORIX_PACKED_FIELD(return_number, 3)
        .VANTORIX_PACKED_FIELD(number_of_returns, 3)
        .VANTORIX_PACKED_FIELD(scan_direction_flag, 1)
        .VANTORIX_PACKED_FIELD(edge_of_flight_line, 1)
        .VANTORIX_PACKED_FIELD(classification, 5)
        .VANTORIX_PACKED_FIELD(synthetic_flag, 1)
        .VANTORIX_PACKED_FIELD(keypoint_flag, 1)
        .VANTORIX_PACKED_FIELD(withheld_flag, 1)
        // The record's byte is int8_t, which pybind11 treats as a number; as
        // char it goes through pybind11's one-character conversion both ways
        // (Latin-1 on reading, so -90 reads as U+00A6).
        .def_property(
            noted<point>("scan_angle_rank", "a one-character str"),
            [](const point &p) { return static_cast<char>(p.scan_angle_rank); },
            [](point &p, char value) { p.scan_angle_rank = static_cast<laszip_I8>(value); })
        .VANTORIX_FIELD(point, user_data)
        .VANTORIX_FIELD(point, point_source_ID)
        .VANTORIX_FIELD(point, extended_scan_angle)
        .VANTORIX_PACKED_FIELD(extended_point_type, 2)
        .VANTORIX_PACKED_FIELD(extended_scanner_channel, 2)
        .VANTORIX_PACKED_FIELD(extended_classification_flags, 4)
        .VANTORIX_PACKED_FIELD(extended_classification, 8)
        .VANTORIX_PACKED_FIELD(extended_return_number, 4)
        .VANTORIX_PACKED_FIELD(extended_number_of_returns, 4)
        .VANTORIX_FIELD(point, gps_time)
        .def_property_readonly("rgb",
                               [](py::object self) {
                                   auto &p = self.cast<point &>();
                                   return record_view(self, p.rgb, 4);
                               })
        .def_property_readonly("wave_packet",
                               [](py::object self) {
                                   auto &p = self.cast<point &>();
                                   return record_view(self, p.wave_packet, 29);
                               })
        .def_property_readonly("extra_bytes", [](py::object self) {
            auto &p = self.cast<point &>();
            if (p.extra_bytes == nullptr)
                throw std::invalid_argument(
                    "this point has no extra bytes: only the point of a LasZipDll whose point "
                    "format carries extra bytes has them");
            auto count = p.num_extra_bytes < 0 ? 0 : p.num_extra_bytes;
            return record_view(extra_bytes_owner(self, p), p.extra_bytes,
                               static_cast<std::size_t>(count));
        });
    repr_only<point_repr>(bound);
    fast_getter<&point::X>(bound, "X");
    fast_getter<&point::Y>(bound, "Y");
    fast_getter<&point::Z>(bound, "Z");
}

#undef VANTORIX_PACKED_FIELD
