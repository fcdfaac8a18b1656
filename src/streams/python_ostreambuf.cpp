#include "module/vantorix.h"

#include "streams/python_ostreambuf.h"

#include "module/laszip_error.h"

#include <cstring>
#include <exception>
#include <string>

namespace {

[[noreturn]] void raise_python(PyObject *type, const std::string &text) {
    PyErr_SetString(type, text.c_str());
    throw py::error_already_set();
}

std::string type_name(const py::handle &object) { return Py_TYPE(object.ptr())->tp_name; }

// Python's int() would also make a count out of a float or a str; a file
// object that returns one of those is broken, so only ints (and types with
// __index__) pass. Returns false when the value does not fit a long long.
bool integer_result(const py::object &result, const char *call, const char *expected,
                    long long &value) {
    if (!PyIndex_Check(result.ptr()))
        raise_python(PyExc_TypeError,
                     std::string(call) + " returned " + type_name(result) + ", expected " + expected);
    auto index = py::reinterpret_steal<py::object>(PyNumber_Index(result.ptr()));
    if (!index)
        throw py::error_already_set();
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred())
        throw py::error_already_set();
    return overflow == 0;
}

std::size_t written_count(const py::object &result, std::size_t handed_over) {
    long long count = 0;
    const bool fits = integer_result(result, "write()", "the number of bytes written", count);
    if (!fits || count < 0 || static_cast<unsigned long long>(count) > handed_over)
        raise_python(PyExc_OSError, "write() returned invalid length " +
                                        py::repr(result).cast<std::string>() +
                                        " (should have been between 0 and " +
                                        std::to_string(handed_over) + ")");
    return static_cast<std::size_t>(count);
}

std::int64_t position(const py::object &result) {
    long long value = 0;
    const bool fits = integer_result(result, "tell()", "a position", value);
    // A negative position would reach LASzip as its "no position" answer and
    // make it leave the header's chunk table pointer unfilled.
    if (!fits || value < 0)
        raise_python(PyExc_OSError,
                     "tell() returned invalid position " + py::repr(result).cast<std::string>());
    return static_cast<std::int64_t>(value);
}


} // namespace

python_ostreambuf::python_ostreambuf(const py::object &file_object)
    : write_(py::getattr(file_object, "write")), tell_(py::getattr(file_object, "tell")),
      seek_(py::getattr(file_object, "seek")) {
    initial_position_ = position(tell_());
    reset_put_area();
}

// The members go in reverse order, seek, tell, then write; nothing is flushed.
python_ostreambuf::~python_ostreambuf() = default;

void python_ostreambuf::reset_put_area() noexcept { setp(put_area_, put_area_ + put_area_size); }

// A write() that takes nothing of a non-empty run makes no progress, and
// handing the run over again would loop forever.
std::size_t python_ostreambuf::write_once(const char *data, std::size_t size) {
    const std::size_t taken = written_count(write_(py::bytes(data, size)), size);
    if (taken == 0 && size != 0)
        raise_python(PyExc_OSError, "write() returned 0: it took none of the " +
                                        std::to_string(size) + " bytes handed to it");
    return taken;
}

void python_ostreambuf::write_all(const char *data, std::size_t size) {
    while (size != 0) {
        const std::size_t taken = write_once(data, size);
        data += taken;
        size -= taken;
    }
}

void python_ostreambuf::flush_put_area() {
    std::size_t pending = static_cast<std::size_t>(pptr() - pbase());
    // A raw or non-blocking file object may take fewer bytes than it is
    // handed. The rest moves to the front and is handed over again, so that a
    // failure leaves exactly the bytes not yet taken in the put area. An empty
    // put area still makes one call: a flush always reaches write().
    do {
        const std::size_t taken = write_once(put_area_, pending);
        pending -= taken;
        if (pending != 0) {
            std::memmove(put_area_, put_area_ + taken, pending);
            reset_put_area();
            pbump(static_cast<int>(pending));
        }
    } while (pending != 0);
    reset_put_area();
}

void python_ostreambuf::keep_current_failure() noexcept {
    if (failed())
        return;
    try {
        throw;
    } catch (py::error_already_set &e) {
        failure_ = e.value();
    } catch (const std::exception &e) {
        // pybind11's allocation failures ("Could not allocate bytes object!")
        // leave the interpreter's MemoryError set beneath their own text.
        PyErr_Clear();
        failure_ = py::reinterpret_steal<py::object>(
            PyObject_CallFunction(PyExc_RuntimeError, "s", e.what()));
        if (!failure_)
            failure_ = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
    } catch (...) {
        PyErr_Clear();
        failure_ = py::reinterpret_steal<py::object>(
            PyObject_CallFunction(PyExc_RuntimeError, "s", "unknown failure"));
        if (!failure_)
            failure_ = py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
    }
}

void python_ostreambuf::clear_references() noexcept {
    failure_ = py::none();
    write_ = py::function();
    tell_ = py::function();
    seek_ = py::function();
}

void python_ostreambuf::raise_failure(const char *what) {
    raise_file_object_failure(failure_, what);
}

void python_ostreambuf::flush() {
    if (failed()) {
        if (failure_.is_none())
            raise_failure("the file object failed earlier");
        PyErr_SetRaisedException(failure_.inc_ref().ptr());
        throw py::error_already_set();
    }
    try {
        flush_put_area();
    } catch (...) {
        keep_current_failure();
        throw;
    }
}

python_ostreambuf::int_type python_ostreambuf::overflow(int_type c) {
    const bool end = traits_type::eq_int_type(c, traits_type::eof());
    if (!failed()) {
        try {
            flush_put_area();
            if (!end) {
                const char byte = traits_type::to_char_type(c);
                write_all(&byte, 1);
            }
            return end ? 0 : c;
        } catch (...) {
            keep_current_failure();
        }
    }
    if (!swallowing_)
        return traits_type::eof();
    reset_put_area();
    return end ? 0 : c;
}

// Large runs take the same road as small ones, so the file object sees only
// put-area-sized pieces whatever the library writes at once.
std::streamsize python_ostreambuf::xsputn(const char_type *s, std::streamsize n) {
    return std::streambuf::xsputn(s, n);
}

python_ostreambuf::pos_type python_ostreambuf::seekoff(off_type off, std::ios_base::seekdir dir,
                                                       std::ios_base::openmode) {
    int whence = 0;
    if (dir == std::ios_base::beg)
        whence = 0;
    else if (dir == std::ios_base::cur)
        whence = 1;
    else if (dir == std::ios_base::end)
        whence = 2;
    else
        return pos_type(off_type(-1));
    if (!failed()) {
        try {
            flush_put_area();
            seek_(static_cast<long long>(off), whence);
            return pos_type(off_type(position(tell_())));
        } catch (...) {
            keep_current_failure();
        }
    }
    if (!swallowing_)
        return pos_type(off_type(-1));
    reset_put_area();
    return pos_type(off_type(0));
}

python_ostreambuf::pos_type python_ostreambuf::seekpos(pos_type pos,
                                                       std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

int python_ostreambuf::sync() {
    if (!failed()) {
        try {
            flush_put_area();
            return 0;
        } catch (...) {
            keep_current_failure();
        }
    }
    if (!swallowing_)
        return -1;
    reset_put_area();
    return 0;
}
