// The two rules for the moments the interpreter lock is let go: inside a
// file object's method (which may let it go, as real I/O does) and around
// the blocking system calls of the native stream buffers.
//
// Taking the lock back can end the thread. CPython 3.12 ends a daemon thread
// that takes it back after finalisation began with pthread_exit, whose forced
// unwind (abi::__forced_unwind) runs up through every frame above. It cannot
// get far: LASzip's entry points catch everything, and a forced unwind caught
// and not rethrown aborts the process ("FATAL: exception not rethrown"); one
// caught at all while another exception is handled (a file object called
// from a catch block) terminates it; and every frame of ours on the way would
// release Python objects, and touch the error indicator, without a thread
// state. So where the lock is taken back, a thread the interpreter ends is
// held there for good: a guard on the stack, whose destructor the unwind runs
// (no catch: it works inside a catch block too), waits with the thread's
// signals blocked until the process exits, as CPython 3.14 holds such threads
// itself. Nothing above it runs or is released.
//
// Blocking waits answer signals as Python's own I/O does (PEP 475): a system
// call that a signal interrupts (EINTR) has Python's handlers run, with the
// lock taken back, and is made again; a handler that raises ends the wait
// with its exception. (Handlers run on the main thread; elsewhere the call
// is simply made again.)
#pragma once

#include "base/python.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <exception>

[[noreturn]] inline void hold_ended_thread() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;)
        ::pause();
}

// Left by neither a return nor a C++ exception, the scope it guards is being
// left by the interpreter's unwind: its destructor holds the thread.
class ended_thread_guard {
public:
    ended_thread_guard() = default;
    ended_thread_guard(const ended_thread_guard &) = delete;
    ended_thread_guard &operator=(const ended_thread_guard &) = delete;
    ~ended_thread_guard() {
        if (!returned_ && std::uncaught_exceptions() == uncaught_)
            hold_ended_thread();
    }
    void returned() noexcept { returned_ = true; }

private:
    int uncaught_ = std::uncaught_exceptions();
    bool returned_ = false;
};

// Calls `callable` with `args` (borrowed: the caller keeps them alive) under
// the rule above: a new reference, or null with the Python error set.
inline PyObject *call_holding(PyObject *callable, PyObject *const *args, std::size_t count) {
    ended_thread_guard guard;
    PyObject *result = PyObject_Vectorcall(callable, args, count, nullptr);
    guard.returned();
    return result;
}

// An attribute lookup, which can run the object's own code, likewise.
inline PyObject *attribute_holding(PyObject *object, const char *name) {
    ended_thread_guard guard;
    PyObject *result = PyObject_GetAttrString(object, name);
    guard.returned();
    return result;
}

// Makes the system call `call` (returning a negative value and setting errno
// on failure) with the interpreter lock let go, under the rule above; throws
// py::error_already_set with a signal handler's exception. errno is as the
// last attempt left it.
template <typename Call> auto blocking_call(Call &&call) -> decltype(call()) {
    for (;;) {
        PyThreadState *state = PyEval_SaveThread();
        const auto result = call();
        const int error = errno;
        {
            ended_thread_guard guard;
            PyEval_RestoreThread(state);
            guard.returned();
        }
        if (result >= 0 || error != EINTR) {
            errno = error;
            return result;
        }
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
    }
}
