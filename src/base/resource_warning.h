// The ResourceWarning of an object dropped with its output unfinished, as
// Python's own file objects warn when dropped open.
#pragma once

#include "base/python.h"

// Called from destructors: never throws, allocates nothing of its own (the
// caller builds the text beforehand, or gives a fixed one), and leaves any
// exception being raised as it was. A warning turned into an error cannot propagate from a
// destructor, so it is reported as unraisable, as CPython does for its own.
inline void warn_unfinished(const char *message) noexcept {
    // During finalisation the warnings machinery may be gone already.
    if (_Py_IsFinalizing())
        return;
    PyObject *saved = PyErr_GetRaisedException();
    if (PyErr_WarnEx(PyExc_ResourceWarning, message, 1) != 0)
        PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(saved);
}
