// A std::streambuf that writes a Python binary file object.
//
// GIL: every operation except copying into the put area calls the file object,
// so the caller holds the GIL; nothing in the module releases it.
//
// Buffering: one fixed 1024-byte put area. A byte that arrives with the area
// full hands the area to write(), then that byte on its own; every flush and
// every seek or position query hands over what is buffered, even nothing.
// Bytes still buffered at destruction are dropped: only the owner decides when
// the output is complete.
//
// Failures: LASzip writes through a std::ostream with an empty exception mask
// and does not look at the stream's state after most writes. A failing call of
// the file object inside a stream operation (an exception, a result that is
// not an int, a write() that takes no byte) is therefore kept, the first one
// only, and reported to the std::ostream as a failure; from then on the buffer
// makes no call of the file object. The owner asks throw_if_failed() after
// every library call. The Python error indicator is never left set.
#pragma once

#include "module/vantorix.h"

#include <cstddef>
#include <cstdint>
#include <ios>
#include <streambuf>

class python_ostreambuf : public std::streambuf {
public:
    // Fetches write, tell and seek and calls tell() once; the file object's
    // own exceptions propagate from here unchanged.
    explicit python_ostreambuf(const py::object &file_object);
    ~python_ostreambuf() override;
    python_ostreambuf(const python_ostreambuf &) = delete;
    python_ostreambuf &operator=(const python_ostreambuf &) = delete;

    // What tell() returned at construction.
    std::int64_t initial_position() const noexcept { return initial_position_; }

    // True once a call of the file object failed inside a stream operation.
    bool failed() const noexcept { return static_cast<bool>(failure_); }
    // If failed(), raises LaszipError with the given text followed by the
    // file object's exception, to which it is chained; otherwise returns.
    void throw_if_failed(const char *what) {
        if (failed())
            raise_failure(what);
    }

    // Hands the buffered bytes to write() outside any library call: the file
    // object's exception propagates unchanged.
    void flush();

    // From now on a failure is still kept, but no longer reported to the
    // std::ostream: what the library writes after it is dropped and every
    // position reads 0. For closing a writer, which LASzip otherwise leaves
    // allocated when its stream fails.
    void swallow_failures() noexcept { swallowing_ = true; }

    // For the owner's garbage-collector slots (module/collectable.h).
    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(write_.ptr());
        Py_VISIT(tell_.ptr());
        Py_VISIT(seek_.ptr());
        Py_VISIT(failure_.ptr());
        return 0;
    }
    // Lets go of the file object's methods and of a kept exception. The
    // buffer stays failed, so it never calls the methods again.
    void clear_references() noexcept;

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char_type *s, std::streamsize n) override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
    int sync() override;

private:
    static constexpr std::size_t put_area_size = 1024;

    void reset_put_area() noexcept;
    void flush_put_area();
    std::size_t write_once(const char *data, std::size_t size);
    void write_all(const char *data, std::size_t size);
    void keep_current_failure() noexcept;
    [[noreturn]] void raise_failure(const char *what);

    py::function write_;
    py::function tell_;
    py::function seek_;
    char put_area_[put_area_size] = {};
    std::int64_t initial_position_ = 0;
    // The file object's exception that made the stream fail, or null; None
    // once the collector took it (clear_references).
    py::object failure_;
    bool swallowing_ = false;
};
