// A std::streambuf that reads a Python binary file object.
//
// GIL: every operation calls Python and must run on a thread that holds the
// GIL; the buffer neither takes nor releases it (the file object's own
// methods may).
//
// Buffering: the get area is the chunk most recently returned by read(8192),
// copied into read_buffer_, so the file object stands just past the end of
// the get area, unless something else moved it since (another reader over
// it, the caller, a forked process sharing a descriptor's offset). So every
// refill that does not follow the buffer's own tell(), and every seek
// counted from where the reader stands, asks tell() first and seeks the
// file object back where the chunk ended if it stands elsewhere; and after
// every seek not counted from the end, a tell() that places the file object
// elsewhere than sought fails the buffer. Repositioning and position
// queries are never served from the chunk: each costs one seek, one tell
// and one read on the file object (a query, and sync(), one tell before
// them). Where the layer check at a chunk's start needs more bytes than the
// chunk holds, further read(8192) calls append to it until it holds them.
//
// Exceptions (python_streambuf_base.h, one rule for every operation): a
// failing call of the file object is kept, the buffer turns failed and
// reports end of file or the invalid position, so the library fails at once.
// LASzip does not check the stream after single-byte reads; served on, it
// would decode 0xFF bytes. The one exception thrown on purpose is
// seek_stopped, where the hook stops a seek (stream_hook.h).
#pragma once

#include "base/python.h"

#include "streams/python_streambuf_base.h"
#include "streams/stream_hook.h"

#include <cstddef>
#include <cstdint>
#include <string>

class python_istreambuf : public python_streambuf_base, public hooked_buffer {
public:
    // Fetches read, tell and seek and calls tell() once; the file object's
    // own exceptions propagate from here unchanged. What the reader is
    // shown, the data's end and the layer checks are `hook`'s, which
    // outlives the buffer.
    python_istreambuf(const py::object &file_object, stream_hook &hook);
    ~python_istreambuf() override = default;

    // Where the stream stood (counted as tell() counts) when the file object
    // first failed, or -1: how far the library had read. Reads are counted
    // from the last position tell() gave.
    std::int64_t failure_position() const noexcept { return failure_position_; }

    // The chunk in hand served again through the hook, the get area
    // standing where it stood (what the reader is shown changed).
    void reshow() override;
    void mark() noexcept override { mark_ = gptr(); }
    bool taken() const noexcept override { return gptr() != mark_; }

protected:
    std::streamsize showmanyc() override;
    int_type underflow() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode mode) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override;
    int sync() override;

private:
    // Empties the get area of a failed buffer; the caller then reports
    // failure to the std stream.
    void drop_chunk() noexcept;
    // drop_chunk(), and for the buffer's `first` failure, failure_position().
    void fail(bool first) noexcept;
    // Before a refill that does not follow the buffer's own tell(), and
    // before a seek counted from the current position: where the file
    // object no longer stands where the buffer left it (next_at_), seeks it
    // back there; one that tell() then places elsewhere raises OSError
    // (check_sought).
    void put_back();
    // Raises OSError, the buffer's failure, where tell() returned `told`
    // after seek(offset, whence) should have put the file object at
    // `sought`.
    static void check_sought(std::int64_t told, std::int64_t sought, std::int64_t offset,
                             int whence);
    // Appends one read(8192) to read_buffer_; false when it was empty.
    bool read_chunk();
    // The get area over read_buffer_ as the view shows it, `at` bytes in;
    // returns the bytes it holds.
    std::size_t expose(std::ptrdiff_t at);
    int_type refill();
    // Reads on until the get area holds `wanted` bytes from where it stands,
    // or the data ends (or the file object fails).
    void read_ahead(std::size_t wanted);

    std::string read_buffer_;
    stream_hook &hook_;
    void serve_zeros();
    bool refilling_ = false;
    // Where the get area stood at the last repositioning, position query or
    // mark(): whether the library took a byte since shows only in the get
    // pointer, between refills.
    const char *mark_ = nullptr;
    std::int64_t failure_position_ = -1;
    // Whether next_at_ counts positions (not after zeros were served).
    bool positions_known_ = true;

    // The file positions of the chunk's first byte and of the byte after
    // it, where the file object stands; and the chunk's bytes the view's end
    // keeps out of the get area.
    std::int64_t chunk_at_ = 0;
    std::int64_t next_at_ = 0;
    // Where the last repositioning (not a position query) put the stream.
    std::int64_t origin_ = 0;
    std::size_t withheld_ = 0;
};
