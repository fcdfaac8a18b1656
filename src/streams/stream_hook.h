// What a reading stream buffer asks of the reader it serves, so that the
// buffer only moves bytes: at every refill and at every position query,
// never per byte. The reader's side (reading/stream_guard.h) keeps what it
// is to be shown of the file (stream_view.h), where the data ends, the
// layer checks at each chunk start and the damage they find, and the state
// of a seek around LASzip's own (no decoding past what a repositioning
// loaded, the fence at the chunk table, the seek stopped by a throw), once
// for every buffer.
#pragma once

#include <cstddef>
#include <cstdint>

// What a buffer throws out of a library call where its hook stops a seek
// (stream_hook::stops, fenced). The owner sets its std::istream's exception
// mask to badbit meanwhile, so that the exception passes the stream and
// ends LASzip's call, whose catch-all reports a failure.
struct seek_stopped {};

// The buffer's side, which the hook has serve the bytes it holds afresh
// when what the reader is shown changes, and asks whether the reader took
// any byte since the last repositioning, position query or mark().
class hooked_buffer {
public:
    virtual void reshow() = 0;
    virtual void mark() noexcept = 0;
    virtual bool taken() const noexcept = 0;

protected:
    ~hooked_buffer() = default;
};

class stream_hook {
public:
    // Called by the buffer as it is made; the buffer outlives every call.
    virtual void attach(hooked_buffer &buffer) noexcept = 0;

    // What the buffer serves in the data's place from now on.
    enum class serving {
        data,
        // Zeros, which LASzip decodes without allocating or failing, after
        // damage; repositionings fail.
        zeros,
        // Nothing at all, as at the end of the file: the data changed under
        // the checks, and LASzip may still be reading the structure, which
        // zeros can send into a loop.
        nothing,
    };
    virtual serving serves() const noexcept = 0;

    // The buffer read `size` bytes of the data at position `at` into
    // `bytes`, for a read that began at `origin` (the last repositioning,
    // not a position query): rewrites what the reader is shown in their
    // place, and returns how many of them the reader may take.
    virtual std::size_t refilled(std::int64_t origin, std::int64_t at, char *bytes,
                                 std::size_t size) = 0;
    // Whether a read that began at `origin` and took every byte up to `at`
    // has reached the end of the data, before the buffer reads on; if so,
    // the end is noted.
    virtual bool ends_at(std::int64_t origin, std::int64_t at) noexcept = 0;
    // A read that began at `origin` found no byte it may take at `at`.
    virtual void ended(std::int64_t origin, std::int64_t at) noexcept = 0;
    // The bytes' own source was interrupted while the buffer waited for
    // them (a signal handler raised; the data ends there): the owner raises
    // the handler's exception after the call.
    virtual void interrupted() noexcept = 0;

    // How many bytes from position `at` a position query there must see.
    virtual std::size_t wanted(std::int64_t at) const noexcept = 0;
    // A position query at `at`, with the `size` bytes from there that the
    // buffer holds (fewer than wanted() where the data ends): whether the
    // buffer serves zeros from here on.
    virtual bool queried(std::int64_t at, const char *bytes, std::size_t size) = 0;

    // For a seek around LASzip's own, which decodes on through every
    // failure: whether the buffer throws seek_stopped where the data would
    // end, fail or turn to zeros.
    virtual bool stops() const noexcept = 0;
    // A read that takes bytes beyond what the buffer holds (not a
    // repositioning's own refill): whether the buffer serves zeros in the
    // data's place instead (the hook notes that it did).
    virtual bool zeros_onward() noexcept = 0;
    // A position query at `at`, before its layer check: whether it is past
    // the fence, where LASzip starts a chunk where there is none; the buffer
    // then throws seek_stopped (the hook notes the crossing).
    virtual bool fenced(std::int64_t at) noexcept = 0;

protected:
    ~stream_hook() = default;
};
