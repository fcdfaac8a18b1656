// LasZipDll's reader: its open, on a file name (a regular file, or a named
// pipe or device, which can be read once only) or a file object, its reads,
// point by point, and its close, all through one guarded reader on the
// handle it borrows; and LasZipDll's own refusals.
//
// It shares the handle, the call latch and the header record with the
// writer (dll_writer.h); the LasZipDll made of the two owns those, and
// resets the handle, which closes the reader, before the reader's source
// goes.
#pragma once

#include "base/python.h"

#include "base/laszip_error.h"
#include "base/laszip_handle.h"
#include "reading/guarded_reader.h"
#include "reading/reader_source.h"

#include <laszip/laszip_api.h>

#include <cstdint>
#include <memory>
#include <string>

class dll_reader {
public:
    dll_reader(laszip_handle &handle, call_latch &latch) noexcept
        : handle_(handle), latch_(latch) {}
    dll_reader(const dll_reader &) = delete;
    dll_reader &operator=(const dll_reader &) = delete;

    // Whether the file is compressed.
    bool open(const std::string &file_name);
    bool open(const py::object &file_object);

    // Inline, as the calls made for every point are.
    void read_point() {
        const auto scope = latch_.enter("LasZipDll.read_point");
        // laszip_read_point dereferences the reader without checking it
        // exists; past the last point it decodes beyond its chunk tables, and
        // after a failed read its decoder state divides by zero.
        if (!handle_.reader_open() || !reader_)
            throw laszip_error("read_point: no reader is open");
        if (reader_->broken())
            throw laszip_error(
                "read_point: an earlier read_point failed; close the reader and open it again");
        if (reader_->position() >= reader_->count())
            throw laszip_error(
                ("read_point: all " + std::to_string(reader_->count()) + " points have been read")
                    .c_str());
        reader_->read_point();
    }

    void close();
    // For a with-block left by an exception, inside the caller's latch: a
    // failing close is not raised over that exception.
    void close_unraised() noexcept;

    std::uint64_t points_read() const noexcept { return reader_ ? reader_->position() : 0; }
    std::uint64_t points_total() const noexcept { return reader_ ? reader_->count() : 0; }

    int traverse(visitproc visit, void *arg) const {
        return reader_ ? reader_->traverse(visit, arg) : 0;
    }
    void clear_references() noexcept {
        if (reader_)
            reader_->clear_references();
    }

private:
    // The guarded reader on `source`, which replaces the last one only once
    // it is open (a refused second open leaves the open reader its source),
    // and a failed open leaves nothing of the new one.
    bool start(std::unique_ptr<reader_source> source);
    // A closed reader's source holds descriptors of the file: they go with
    // it. (A file object stays until the next open.)
    void release_native() noexcept;

    laszip_handle &handle_;
    call_latch &latch_;
    std::unique_ptr<guarded_reader> reader_;
};
