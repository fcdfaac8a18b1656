#include "base/python.h"

#include "records/register.h"

#include "base/bound_object.h"
#include "base/laszip_handle.h"
#include "records/dll_reader.h"
#include "records/dll_writer.h"
#include "records/file_name.h"
#include "records/record_argument.h"

#include <laszip/laszip_api.h>

#include <pybind11/stl.h>

#include <exception>
#include <optional>
#include <string>

namespace {

laszip_header *created_header(laszip_handle &handle) {
    handle.create("Failed to create laszip pointer");
    return handle.header();
}

} // namespace

// One LASzip handle with a reader and a writer on it, which share its header
// and point records, and its call latch.
class las_zip_dll {
public:
    las_zip_dll() = default;
    las_zip_dll(const las_zip_dll &) = delete;
    las_zip_dll &operator=(const las_zip_dll &) = delete;

    ~las_zip_dll() {
        // As a LasZipper dropped without done(): the file is not completed
        // from the points written so far.
        writer_.abandon_unfinished();
        // The reader and the writer go before the streams they use, which
        // go with reader_ and writer_.
        handle_.reset();
    }

    bool open_reader(const std::string &file_name) { return reader_.open(file_name); }
    bool open_reader(const py::object &file_object) { return reader_.open(file_object); }

    laszip_header *header() noexcept { return header_; }
    laszip_point *point() noexcept { return point_; }

    void read_point() { reader_.read_point(); }
    void close_reader() { reader_.close(); }

    void open_writer(const std::string &file_name, bool compress) {
        writer_.open(file_name, compress);
    }
    void close_writer() { writer_.close(); }

    void set_header(const laszip_header &header) {
        const auto scope = latch_.enter("LasZipDll.set_header");
        handle_.set_header(header, "set_header");
    }

    std::optional<std::string> get_warning() {
        laszip_CHAR *warning = nullptr;
        handle_.check(laszip_get_warning(handle_.get(), &warning));
        if (warning == nullptr)
            return std::nullopt;
        return std::string(warning);
    }

    void set_point_type_and_size(laszip_U8 point_type, laszip_U16 point_size) {
        const auto scope = latch_.enter("LasZipDll.set_point_type_and_size");
        handle_.check(laszip_set_point_type_and_size(handle_.get(), point_type, point_size));
    }

    void set_point(const laszip_point &point) {
        const auto scope = latch_.enter("LasZipDll.set_point");
        handle_.set_point(point, "set_point");
    }

    void write_point() { writer_.write_point(); }
    void update_inventory() { writer_.update_inventory(); }

    // A with-block closes what is open, both even when the first close fails
    // (the first failure is raised). Left by an exception, the writer's file
    // is abandoned instead of completed, and a failing close of the reader
    // is not raised over that exception.
    void exit(bool clean) {
        if (clean) {
            std::exception_ptr first;
            try {
                close_reader();
            } catch (...) {
                first = std::current_exception();
            }
            try {
                close_writer();
            } catch (...) {
                if (!first)
                    first = std::current_exception();
            }
            if (first)
                std::rethrow_exception(first);
            return;
        }
        const auto scope = latch_.enter("LasZipDll.__exit__");
        reader_.close_unraised();
        writer_.abandon();
    }

    std::string repr() const {
        std::string text = "<vantorix.LasZipDll";
        if (handle_.reader_open())
            text += " reader open, point format " +
                    std::to_string(header_->point_data_format & 0x3F) + ", next point " +
                    std::to_string(reader_.points_read()) + " of " +
                    std::to_string(reader_.points_total());
        if (handle_.writer_open())
            text += std::string(handle_.reader_open() ? ";" : "") + " writer open, " +
                    std::to_string(writer_.points_written()) + " points written";
        if (!handle_.reader_open() && !handle_.writer_open())
            text += " closed";
        return text + ">";
    }

    int traverse(visitproc visit, void *arg) const { return reader_.traverse(visit, arg); }
    void clear_references() noexcept {
        writer_.abandon_unfinished();
        reader_.clear_references();
    }

private:
    call_latch latch_;
    laszip_handle handle_{latch_};
    // Created here, so that the reader is given the header it reads into.
    laszip_header *header_ = created_header(handle_);
    laszip_point *point_ = handle_.point();
    dll_reader reader_{handle_, latch_};
    dll_writer writer_{handle_, latch_};
};

namespace {

// read_point runs once per point, so it is a method descriptor of the type's
// own (METH_NOARGS): a call then costs the interpreter's call and nothing
// more, where pybind11's dispatch adds its overload loop, the self caster and
// the result cast, about as much again as LASzip's own decoding of a point.
PyObject *read_point_method(PyObject *self, PyObject *) {
    las_zip_dll *native = native_of<las_zip_dll>(self, "LasZipDll.read_point");
    if (native == nullptr)
        return nullptr;
    try {
        native->read_point();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef read_point_definition = {
    "read_point", read_point_method, METH_NOARGS,
    "read_point($self, /)\n--\n\nReads the next point into `point`.\n\nRaises LaszipError when no "
    "reader is open, all points have been read, an earlier read failed (close and open the "
    "reader again), or LASzip or the file object fails."};

} // namespace

void register_las_zip_dll(py::module_ &m) {
    using dll = las_zip_dll;
    using self = self_of<dll>;
    auto bound = py::class_<dll>(
        m, "LasZipDll",
        "One LASzip handle, driven call by call as LASzip's C API does: a reader or a writer, "
        "its header and its current point as live records.\n\nA call made while the object is "
        "already inside one (from its file object's methods, or from another thread) raises "
        "RuntimeError and changes nothing.",
        collectable<dll>());
    bound.def(py::init<>(), "Creates the handle.")
        .def(
            "open_reader",
            [](self d, const file_name &name) { return d->open_reader(name.bytes); },
            "Opens a reader on a file name (str, bytes or os.PathLike, as open() takes one) or "
            "a seekable binary file object standing at position 0, and returns whether the "
            "points are compressed.")
        .def(
            "open_reader",
            [](self d, const py::object &file_object) { return d->open_reader(file_object); },
            "The same on a binary file object (read, seek and tell).")
        .def_property_readonly("header", method<&dll::header>,
                               py::return_value_policy::reference_internal,
                               "The handle's header record, live: what a reader read, what a "
                               "writer writes.")
        .def_property_readonly("point", method<&dll::point>,
                               py::return_value_policy::reference_internal,
                               "The handle's point record, live: `read_point()` fills it, "
                               "`write_point()` writes it.")
        .def("read_point", method<&dll::read_point>)
        .def("close_reader", method<&dll::close_reader>, "Closes the reader, if one is open.")
        .def("close_writer", method<&dll::close_writer>,
             "Closes the writer, if one is open, completing the file.")
        .def(
            "set_header",
            [](self d, record_argument<laszip_header> header) { d->set_header(header.get()); },
            "Copies `header` (fields and VLRs) into the handle's header, before "
            "`open_writer()`.")
        .def("get_warning", method<&dll::get_warning>,
             "The library's last warning for this handle, or None.")
        .def("set_point_type_and_size", method<&dll::set_point_type_and_size>,
             "Sets the header's point format and record length for a writer.")
        .def(
            "set_point",
            [](self d, record_argument<laszip_point> point) { d->set_point(point.get()); },
            "Copies `point` into the handle's point, for `write_point()`.")
        .def("write_point", method<&dll::write_point>, "Writes the handle's point.")
        .def("update_inventory", method<&dll::update_inventory>,
             "Counts the handle's point into the counts and bounds that `close_writer()` writes "
             "into the header.")
        // On a file name only: compressing onto a Python file object is
        // LasZipper's work, through its own output stream buffer.
        .def(
            "open_writer",
            [](self d, const file_name &name, bool compress) {
                d->open_writer(name.bytes, compress);
            },
            "Opens a writer on a file name (str, bytes or os.PathLike; LAZ when `compress` is "
            "true) with the handle's header.");
    with_block_and_repr<dll>(
        bound, {"`with LasZipDll() as d:` closes what is open at the end of the block.",
                "Closes the reader and the writer. Leaving by an exception, the writer's file "
                "is abandoned instead of completed (its file signature zeroed), as when the "
                "object is dropped with its writer open (with a ResourceWarning).",
                "What is open: the reader's point format, next point and count, the points a "
                "writer wrote."});
    // In read_point's place among the attributes, which keep their order.
    PyObject *descriptor =
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(bound.ptr()), &read_point_definition);
    if (descriptor == nullptr)
        throw py::error_already_set();
    bound.attr("read_point") = py::reinterpret_steal<py::object>(descriptor);
}
