/*
 * Binds a Python file object's transfer, tell and seek methods and turns whatever goes wrong in
 * them into one kept Python exception. The constructor looks the methods up and asks for the start
 * position, throwing directly, while later failures pass through guarded() into keep_failure() and
 * stay in failure_ until throw_if_failed() raises them with a hint. Results cross from Python to
 * C++ in integer_result(), which call_tell() builds on. Code that may run during another error
 * sets the pending Python exception aside first and puts it back afterwards.
 */
#include "base/python.h"

#include "streams/python_streambuf_base.h"

#include "base/laszip_error.h"

#include <cerrno>
#include <exception>
#include <new>
#include <string>
#include <string_view>

namespace {

// A failed import or a missing attribute counts as "not an instance", so a check made while
// reporting one error does not replace it with another.
bool is_instance_of(const py::object &object, const char *module, const char *name) {
    try {
        return py::isinstance(object, py::module_::import(module).attr(name));
    } catch (py::error_already_set &) {
        return false;
    }
}

// Where a position cannot be asked or set: io's UnsupportedOperation, or
// OSError with ESPIPE (a pipe, a terminal, a socket).
bool cannot_seek(const py::object &exception) {
    if (is_instance_of(exception, "io", "UnsupportedOperation"))
        return true;
    if (!PyObject_TypeCheck(exception.ptr(), reinterpret_cast<PyTypeObject *>(PyExc_OSError)))
        return false;
    // An OSError raised with a message alone has errno None; the PyLong_Check keeps that from
    // reaching PyLong_AsLong, which would set a new error.
    const py::object number = py::getattr(exception, "errno", py::none());
    return PyLong_Check(number.ptr()) && PyLong_AsLong(number.ptr()) == ESPIPE;
}

const char *seek_hint(bool output) {
    return output ? "LASzip completes what it writes by seeking back, so the file object must be "
                    "seekable: write to a file or an io.BytesIO and copy that to the stream "
                    "afterwards"
                  : "LASzip seeks within the data it reads, so the file object must be seekable: "
                    "for a pipe, a socket or an HTTP response, read the data into memory first, "
                    "io.BytesIO(stream.read())";
}

const char *binary_hint(bool output) {
    return output ? "the file object is open in text mode; open the file in binary mode, "
                    "open(name, 'wb')"
                  : "the file object is open in text mode; open the file in binary mode, "
                    "open(name, 'rb')";
}

} // namespace

// Whether the buffer writes is decided by the text of the method's name, and that later picks the
// wording of the hints. Nothing here goes through guarded(), so a failure leaves the constructor
// as an exception and is not kept in failure_.
python_streambuf_base::python_streambuf_base(const py::object &file_object, const char *transfer)
    : output_(std::string_view(transfer) == "write") {
    // An attribute lookup can run the file object's own code.
    const auto attribute = [&file_object](const char *name) {
        PyObject *value = attribute_holding(file_object.ptr(), name);
        if (value == nullptr)
            throw py::error_already_set();
        return py::reinterpret_steal<py::object>(value);
    };
    try {
        transfer_ = attribute(transfer);
        tell_ = attribute("tell");
        seek_ = attribute("seek");
    } catch (py::error_already_set &e) {
        const bool name = PyUnicode_Check(file_object.ptr()) || PyBytes_Check(file_object.ptr()) ||
                          is_instance_of(file_object, "os", "PathLike");
        // Only a missing attribute on a name gets the note: "a.las" is a str without a read
        // method, so the lookup raises AttributeError. Other errors leave as they were raised.
        if (name && e.matches(PyExc_AttributeError))
            add_note(e.value(), std::string("a file object is needed here, not a file name: "
                                            "open the file in binary mode first, open(name, '") +
                                    (output_ ? "wb" : "rb") + "')");
        throw;
    }
    try {
        start_position_ = call_tell();
    } catch (py::error_already_set &e) {
        if (cannot_seek(e.value()))
            add_note(e.value(), seek_hint(output_));
        throw;
    }
    // Asked at every construction: io.TextIOBase is looked up once, and kept
    // for the process, with the interpreter lock held throughout. (pybind11's
    // gil_safe_call_once_and_store lets the lock go while another thread
    // initialises, and takes it back in a destructor, where the end of a
    // daemon thread at the interpreter's exit terminates the process.)
    static PyObject *text_base = nullptr;
    // Null after a failed import or lookup, so the next construction tries again; once found, the
    // reference is never released.
    if (text_base == nullptr) {
        if (PyObject *io = PyImport_ImportModule("io")) {
            text_base = PyObject_GetAttrString(io, "TextIOBase");
            Py_DECREF(io);
        }
    }
    // -1 stands both for a missing TextIOBase and for an instance check that raised. Either way
    // the error is cleared and the file object counts as binary, which affects only the hint.
    const int text = text_base != nullptr ? PyObject_IsInstance(file_object.ptr(), text_base) : -1;
    if (text < 0)
        PyErr_Clear();
    text_mode_ = text == 1;
}

void python_streambuf_base::throw_if_failed(const char *what) {
    if (failure_)
        raise_file_object_failure(failure_, what, hint(failure_));
}

// io's UnsupportedOperation from the transfer method of a file object open
// the other way ('rb' where LASzip writes, 'wb' where it reads): its file
// object says so through writable() or readable(). Asked only after such a
// failure, so a working file object is never called beyond its three methods.
bool python_streambuf_base::opened_the_other_way(const py::object &failure) const {
    if (failure.is_none() || !transfer_ || !is_instance_of(failure, "io", "UnsupportedOperation"))
        return false;
    // The calls below run the file object's own code, which needs a clear error indicator and may
    // set it; the earlier exception, or null, goes back at the end.
    PyObject *saved = PyErr_GetRaisedException();
    bool other_way = false;
    // A transfer method without __self__, such as a plain function set as an attribute, gives no
    // owner to ask, and the answer stays false.
    if (PyObject *owner = PyObject_GetAttrString(transfer_.ptr(), "__self__")) {
        if (PyObject *able =
                PyObject_CallMethod(owner, output_ ? "writable" : "readable", nullptr)) {
            other_way = able == Py_False;
            Py_DECREF(able);
        }
        Py_DECREF(owner);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(saved);
    return other_way;
}

// The order matters. A file open the other way also fails with UnsupportedOperation, which
// cannot_seek() accepts, so asked later it would be told to be seekable instead of reopened in the
// right mode.
std::string python_streambuf_base::hint(const py::object &failure) const {
    if (text_mode_)
        return binary_hint(output_);
    if (opened_the_other_way(failure))
        return output_ ? "the file object is open for reading only; open the file for writing, "
                         "open(name, 'wb')"
                       : "the file object is open for writing only; open the file for reading, "
                         "open(name, 'rb')";
    if (!failure.is_none() && cannot_seek(failure))
        return seek_hint(output_);
    return std::string();
}

void python_streambuf_base::clear_references() noexcept {
    // None rather than null keeps failed() true. It is set before the methods go, because
    // releasing them can run Python code, which then finds the buffer already failed.
    failure_ = py::none();
    transfer_ = py::function();
    tell_ = py::function();
    seek_ = py::function();
}

void python_streambuf_base::raise_python(PyObject *type, const std::string &text) {
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
}

// A write() that returns None is a TypeError here, "write() returned NoneType, expected the number
// of bytes written". A value too large, such as 2**63, raises nothing and returns false, leaving
// the caller to word the error; negative values that fit return true, so callers check the sign
// themselves.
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
    // -1 is also a valid integer and the value given on overflow, so only a set error indicator
    // tells a real failure.
    if (value == -1 && PyErr_Occurred() != nullptr)
        throw py::error_already_set();
    return overflow == 0;
}

py::object python_streambuf_base::call(const py::function &method, PyObject *const *args,
                                       std::size_t count) {
    PyObject *result = call_holding(method.ptr(), args, count);
    if (result == nullptr)
        throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

std::int64_t python_streambuf_base::call_tell() {
    const py::object result = call(tell_, nullptr, 0);
    long long value = 0;
    if (!integer_result(result, "tell()", "a position", value) || value < 0)
        raise_python(PyExc_OSError,
                     "tell() returned invalid position " + py::repr(result).cast<std::string>());
    return static_cast<std::int64_t>(value);
}

// The result of seek() is dropped unread; a caller that needs the resulting position asks
// call_tell(). Both integers are locals because args only borrows them for the call.
void python_streambuf_base::call_seek(std::int64_t offset, int whence) {
    const py::int_ position(offset);
    const py::int_ from(whence);
    PyObject *const args[] = {position.ptr(), from.ptr()};
    call(seek_, args, 2);
}

void python_streambuf_base::keep_failure() noexcept {
    // Converted even when a failure is kept already, since the conversion also takes a pending
    // Python error off the thread; the later exception is then dropped.
    py::object raised = handled_exception();
    if (!failure_)
        failure_ = std::move(raised);
}

std::string python_streambuf_base::describe(const py::object &exception) noexcept {
    // Out of memory, the text is empty and the caller says what it can
    // without it.
    std::string text;
    PyObject *saved = PyErr_GetRaisedException();
    try {
        if (!exception || exception.is_none()) {
            text = "the file object failed";
        } else {
            text = Py_TYPE(exception.ptr())->tp_name;
            // If str() fails or its text cannot be encoded as UTF-8, the type name stands alone,
            // as it does for an empty message: KeyError() gives "KeyError". The error this leaves
            // is cleared below.
            if (PyObject *message = PyObject_Str(exception.ptr())) {
                Py_ssize_t size = 0;
                const char *utf8 = PyUnicode_AsUTF8AndSize(message, &size);
                try {
                    if (utf8 != nullptr && size)
                        text.append(": ").append(utf8, static_cast<std::size_t>(size));
                } catch (...) {
                    // append() can run out of memory; the message is released here before the
                    // outer handler empties the text.
                    Py_DECREF(message);
                    throw;
                }
                Py_DECREF(message);
            }
        }
    } catch (...) {
        text = std::string();
    }
    PyErr_Clear();
    PyErr_SetRaisedException(saved);
    return text;
}

// The bare throw needs an exception in flight; called outside a handler it would end the process.
// The first branch takes the Python exception from the C++ one, while the others set the error
// indicator and leave raised null, for the end of the function to collect.
py::object python_streambuf_base::handled_exception() noexcept {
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
        // A thread's forced unwind must not end here, as this handler does not rethrow; guarded()
        // passes it on before keep_failure() is reached.
        PyErr_Clear();
        PyErr_SetString(PyExc_RuntimeError, "unknown failure while calling the file object");
    }
    // Taking the exception from the indicator also clears it, so no Python error stays set behind
    // the C++ code.
    if (!raised)
        raised = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
    return raised;
}
