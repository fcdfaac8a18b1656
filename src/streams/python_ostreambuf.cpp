#include "base/python.h"

#include "streams/python_ostreambuf.h"

#include <cstring>
#include <string>

python_ostreambuf::python_ostreambuf(const py::object &file_object)
    : python_streambuf_base(file_object, "write") {
    reset_put_area();
}

// The members go in reverse order, seek, tell, then write; nothing is flushed.
python_ostreambuf::~python_ostreambuf() = default;

void python_ostreambuf::reset_put_area() noexcept { setp(put_area_, put_area_ + put_area_size); }

// A write() that takes nothing of a non-empty run makes no progress, and
// handing the run over again would loop forever.
std::size_t python_ostreambuf::write_once(const char *data, std::size_t size) {
    const py::bytes run(data, size);
    PyObject *const args[] = {run.ptr()};
    const py::object result = call(transfer_, args, 1);
    long long count = 0;
    const bool fits = integer_result(result, "write()", "the number of bytes written", count);
    if (!fits || count < 0 || static_cast<unsigned long long>(count) > size)
        raise_python(PyExc_OSError,
                     "write() returned invalid length " + py::repr(result).cast<std::string>() +
                         " (should have been between 0 and " + std::to_string(size) + ")");
    if (count == 0 && size != 0)
        raise_python(PyExc_OSError, "write() returned 0: it took none of the " +
                                        std::to_string(size) + " bytes handed to it");
    return static_cast<std::size_t>(count);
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

void python_ostreambuf::flush() {
    if (failed()) {
        if (failure_.is_none())
            throw_if_failed("the file object failed earlier");
        PyErr_SetRaisedException(failure_.inc_ref().ptr());
        throw py::error_already_set();
    }
    guarded([this] { flush_put_area(); }, []() -> void { throw; });
}

void python_ostreambuf::discard() noexcept {
    discarding_ = true;
    swallowing_ = true;
    reset_put_area();
}

const char *python_ostreambuf::overwrite_signature(std::string &stopped) noexcept {
    if (!transfer_ || !seek_)
        return "its file object was let go";
    if (foreign())
        return "this process is a fork of the one that wrote it";
    PyObject *saved = PyErr_GetRaisedException();
    bool written = guarded(
        [this] {
            call_seek(start_position(), 0);
            write_all("\0\0\0\0", 4);
            return true;
        },
        [&stopped] {
            stopped = describe(handled_exception());
            return false;
        });
    PyErr_SetRaisedException(saved);
    if (written)
        return nullptr;
    return stopped.empty() ? "the file object failed" : stopped.c_str();
}

python_ostreambuf::int_type python_ostreambuf::overflow(int_type c) {
    const bool end = traits_type::eq_int_type(c, traits_type::eof());
    if (passing() && guarded(
                         [&] {
                             flush_put_area();
                             if (!end) {
                                 const char byte = traits_type::to_char_type(c);
                                 write_all(&byte, 1);
                             }
                             return true;
                         },
                         [] { return false; }))
        return end ? 0 : c;
    if (!dropping())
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
    if (passing()) {
        const std::int64_t position = guarded(
            [&] {
                flush_put_area();
                call_seek(static_cast<std::int64_t>(off), whence);
                return call_tell();
            },
            [] { return std::int64_t{-1}; });
        if (position >= 0)
            return pos_type(off_type(position));
    }
    if (!dropping())
        return pos_type(off_type(-1));
    reset_put_area();
    return pos_type(off_type(0));
}

python_ostreambuf::pos_type python_ostreambuf::seekpos(pos_type pos,
                                                       std::ios_base::openmode which) {
    return seekoff(off_type(pos), std::ios_base::beg, which);
}

int python_ostreambuf::sync() {
    if (passing() && guarded(
                         [this] {
                             flush_put_area();
                             return true;
                         },
                         [] { return false; }))
        return 0;
    if (!dropping())
        return -1;
    reset_put_area();
    return 0;
}
