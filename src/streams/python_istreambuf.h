// A std::streambuf that reads a Python binary file object.
#pragma once

#include "module/vantorix.h"

#include <streambuf>
#include <string>

class python_istreambuf : public std::streambuf {
public:
    // Fetches read, tell and seek and calls tell() once; the file object's
    // own exceptions propagate from here unchanged.
    explicit python_istreambuf(const py::object &file_object);

    // True once a call of the file object failed inside a stream operation.
    bool failed() const noexcept;
    // If failed(), raises LaszipError with the given text, chained to the
    // file object's exception; otherwise returns.
    void throw_if_failed(const char *what);
};
