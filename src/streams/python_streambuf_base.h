// What the input and the output stream buffer do alike: hold a Python file
// object's bound methods, call them, ask its position under one rule, and
// keep the first failure of the file object for the owner to raise.
//
// Exceptions, one rule for all: LASzip reads and writes through std streams
// with an empty exception mask and does not check them after most calls, so
// an exception thrown through a stream would be swallowed. Every stream
// operation that calls the file object runs through guarded():
// - the interpreter's own unwind (abi::__forced_unwind, a thread ended at
//   exit) is never caught: call() holds the thread where the file object's
//   method gives it up (base/interpreter_lock.h), and guarded() passes on
//   any that comes from elsewhere;
// - any other exception is kept (the file object's Python exception as it
//   was raised, the first one only), the buffer reports failure to the std
//   stream, and the owner checks failed() after every library call;
// - the Python error indicator is touched only with a thread state, and
//   never left set.
#pragma once

#include "base/python.h"

#include "base/interpreter_lock.h"

#include <cxxabi.h>

#include <cstddef>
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

    // The position tell() gave at construction.
    std::int64_t start_position() const noexcept { return start_position_; }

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
    // Calls a method of the file object with `args` (borrowed), holding the
    // thread where the interpreter ends it; its exception is thrown as
    // py::error_already_set.
    static py::object call(const py::function &method, PyObject *const *args, std::size_t count);

    // The rule above: `operation()`, or, if it throws, the exception kept
    // and `failed()`'s result (`failed` may rethrow, with `throw;`).
    template <typename Operation, typename Failed>
    auto guarded(Operation &&operation, Failed &&failed) -> decltype(operation()) {
        try {
            return operation();
        } catch (const abi::__forced_unwind &) {
            throw;
        } catch (...) {
            keep_failure();
            return failed();
        }
    }

    // The integer value of a result of the file object's `call`, or TypeError
    // saying what was `expected`; false when it does not fit a long long.
    static bool integer_result(const py::object &result, const char *call, const char *expected,
                               long long &value);
    // Sets `type` with `text` and throws it as the file object's failure.
    [[noreturn]] static void raise_python(PyObject *type, const std::string &text);

    // Keeps the exception being handled, unless a failure is kept already;
    // for guarded() only. Needs the interpreter lock; leaves no Python error
    // set.
    void keep_failure() noexcept;
    // The exception being handled as a Python exception instance, from a
    // catch block (or a function guarded() calls from one), with the lock.
    static py::object handled_exception() noexcept;
    // "ValueError: seek of closed file", for messages.
    static std::string describe(const py::object &exception) noexcept;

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
    // Whether the failure is io.UnsupportedOperation from a file object
    // open for reading where it is written (or the other way).
    bool opened_the_other_way(const py::object &failure) const;

    std::int64_t start_position_ = 0;
    // Writing (`write`) rather than reading.
    bool output_ = false;
    // An io.TextIOBase: str where LASzip's stream needs bytes.
    bool text_mode_ = false;
};
