// The caller's buffer as one contiguous run of bytes, for the codecs.
#pragma once

#include "base/python.h"

#include <cstddef>
#include <stdexcept>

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
            throw std::invalid_argument("Buffer must be byte buffer");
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
    py::buffer_info info_;
};
