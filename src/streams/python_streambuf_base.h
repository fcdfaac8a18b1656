// What the input and the output stream buffer do alike: hold a Python file
// object's bound methods, ask its position under one rule, and keep the first
// failure of the file object for the owner to raise.
//
// Failure: LASzip reads and writes through std streams with an empty
// exception mask and does not check them after most calls, so an exception
// thrown through a stream would be swallowed. A failing call of the file
// object inside a stream operation is therefore kept here (the first one
// only), the derived buffer reports failure to the std stream, and the owner
// checks failed() after every library call. The Python error indicator is
// never left set.
#pragma once

#include "base/python.h"

#include <cstdint>
#include <streambuf>
#include <string>

class python_streambuf_base : public std::streambuf {
public:
    python_streambuf_base(const python_streambuf_base &) = delete;
    python_streambuf_base &operator=(const python_streambuf_base &) = delete;

    // True once a call of the file object failed inside a stream operation.
    // Asked after every library call, so kept inline.
    bool failed() const noexcept { return static_cast<bool>(failure_); }
    // If failed(), raises LaszipError with the given text followed by the
    // file object's exception, to which it is chained; otherwise returns. The
    // failure stays kept, so every later check raises again until
    // clear_failure().
    void throw_if_failed(const char *what);
    // Forgets a failure that the owner has already raised, so that the next
    // operation calls the file object again.
    void clear_failure() noexcept { failure_ = py::object(); }

    // The position tell() gave at construction (both names are in use).
    std::int64_t start_position() const noexcept { return start_position_; }
    std::int64_t initial_position() const noexcept { return start_position_; }

    // For the owner's garbage-collector slots (base/bound_object.h).
    int traverse(visitproc visit, void *arg) const {
        Py_VISIT(transfer_.ptr());
        Py_VISIT(tell_.ptr());
        Py_VISIT(seek_.ptr());
        Py_VISIT(failure_.ptr());
        return 0;
    }
    // Lets go of the file object's methods and of a kept exception. The
    // buffer stays failed, so it never calls the methods again.
    void clear_references() noexcept;

protected:
    // Fetches the transfer method (`read` or `write`), tell and seek, in that
    // order, and calls tell() once; the file object's own exceptions
    // propagate from here unchanged.
    //
    // A note (PEP 678) on what to do is added to the common mistakes: a file
    // name where a file object is wanted, a file object that cannot seek.
    python_streambuf_base(const py::object &file_object, const char *transfer);
    ~python_streambuf_base() override = default;

    // tell(), under the rule of both buffers: its result must be an integer
    // (an int or a type with __index__; int() would also make one of a float
    // or a str, which no working file object returns), else TypeError, and a
    // position from 0 to 2**63 - 1, else OSError. A negative position would
    // reach LASzip as the std streams' "no position" answer.
    std::int64_t call_tell();
    void call_seek(std::int64_t offset, int whence);

    // The integer value of a result of the file object's `call`, or TypeError
    // saying what was `expected`; false when it does not fit a long long.
    static bool integer_result(const py::object &result, const char *call, const char *expected,
                               long long &value);
    // Sets `type` with `text` and throws it as the file object's failure.
    [[noreturn]] static void raise_python(PyObject *type, const std::string &text);

    // Keeps the exception being handled, unless a failure is kept already;
    // to be called from a catch block. Leaves no Python error set.
    void keep_failure() noexcept;

    py::function transfer_;
    py::function tell_;
    py::function seek_;
    // The file object's exception instance; null while the buffer is
    // healthy, None once the collector took it (clear_references).
    py::object failure_;

private:
    // What to tell the caller about the file object a failure came from,
    // or empty.
    std::string hint(const py::object &failure) const;

    std::int64_t start_position_ = 0;
    // Writing (`write`) rather than reading.
    bool output_ = false;
    // An io.TextIOBase: str where LASzip's stream needs bytes.
    bool text_mode_ = false;
};
