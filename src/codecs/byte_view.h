// The caller's buffer as one contiguous run of bytes, for the codecs.
#pragma once

#include "base/python.h"

#include "base/laszip_error.h"

#include <cstddef>
#include <stdexcept>
#include <string>

// Requests the buffer with shape, strides and format, then applies the checks
// in their fixed order: item size, then dimensions, then the two refusals that
// keep records from landing in the wrong place (a read-only destination, a
// view whose bytes are not one run). The view is released on every exit.
class byte_view {
public:
    // pybind11's read-only request asks for strides and format without
    // forcing a writable export, so a read-only destination reaches the clear
    // check below instead of an exporter's BufferError.
    byte_view(const py::buffer &buffer, bool writable) : info_(buffer.request()) {
        if (info_.itemsize != 1)
            refuse_items();
        if (info_.ndim != 1)
            throw std::invalid_argument("Buffer must be one dimensional");
        if (writable && info_.readonly)
            throw std::invalid_argument(
                "Buffer must be writable: the records are written into it");
        if (info_.size > 1 && info_.strides[0] != 1)
            throw std::invalid_argument(
                "Buffer must be contiguous: its bytes must follow each other with a stride of 1");
    }

    unsigned char *data() const noexcept { return static_cast<unsigned char *>(info_.ptr); }
    std::size_t size() const noexcept { return static_cast<std::size_t>(info_.size); }

private:
    // A structured numpy array (format "T{...}") or one of numpy's void
    // records ("34x") holds raw records whole: the hint is how to pass their
    // bytes.
    [[noreturn]] void refuse_items() const {
        PyErr_SetString(PyExc_ValueError, "Buffer must be byte buffer");
        py::error_already_set error;
        const std::string &format = info_.format;
        if (format.rfind("T{", 0) == 0 || (!format.empty() && format.back() == 'x'))
            add_note(error.value(), "the array's items are " + std::to_string(info_.itemsize) +
                                        "-byte records; pass their bytes: array.view(np.uint8)");
        throw error;
    }

    py::buffer_info info_;
};

// A buffer argument of a bound method (`Member` names it in messages:
// `static constexpr const char *name`). pybind11 refuses an argument of
// the wrong type by echoing every argument's repr, which for a list of a
// million numbers is millions of characters; this caster refuses it with
// the type's name alone, saying what is wanted. The signature still shows
// collections.abc.Buffer.
template <typename Member> struct buffer_argument {
    py::buffer buffer;
};

namespace pybind11::detail {
template <typename Member> struct type_caster<buffer_argument<Member>> {
    PYBIND11_TYPE_CASTER(buffer_argument<Member>, const_name("collections.abc.Buffer"));

    bool load(handle source, bool) {
        if (!PyObject_CheckBuffer(source.ptr())) {
            PyErr_Format(PyExc_TypeError,
                         "%s takes a buffer of raw point records (bytes, bytearray, memoryview, "
                         "a numpy uint8 array), not %.200s",
                         Member::name, Py_TYPE(source.ptr())->tp_name);
            throw error_already_set();
        }
        value.buffer = reinterpret_borrow<py::buffer>(source);
        return true;
    }

    static handle cast(const buffer_argument<Member> &, return_value_policy, handle) {
        return none().release();
    }
};
} // namespace pybind11::detail
