// A std::streambuf that reads a Python binary file object.
//
// GIL: every operation calls Python and must run on a thread that holds the
// GIL; the buffer neither takes nor releases it (the file object's own
// methods may).
//
// Buffering: the get area is the chunk most recently returned by read(8192),
// copied into read_buffer_, so the file object stands just past the end of
// the get area. Repositioning and position queries are never served from the
// chunk: each costs one seek, one tell and one read on the file object.
//
// Failure: LASzip reads through a std::istream with an empty exception mask
// and does not check the stream after single-byte reads, so an exception
// thrown through the stream would be swallowed and the library would decode
// 0xFF bytes. Instead, a failing call of the file object inside a stream
// operation is kept here (the first one), the buffer turns failed and reports
// end of file or the invalid position, so the library fails at once; the
// owner checks failed() after every library call. The Python error indicator
// is never left set.
#pragma once

#include "module/vantorix.h"

#include <cstdint>
#include <streambuf>
#include <string>

class python_istreambuf : public std::streambuf {
public:
    // Fetches read, tell and seek and calls tell() once; the file object's
    // own exceptions propagate from here unchanged.
    explicit python_istreambuf(const py::object &file_object);
    ~python_istreambuf() override = default;

    python_istreambuf(const python_istreambuf &) = delete;
    python_istreambuf &operator=(const python_istreambuf &) = delete;

    // True once a call of the file object failed inside a stream operation.
    // Asked after every library call, so kept inline.
    bool failed() const noexcept { return static_cast<bool>(failure_); }
    // If failed(), raises LaszipError with the given text, chained to the
    // file object's exception; otherwise returns. The failure stays kept, so
    // every later check raises again until clear_failure().
    void throw_if_failed(const char *what);
    // Forgets a failure that the owner has already raised, so that the next
    // operation calls the file object again; for an owner about to reposition
    // the stream, which re-establishes the get area from the file object.
    void clear_failure() noexcept;

    // For a seek that must not decode: from arm_no_decoding() on, every byte
    // the library takes beyond what the last repositioning loaded is a zero
    // (never a failure, after which LASzip's seek decodes on with a broken
    // decoder and divides by zero), and disarm_no_decoding() tells whether
    // the library took any byte at all.
    void arm_no_decoding() noexcept {
        zero_fill_ = true;
        zero_filled_ = false;
        mark_ = gptr();
    }
    bool disarm_no_decoding() noexcept {
        zero_fill_ = false;
        return zero_filled_ || gptr() != mark_;
    }

    // The position tell() gave at construction.
    std::int64_t start_position() const noexcept { return start_position_; }

    // For the owner's garbage-collector slots (module/collectable.h).
    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(read_.ptr());
        Py_VISIT(tell_.ptr());
        Py_VISIT(seek_.ptr());
        Py_VISIT(failure_.ptr());
        return 0;
    }
    // Lets go of the file object's methods and of a kept exception. The
    // buffer stays failed, so it never calls the methods again.
    void clear_references() noexcept;

protected:
    std::streamsize showmanyc() override;
    int_type underflow() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode mode) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override;
    int sync() override;

private:
    // Keeps the exception being handled (the first one only) and empties the
    // get area; the caller then reports failure to the std stream.
    void keep_failure() noexcept;
    std::int64_t call_tell();
    int_type refill();

    py::function read_;
    py::function tell_;
    py::function seek_;
    std::string read_buffer_;
    std::int64_t start_position_ = 0;
    // The file object's exception instance; null while the buffer is
    // healthy, None once the collector took it (clear_references).
    py::object failure_;
    bool zero_fill_ = false;
    bool zero_filled_ = false;
    bool refilling_ = false;
    const char *mark_ = nullptr;
};
