// The two rules for the moments the interpreter lock is let go: inside a
// file object's method (which may let it go, as real I/O does) and around
// the blocking system calls of the native stream buffers.
//
// Taking the lock back can end the thread. CPython 3.12 ends a daemon thread
// that takes it back after finalisation began with pthread_exit, whose forced
// unwind (abi::__forced_unwind) runs up through every frame above. It cannot
// get far: LASzip's entry points catch everything, and a forced unwind caught
// and not rethrown aborts the process ("FATAL: exception not rethrown"); and
// every frame of ours on the way would release Python objects, and touch the
// error indicator, without a thread state. So where the lock is taken back,
// a thread the interpreter ends is held there for good: it waits, its signals
// blocked, until the process exits, as CPython 3.14 holds such threads
// itself. Nothing above it runs or is released.
//
// Blocking waits answer signals as Python's own I/O does (PEP 475): a system
// call that a signal interrupts (EINTR) has Python's handlers run, with the
// lock taken back, and is made again; a handler that raises ends the wait
// with its exception. (Handlers run on the main thread; elsewhere the call
// is simply made again.)
#pragma once

#include "module/vantorix.h"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>

[[noreturn]] inline void hold_ended_thread() noexcept {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;)
        ::pause();
}

// Runs `call`, which calls into Python, holding the thread where the
// interpreter ends it. Nothing that `call` leaves to unwind may release a
// Python object: the Python call should be its last step.
template <typename Call> decltype(auto) holding_ended_thread(Call &&call) {
    try {
        return call();
    } catch (const abi::__forced_unwind &) {
        hold_ended_thread();
    }
}

// Calls `callable` with `args` (borrowed: the caller keeps them alive) under
// the rule above: a new reference, or null with the Python error set.
inline PyObject *call_holding(PyObject *callable, PyObject *const *args, std::size_t count) {
    return holding_ended_thread(
        [&] { return PyObject_Vectorcall(callable, args, count, nullptr); });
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
        holding_ended_thread([state] { PyEval_RestoreThread(state); });
        if (result >= 0 || error != EINTR) {
            errno = error;
            return result;
        }
        if (PyErr_CheckSignals() != 0)
            throw py::error_already_set();
    }
}
