#include "base/python.h"

#include "base/laszip_error.h"

laszip_error::laszip_error(const char *message) : std::runtime_error(message) {}

namespace {
std::string error_text(laszip_POINTER handle) {
    laszip_CHAR *text = nullptr;
    laszip_get_error(handle, &text);
    return text != nullptr ? std::string(text) : std::string();
}
} // namespace

laszip_error::laszip_error(laszip_POINTER handle) : std::runtime_error(error_text(handle)) {}

laszip_error::laszip_error(const std::string &message, std::uint64_t intact, std::uint64_t stated)
    : std::runtime_error(message), ends_records_(true), intact_(intact), stated_(stated) {}

namespace {
// Created once per process from the module's __name__ and kept for the
// process's life: the translator raises this stored type, whatever the
// module attribute is rebound to later.
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::object> storage;
} // namespace

void raise_laszip_error_from(py::error_already_set &cause, const std::string &message) {
    py::raise_from(cause, storage.get_stored().ptr(), message.c_str());
    throw py::error_already_set();
}

namespace {
// "TypeError: message", or only the type when str() of it gives nothing.
std::string describe(const py::object &exception) {
    std::string text = Py_TYPE(exception.ptr())->tp_name;
    auto message = py::reinterpret_steal<py::object>(PyObject_Str(exception.ptr()));
    if (!message) {
        PyErr_Clear();
        return text;
    }
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(message.ptr(), &size);
    if (utf8 == nullptr) {
        PyErr_Clear();
        return text;
    }
    if (size != 0)
        text.append(": ").append(utf8, static_cast<std::size_t>(size));
    return text;
}
} // namespace

py::object escaped_text(std::string_view text) {
    return py::reinterpret_steal<py::object>(PyUnicode_DecodeUTF8(
        text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace"));
}

void add_note(py::handle exception, const std::string &note) noexcept {
    PyObject *saved = PyErr_GetRaisedException();
    PyObject *result = PyObject_CallMethod(exception.ptr(), "add_note", "s", note.c_str());
    Py_XDECREF(result);
    PyErr_Clear();
    PyErr_SetRaisedException(saved);
}

void raise_file_object_failure(const py::object &failure, const std::string &what,
                               const std::string &note) {
    if (failure.is_none())
        throw laszip_error((what + ": the file object was collected").c_str());
    // The kept instance is raised again (rather than a stored
    // error_already_set restored) because pybind11 allows one restore only,
    // and a failed stream is reported on every check.
    PyErr_SetRaisedException(failure.inc_ref().ptr());
    py::error_already_set cause;
    if (!cause.matches(PyExc_Exception))
        throw cause;
    try {
        raise_laszip_error_from(cause, what + ": " + describe(failure));
    } catch (py::error_already_set &e) {
        if (!note.empty())
            add_note(e.value(), note);
        throw;
    }
}

void register_laszip_error(py::module_ &m) {
    storage.call_once_and_store_result([&]() {
        py::object type = py::exception<laszip_error>(m, "LaszipError");
        type.attr("__doc__") =
            "Raised for every failing LASzip call, with the library's own text. When the cause "
            "was the caller's file object (it raised, returned the wrong type or stopped making "
            "progress), the message says so and `__cause__` is the file object's exception.";
        // Set on the instances raised where an imperfect file's records end.
        type.attr("intact_records") = py::none();
        type.attr("records_stated") = py::none();
        return type;
    });

    // In this module's own list, which pybind11 tries before the global one
    // and its own mapping (that would turn a std::runtime_error into
    // RuntimeError), and only for this copy's functions: a second copy of the
    // module loaded in the same process shares the global list, and by name
    // this type, but keeps its own LaszipError.
    py::register_local_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const laszip_error &e) {
            const py::object message = escaped_text(e.what());
            if (!message)
                return;
            PyErr_SetObject(storage.get_stored().ptr(), message.ptr());
            if (!e.ends_records())
                return;
            // Without them the exception still says it all in words.
            PyObject *raised = PyErr_GetRaisedException();
            PyObject *intact = PyLong_FromUnsignedLongLong(e.intact());
            PyObject *stated = PyLong_FromUnsignedLongLong(e.stated());
            if (intact == nullptr || stated == nullptr ||
                PyObject_SetAttrString(raised, "intact_records", intact) != 0 ||
                PyObject_SetAttrString(raised, "records_stated", stated) != 0)
                PyErr_Clear();
            Py_XDECREF(intact);
            Py_XDECREF(stated);
            PyErr_SetRaisedException(raised);
        }
    });
}
