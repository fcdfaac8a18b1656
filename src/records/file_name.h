// A file name as open() takes one, for the methods that open a file by name:
// a str (UTF-8; lone surrogates, as os.listdir() gives for undecodable names,
// are turned back into their bytes), bytes or a bytearray as they are, or an
// os.PathLike, through os.fspath().
#pragma once

#include "base/python.h"

#include "base/laszip_error.h"

#include <cstddef>
#include <stdexcept>
#include <string>

struct file_name {
    std::string bytes;
};

namespace pybind11::detail {
template <> struct type_caster<file_name> {
    PYBIND11_TYPE_CASTER(file_name, const_name("str | bytes | bytearray | os.PathLike[str] | "
                                               "os.PathLike[bytes]"));

    bool load(handle source, bool) {
        object path = reinterpret_borrow<object>(source);
        if (!PyUnicode_Check(source.ptr()) && !PyBytes_Check(source.ptr()) &&
            !PyByteArray_Check(source.ptr())) {
            // Only objects whose type has __fspath__: anything else is a
            // file object for the other overload.
            if (!hasattr(reinterpret_borrow<object>(
                             reinterpret_cast<PyObject *>(Py_TYPE(source.ptr()))),
                         "__fspath__"))
                return false;
            path = reinterpret_steal<object>(PyOS_FSPath(source.ptr()));
            if (!path)
                throw error_already_set();
        }
        if (PyUnicode_Check(path.ptr())) {
            const auto encoded = reinterpret_steal<object>(
                PyUnicode_AsEncodedString(path.ptr(), "utf-8", "surrogateescape"));
            if (!encoded)
                throw error_already_set();
            path = encoded;
        }
        if (PyByteArray_Check(path.ptr()))
            value.bytes.assign(PyByteArray_AS_STRING(path.ptr()),
                               static_cast<std::size_t>(PyByteArray_GET_SIZE(path.ptr())));
        else
            value.bytes.assign(PyBytes_AS_STRING(path.ptr()),
                               static_cast<std::size_t>(PyBytes_GET_SIZE(path.ptr())));
        return true;
    }
};
} // namespace pybind11::detail

// The C library would take the name as ending at a NUL: another file.
inline void check_file_name(const std::string &name) {
    if (name.find('\0') != std::string::npos)
        throw std::invalid_argument("the file name contains a NUL character");
}

// A file name in a message: its bytes are not always UTF-8, which Python's
// messages must be.
inline std::string printable(const std::string &name) {
    const py::object text = escaped_text(name);
    if (!text) {
        PyErr_Clear();
        return "?";
    }
    return text.cast<std::string>();
}
