// A std::streambuf that reads a Python binary file object.
//
// GIL: every operation calls Python and must run on a thread that holds the
// GIL; the buffer neither takes nor releases it (the file object's own
// methods may).
//
// Buffering: the get area is the chunk most recently returned by read(8192),
// copied into read_buffer_, so the file object stands just past the end of
// the get area. Repositioning and position queries are never served from the
// chunk: each costs one seek, one tell and one read on the file object.
//
// Failure (python_streambuf_base.h): a failing call of the file object is
// kept, the buffer turns failed and reports end of file or the invalid
// position, so the library fails at once. LASzip does not check the stream
// after single-byte reads; served on, it would decode 0xFF bytes.
#pragma once

#include "base/python.h"

#include "codecs/input_guards.h"
#include "streams/python_streambuf_base.h"

#include <string>

class python_istreambuf : public python_streambuf_base {
public:
    // Fetches read, tell and seek and calls tell() once; the file object's
    // own exceptions propagate from here unchanged.
    explicit python_istreambuf(const py::object &file_object);
    ~python_istreambuf() override = default;

    // Every position query the library makes where a layered chunk starts
    // checks the chunk's layer sizes first (`guard` from the structure
    // checks). Sizes that do not fit the data are kept as damage() and
    // every byte from there on is a zero, which LASzip decodes without
    // allocating or failing; the owner raises the damage after the call.
    void guard_layers(const layer_guard &guard) noexcept { layers_ = layer_checker(guard); }
    bool damaged() const noexcept { return !damage_.empty(); }
    const std::string &damage() const noexcept { return damage_; }
    void clear_damage() noexcept { damage_.clear(); }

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

protected:
    std::streamsize showmanyc() override;
    int_type underflow() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode mode) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override;
    int sync() override;

private:
    // Keeps the exception being handled (the first one only) and empties the
    // get area; the caller then reports failure to the std stream.
    void fail() noexcept;
    int_type refill();

    std::string read_buffer_;
    layer_checker layers_;
    std::string damage_;
    void serve_zeros();
    bool zero_fill_ = false;
    bool zero_filled_ = false;
    bool refilling_ = false;
    const char *mark_ = nullptr;
    // The file object's position at the end of the get area, or -1.
    std::int64_t end_position_ = -1;
    std::int64_t failure_position_ = -1;
};
