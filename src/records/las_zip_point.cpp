/*
 * Binds LASzip's point struct to Python as LasZipPoint, with attributes that work on the record's
 * own memory. Plain numbers go through VANTORIX_FIELD, bit-fields through masking accessors, and
 * arrays through numpy views. X, Y and Z are first defined as pybind11 properties and then rebuilt
 * by fast_getter, which takes over their setters and docs, so that step has to come last. The
 * extra bytes lie outside the struct, so extra_bytes_owner chooses what their view must keep
 * alive.
 */
#include "base/python.h"

#include "records/register.h"

#include "base/attribute_notes.h"
#include "base/bound_object.h"
#include "base/laszip_handle.h"
#include "records/record_arrays.h"

#include <laszip/laszip_api.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// Width 3 gives 8 - 1 = 7, and width 8 gives 255. The width must stay below 32, where the shift
// would be undefined; the fields here use 1 to 8.
constexpr std::uint32_t low_bits(int width) { return (std::uint32_t{1} << width) - 1; }

// Words the note on what a packed field accepts. The int32_t must match the setter's parameter
// type in VANTORIX_PACKED_FIELD, which does the refusing; within that range a value is cut, not
// refused: in a 3-bit field 9 is stored as 1 and -1 as 7.
std::string packed_values(int width) {
    return accepted_values<std::int32_t>() + ", kept to its " + std::to_string(width) +
           " low bits";
}

} // namespace

// Bit-fields have no member pointers, so each packed field gets its own pair
// of accessors. The setter takes any 32-bit value and keeps its low bits (two's
// complement for negative numbers); the compiler's bit-field store leaves the
// neighbours in the same byte alone.
#define VANTORIX_PACKED_FIELD(field, width, doc)                                                  \
    def_property(                                                                                 \
        noted<laszip_point>(#field, packed_values(width)),                                        \
        [](self_of<laszip_point> p) { return static_cast<int>((*p).field); },                     \
        [](self_of<laszip_point> p, std::int32_t value) {                                         \
            (*p).field =                                                                          \
                static_cast<laszip_U8>(static_cast<std::uint32_t>(value) & low_bits(width));      \
        },                                                                                        \
        doc)

namespace {

// The coordinates are read for every point: their properties' getters are
// plain builtins (METH_O, bound to the type), which cost the interpreter's
// call alone instead of pybind11's dispatch. The setters stay pybind11's,
// with its conversions and refusals.
template <laszip_I32 laszip_point::*field> PyObject *coordinate(PyObject *, PyObject *self) {
    // The first parameter is the type that fast_getter bound, so the record's object arrives as
    // the second. Python code can reach this function through the property's `fget` and pass it
    // something else, hence the conversion through native_of rather than a cast.
    const laszip_point *record = native_of<laszip_point>(self, "the coordinate getter");
    // A null return tells the interpreter that an exception is pending, so this relies on
    // native_of having set one.
    if (record == nullptr)
        return nullptr;
    // The member pointer is a template argument, so each coordinate has its own function with the
    // field fixed at compile time. A C long has at least 32 bits, so every laszip_I32 fits.
    return PyLong_FromLong(record->*field);
}

// The base of a numpy view on the extra bytes of `record`, whose Python
// object is `point`: for a handle's point the handle's keeper of the storage
// (which outlives a reopen), else the object itself.
py::object extra_bytes_owner(py::handle point, const laszip_point &record) {
    // Asked by the record's address, so it is the handle's point itself that counts, not a record
    // with equal contents.
    if (laszip_handle *owner = laszip_handle::owner_of(&record))
        return owner->extra_bytes_base(point);
    // Borrowed, because the handle belongs to the caller: this takes a new reference, where
    // stealing would later release one that is not ours.
    return py::reinterpret_borrow<py::object>(point);
}

// Replaces the getter of a property already defined on the class. `name` and the member pointer
// must agree, since nothing checks them: X registered under "Y" would quietly return the wrong
// coordinate.
template <laszip_I32 laszip_point::*field>
void fast_getter(py::class_<laszip_point> &bound, const char *name) {
    // Static because PyCFunction_New keeps the pointer instead of copying the definition. Each
    // field instantiates its own template and so has its own definition.
    static PyMethodDef definition = {name, coordinate<field>, METH_O, nullptr};
    // Fails with KeyError if the property is not defined yet. Holding it here keeps its setter
    // alive until the new property has taken it over.
    const py::object old = bound.attr("__dict__")[name];
    // A builtin function does not bind as a method when looked up, so the property calls it with
    // the record's object as its one argument.
    PyObject *getter = PyCFunction_New(&definition, bound.ptr());
    if (getter == nullptr)
        throw py::error_already_set();
    // A new property is needed because `fget` of an existing one cannot be assigned.
    const py::object property = py::module_::import("builtins").attr("property");
    // PyCFunction_New returned a new reference, which is stolen here so that it is not leaked. The
    // doc is passed on explicitly because the getter has none to inherit; None as deleter keeps
    // `del p.X` an AttributeError.
    bound.attr(name) = property(py::reinterpret_steal<py::object>(getter), old.attr("fset"),
                                py::none(), old.attr("__doc__"));
}

struct point_repr {
    using record = laszip_point;
    // The integer coordinates, as stored: scale and offset are the header's.
    // A point of formats 6 to 10 keeps its class in extended_classification.
    static std::string repr(const laszip_point &p) {
        // For a format 8 point of class 65, `classification` holds 0 and `extended_classification`
        // 65; with extended_point_type nonzero, 65 is printed.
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
    auto bound = py::class_<point>(
        m, "LasZipPoint",
        "A point record as LASzip holds it. One made from Python owns a zeroed record of its "
        "own; `LasZipDll.point` is a live view of the handle's. Integer fields raise TypeError "
        "for non-integers and for values outside the field's range.",
        initialised_only<point>());
    // make_unique value-initialises the record, so its extra_bytes pointer is null and the
    // `extra_bytes` property raises ValueError on a record made this way.
    bound
        .def(py::init([]() { return std::make_unique<point>(); }),
             "A zeroed point record of its own, for `LasZipDll.set_point()`.")
        .VANTORIX_FIELD(point, X, "X as stored, before the header's scale and offset.")
        .VANTORIX_FIELD(point, Y, "Y as stored, before the header's scale and offset.")
        .VANTORIX_FIELD(point, Z, "Z as stored, before the header's scale and offset.")
        .VANTORIX_FIELD(point, intensity, "Intensity of the return.")
        .VANTORIX_PACKED_FIELD(return_number, 3, "Return number of point formats 0 to 5 (3 bits).")
        .VANTORIX_PACKED_FIELD(number_of_returns, 3,
                               "Number of returns of the pulse, point formats 0 to 5 (3 bits).")
        .VANTORIX_PACKED_FIELD(scan_direction_flag, 1, "Scan direction flag (1 bit).")
        .VANTORIX_PACKED_FIELD(edge_of_flight_line, 1, "Edge of flight line flag (1 bit).")
        .VANTORIX_PACKED_FIELD(
            classification, 5,
            "The class of point formats 0 to 5 (0 to 31). For formats 6 to 10 read "
            "`extended_classification`: LASzip copies a class below 32 here and 0 for any other, "
            "so class 65 of a format 8 file reads 0 here.")
        .VANTORIX_PACKED_FIELD(synthetic_flag, 1, "Synthetic flag (1 bit).")
        .VANTORIX_PACKED_FIELD(keypoint_flag, 1, "Key-point flag (1 bit).")
        .VANTORIX_PACKED_FIELD(withheld_flag, 1, "Withheld flag (1 bit).")
        // The record's byte is int8_t, which pybind11 treats as a number; as
        // char it goes through pybind11's one-character conversion both ways
        // (Latin-1 on reading, so -90 reads as U+00A6).
        .def_property(
            noted<point>("scan_angle_rank", "a one-character str"),
            [](self_of<point> p) { return static_cast<char>((*p).scan_angle_rank); },
            [](self_of<point> p, char value) {
                (*p).scan_angle_rank = static_cast<laszip_I8>(value);
            },
            "The field's byte as a one-character str, U+0000 to U+00FF (the byte unsigned: an "
            "angle of -1 reads as U+00FF). Takes a one-character str in that range, or bytes or "
            "a bytearray holding one (a single byte, or a character's UTF-8 encoding); raises "
            "ValueError for none, several or a character above U+00FF.")
        .VANTORIX_FIELD(point, user_data, "User data byte.")
        .VANTORIX_FIELD(
            point, point_source_ID,
            "Point source ID: the file source ID of the flight line the point comes from.")
        .VANTORIX_FIELD(point, extended_scan_angle,
                        "Scan angle of point formats 6 to 10, in steps of 0.006 degrees.")
        .VANTORIX_PACKED_FIELD(extended_point_type, 2,
                               "Nonzero for a point of formats 6 to 10 (2 bits).")
        .VANTORIX_PACKED_FIELD(extended_scanner_channel, 2,
                               "Scanner channel of point formats 6 to 10 (2 bits).")
        .VANTORIX_PACKED_FIELD(extended_classification_flags, 4,
                               "Classification flags of point formats 6 to 10 (4 bits: synthetic, "
                               "key-point, withheld, overlap).")
        .VANTORIX_PACKED_FIELD(extended_classification, 8,
                               "The class of point formats 6 to 10 (0 to 255).")
        .VANTORIX_PACKED_FIELD(extended_return_number, 4,
                               "Return number of point formats 6 to 10 (4 bits).")
        .VANTORIX_PACKED_FIELD(extended_number_of_returns, 4,
                               "Number of returns of the pulse, point formats 6 to 10 (4 bits).")
        .VANTORIX_FIELD(point, gps_time, "GPS time of the point (formats 1, 3 to 10).")
        .def_property_readonly(
            "rgb", [](self_of<point> self) { return record_view(self.object(), (*self).rgb, 4); },
            "Red, green, blue (and NIR): a writable numpy view on the record.")
        .def_property_readonly(
            "wave_packet",
            [](self_of<point> self) {
                // The 29 bytes lie inside the struct, so the Python object is owner enough. The
                // count has to match the member's array, which record_view cannot check.
                return record_view(self.object(), (*self).wave_packet, 29);
            },
            "The wave packet's bytes: a writable numpy view on the record.")
        .def_property_readonly(
            "extra_bytes",
            [](self_of<point> self) {
                const point &p = *self;
                // Must come before the view is made: given a null pointer, pybind11 would have
                // numpy allocate an array of its own, and writes to it would never reach the
                // point.
                if (p.extra_bytes == nullptr)
                    throw std::invalid_argument(
                        "this point has no extra bytes: only the point of a LasZipDll whose point "
                        "format carries extra bytes has them");
                // A negative count becomes an empty view; cast to std::size_t as it is, -1 would
                // turn into a huge length.
                auto count = p.num_extra_bytes < 0 ? 0 : p.num_extra_bytes;
                // The storage is separate from the struct and can be replaced when the handle is
                // reopened, so the base comes from extra_bytes_owner instead of being the object
                // itself as for `rgb`.
                return record_view(extra_bytes_owner(self.object(), p), p.extra_bytes,
                                   static_cast<std::size_t>(count));
            },
            "The point's extra bytes: a writable numpy view on the record.");
    repr_only<point_repr>(
        bound, "The integer coordinates (before the header's scale and offset) and the class.");
    // After the definitions above, whose setters and docs are carried over. Writing a coordinate
    // therefore still goes through pybind11 and its range checks; only reading changes.
    fast_getter<&point::X>(bound, "X");
    fast_getter<&point::Y>(bound, "Y");
    fast_getter<&point::Z>(bound, "Z");
}

#undef VANTORIX_PACKED_FIELD
