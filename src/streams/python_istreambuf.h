// A std::streambuf that reads a Python binary file object.
//
// GIL: every operation calls Python and must run on a thread that holds the
// GIL; the buffer neither takes nor releases it (the file object's own
// methods may).
//
// Buffering: the get area is the chunk most recently returned by read(8192),
// copied into read_buffer_, so the file object stands just past the end of
// the get area. Repositioning and position queries are never served from the
// chunk: each costs one seek, one tell and one read on the file object. Where
// the layer check at a chunk's start needs more bytes than the chunk holds,
// further read(8192) calls append to it until it holds them.
//
// Exceptions (python_streambuf_base.h, one rule for every operation): a
// failing call of the file object is kept, the buffer turns failed and
// reports end of file or the invalid position, so the library fails at once.
// LASzip does not check the stream after single-byte reads; served on, it
// would decode 0xFF bytes. The one exception thrown on purpose is
// chunk_fence_crossed (see fence_chunks).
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

    // For a seek that must not decode: from arm_no_decoding() on, every byte
    // the library takes beyond what the last repositioning loaded is a zero
    // (never a failure, after which LASzip's seek decodes on with a broken
    // decoder and divides by zero), and disarm_no_decoding() tells whether
    // the library took any byte at all.
    void arm_no_decoding() noexcept {
        zero_fill_ = true;
        zero_filled_ = false;
        mark_ = gptr();
    }
    bool disarm_no_decoding() noexcept {
        zero_fill_ = false;
        return zero_filled_ || gptr() != mark_;
    }

    // Where the stream stood (counted as tell() counts) when the file object
    // first failed, or -1: how far the library had read. Reads are counted
    // from the last position tell() gave.
    std::int64_t failure_position() const noexcept { return failure_position_; }

    // For LASzip's own seek in a file of variable-size chunks, which decodes
    // on towards the target through every failure: from fence_chunks(end)
    // on, a position query at or past `end`, where the last chunk ends, is
    // LASzip starting a chunk where there is none, and throws
    // chunk_fence_crossed. The owner sets its std::istream's exception mask
    // to badbit meanwhile, so that the exception passes the stream and ends
    // LASzip's call (whose catch-all reports a failure). unfence() tells
    // whether the fence was crossed.
    struct chunk_fence_crossed {};
    void fence_chunks(std::int64_t end) noexcept {
        fence_ = end;
        fence_crossed_ = false;
    }
    bool unfence() noexcept {
        fence_ = -1;
        return fence_crossed_;
    }
    // For LASzip's own seek, which decodes every point on to its target, on
    // through reads that end or fail and from zeros (served for damaged
    // layer sizes, or past what an armed seek loaded), with decoders those
    // leave unset, which divide by zero. While on, where the data would end,
    // fail or turn to zeros, the buffer throws chunk_fence_crossed out of
    // the call instead, as the fence does and under the same exception mask;
    // failed(), the hook's damage and disarm_no_decoding() say why.
    void stop_seek(bool on) noexcept { stop_seek_ = on; }

    // The chunk in hand served again through the hook, the get area
    // standing where it stood (what the reader is shown changed).
    void reshow() override;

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
    bool zero_fill_ = false;
    bool zero_filled_ = false;
    bool refilling_ = false;
    const char *mark_ = nullptr;
    std::int64_t failure_position_ = -1;
    // Whether next_at_ counts positions (not after zeros were served).
    bool positions_known_ = true;
    std::int64_t fence_ = -1;
    bool fence_crossed_ = false;
    bool stop_seek_ = false;

    // The file positions of the chunk's first byte and of the byte after
    // it, where the file object stands; and the chunk's bytes the view's end
    // keeps out of the get area.
    std::int64_t chunk_at_ = 0;
    std::int64_t next_at_ = 0;
    // Where the last repositioning (not a position query) put the stream.
    std::int64_t origin_ = 0;
    std::size_t withheld_ = 0;
};
