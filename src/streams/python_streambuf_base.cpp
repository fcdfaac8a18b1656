#include "module/vantorix.h"

#include "streams/python_streambuf_base.h"

#include "module/laszip_error.h"

#include <exception>
#include <new>

python_streambuf_base::python_streambuf_base(const py::object &file_object, const char *transfer)
    : transfer_(py::getattr(file_object, transfer)), tell_(py::getattr(file_object, "tell")),
      seek_(py::getattr(file_object, "seek")) {
    start_position_ = call_tell();
}

void python_streambuf_base::throw_if_failed(const char *what) {
    if (failure_)
        raise_file_object_failure(failure_, what);
}

void python_streambuf_base::clear_references() noexcept {
    failure_ = py::none();
    transfer_ = py::function();
    tell_ = py::function();
    seek_ = py::function();
}

void python_streambuf_base::raise_python(PyObject *type, const std::string &text) {
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
}

bool python_streambuf_base::integer_result(const py::object &result, const char *call,
                                           const char *expected, long long &value) {
    if (!PyIndex_Check(result.ptr()))
        raise_python(PyExc_TypeError, std::string(call) + " returned " +
                                          Py_TYPE(result.ptr())->tp_name + ", expected " +
                                          expected);
    auto index = py::reinterpret_steal<py::object>(PyNumber_Index(result.ptr()));
    if (!index)
        throw py::error_already_set();
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred() != nullptr)
        throw py::error_already_set();
    return overflow == 0;
}

std::int64_t python_streambuf_base::call_tell() {
    const py::object result = tell_();
    long long value = 0;
    if (!integer_result(result, "tell()", "a position", value) || value < 0)
        raise_python(PyExc_OSError,
                     "tell() returned invalid position " + py::repr(result).cast<std::string>());
    return static_cast<std::int64_t>(value);
}

void python_streambuf_base::call_seek(std::int64_t offset, int whence) { seek_(offset, whence); }

void python_streambuf_base::keep_failure() noexcept {
    py::object raised;
    try {
        throw;
    } catch (py::error_already_set &e) {
        raised = e.value();
    } catch (const py::builtin_exception &e) {
        PyErr_Clear();
        e.set_error();
    } catch (const std::bad_alloc &) {
        PyErr_Clear();
        PyErr_NoMemory();
    } catch (const std::exception &e) {
        // pybind11's allocation failures ("Could not allocate bytes object!")
        // leave the interpreter's MemoryError set beneath their own text.
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "unknown failure while calling the file object");
    }
    if (!raised)
        raised = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
    if (!failure_)
        failure_ = std::move(raised);
}
