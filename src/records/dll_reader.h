// LasZipDll's reader: its open, on a file name or a file object, behind the
// structure checks; its reads, point by point, each checked as every call
// is; its close; and the streams it reads through, which it owns.
//
// It shares the handle, the call latch and the header record with the
// writer (dll_writer.h); the LasZipDll made of the two owns those, and
// resets the handle, which closes the reader, before the streams go.
#pragma once

#include "base/python.h"

#include "base/laszip_error.h"
#include "base/laszip_handle.h"
#include "reading/input_guards.h"
#include "reading/record_end.h"
#include "reading/stream_guard.h"
#include "streams/python_istreambuf.h"
#include "streams/replay_filebuf.h"
#include "streams/view_filebuf.h"

#include <laszip/laszip_api.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <streambuf>
#include <string>

// The streams a reader reads through: a file object's buffer, or for a name
// the view LASzip is shown of the file as the checks see it, over the file
// itself or, for a named pipe or a device, which can be read once only, over
// the replaying buffer that keeps its bytes (`replay`, where a signal handler
// can also end a wait); or none (LASzip reads the name through its own FILE).
// With a buffer of ours, `guard` is its hook, which outlives it, and is
// asked after every call.
struct reader_streams {
    std::unique_ptr<stream_guard> guard;
    std::unique_ptr<python_istreambuf> python;
    std::unique_ptr<replay_filebuf> replay;
    std::unique_ptr<view_filebuf> view;
    std::unique_ptr<std::istream> stream;
};

class dll_reader {
public:
    dll_reader(laszip_handle &handle, call_latch &latch, laszip_header *header) noexcept
        : handle_(handle), latch_(latch), header_(header) {}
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
        if (!handle_.reader_open())
            throw laszip_error("read_point: no reader is open");
        if (read_failed_)
            throw laszip_error(
                "read_point: an earlier read_point failed; close the reader and open it again");
        if (points_read_ >= points_total_)
            throw laszip_error(
                ("read_point: all " + std::to_string(points_total_) + " points have been read")
                    .c_str());
        if (points_read_ >= ends_.known())
            ends_.raise();
        const laszip_I32 result = laszip_read_point(handle_.get());
        if (streams_.replay != nullptr && streams_.replay->interrupted()) {
            read_failed_ = true;
            streams_.replay->throw_if_interrupted();
        }
        if (call_failed(result, streams_.guard.get()))
            read_failed(result);
        if (streams_.guard != nullptr && streams_.guard->chunk_begun())
            chunk_begun();
        ++points_read_;
    }

    void close();
    // For a with-block left by an exception, inside the caller's latch: a
    // failing close is not raised over that exception.
    void close_unraised() noexcept;

    std::uint64_t points_read() const noexcept { return points_read_; }
    std::uint64_t points_total() const noexcept { return points_total_; }

    int traverse(visitproc visit, void *arg) const {
        return streams_.python ? streams_.python->traverse(visit, arg) : 0;
    }
    void clear_references() noexcept {
        if (streams_.python)
            streams_.python->clear_references();
    }

private:
    // A closed reader's native stream buffer holds descriptors of the file:
    // they go with it. (A file object's buffer stays until the next open.)
    void release_native() noexcept;

    // The one way a reader opens: on `streams` (with a stream: through it;
    // without: LASzip's own FILE on `file_name`), checked as every call is,
    // then set up for reading; its streams replace the last reader's only
    // once it is open (a refused second open leaves the open reader its
    // streams), and a failed open leaves nothing of the new ones.
    bool open_on(reader_streams streams, const char *file_name, const open_progress *progress,
                 const input_chunks &chunks);

    // After a successful open.
    void start_reading(bool compressed, const reader_streams &streams);

    // A read_point that failed: where the records end, and why.
    [[noreturn]] void read_failed(laszip_I32 result);
    // A layered chunk began at the read of the current point.
    void chunk_begun();

    void check_streams(const reader_streams &streams, laszip_I32 result, const char *what) const;

    laszip_handle &handle_;
    call_latch &latch_;
    laszip_header *header_;
    reader_streams streams_;
    // The structure of the file the reader reads through a stream of ours,
    // and where its records end.
    input_chunks chunks_;
    record_end ends_;

    bool read_failed_ = false;
    std::uint64_t points_read_ = 0;
    std::uint64_t points_total_ = 0;
};
