// numpy views on the members of a library record.
#pragma once

#include "base/python.h"

#include <pybind11/numpy.h>

#include <cstddef>

// A writable, one-dimensional view on n elements of a record's memory. The
// owner (the Python record object) is the array's base, so the record lives
// as long as the array. numpy is loaded here on first use, not at import.
template <typename T> py::array_t<T> record_view(py::handle owner, T *data, std::size_t n) {
    return py::array_t<T>({static_cast<py::ssize_t>(n)}, {static_cast<py::ssize_t>(sizeof(T))},
                          data, owner);
}
