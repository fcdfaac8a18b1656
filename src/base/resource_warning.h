// The ResourceWarning of an object dropped with its output unfinished, as
// Python's own file objects warn when dropped open.
#pragma once

#include "base/python.h"

#include <string>

// Called from destructors: never throws, and leaves any exception being
// raised as it was. A warning turned into an error cannot propagate from a
// destructor, so it is reported as unraisable, as CPython does for its own.
inline void warn_unfinished(const std::string &message) noexcept {
    // During finalisation the warnings machinery may be gone already.
    if (_Py_IsFinalizing())
        return;
    PyObject *saved = PyErr_GetRaisedException();
    if (PyErr_WarnEx(PyExc_ResourceWarning, message.c_str(), 1) != 0)
        PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(saved);
}
