// The reader's side of its stream buffer (streams/stream_hook.h): what
// LASzip is shown of the file (the view, the bytes the structure checks
// judged), where the data ended, the layer check at every chunk start and
// the damage found, for whichever buffer the reader reads through. Its
// owner asks it, not the buffer, after every library call: it stands for
// the stream in call_failed and check_call (base/laszip_handle.h).
#pragma once

#include "base/python.h"

#include "base/layer_check.h"
#include "streams/python_streambuf_base.h"
#include "streams/stream_hook.h"
#include "streams/stream_view.h"

#include <cstddef>
#include <cstdint>
#include <string>

class stream_guard final : public stream_hook {
public:
    stream_guard() = default;
    stream_guard(const stream_guard &) = delete;
    stream_guard &operator=(const stream_guard &) = delete;
    ~stream_guard() = default;

    // A file object's buffer, whose failures the guard reports as its own.
    void watch(python_streambuf_base &source) noexcept { source_ = &source; }
    bool failed() const noexcept { return source_ != nullptr && source_->failed(); }
    void throw_if_failed(const char *what) {
        if (source_ != nullptr)
            source_->throw_if_failed(what);
    }

    // Every position query the library makes where a layered chunk starts
    // checks the chunk's layer sizes first (`guard` from the structure
    // checks). Sizes that do not fit the data are kept as damage() and
    // every byte from there on is a zero, which LASzip decodes without
    // allocating or failing; the owner raises the damage after the call.
    // Judged bytes that the file serves changed are damage too.
    void guard_layers(const layer_guard &guard) noexcept { layers_ = layer_checker(guard); }
    bool damaged() const noexcept { return !damage_.empty(); }
    const std::string &damage() const noexcept { return damage_; }
    void clear_damage() noexcept {
        damage_.clear();
        changed_ = false;
    }

    // What LASzip is shown of an imperfect file from now on; the bytes the
    // buffer holds are served afresh.
    void show(const stream_view &view);

    // Whether a read found the end of the data, the file's or the view's,
    // since clear_ended(), and where the data ended.
    bool ended() const noexcept { return ended_at_ >= 0; }
    std::int64_t ended_at() const noexcept { return ended_at_; }
    void clear_ended() noexcept { ended_at_ = -1; }

    // Set when a position query found a layered chunk starting (the layer
    // checks are active): where, and the point count its first bytes give.
    bool chunk_begun() const noexcept { return chunk_begun_; }
    std::int64_t chunk_start() const noexcept { return chunk_start_; }
    std::uint32_t chunk_points() const noexcept { return chunk_points_; }
    void clear_chunk_begun() noexcept { chunk_begun_ = false; }

    // Whether a wait for the bytes was interrupted (a named pipe's, by a
    // signal handler that raised).
    bool waits_interrupted() const noexcept { return interrupted_; }

    // Whether the stream failed, found damage, was interrupted or saw a
    // layered chunk begin, so that a reader asks one flag after every point;
    // settle() clears it once the owner has dealt with them.
    bool attention() const noexcept { return attention_ || failed(); }
    void settle() noexcept { attention_ = damaged() || chunk_begun_ || interrupted_; }

    // The seek around LASzip's own (reading/chunk_seek), for whichever
    // buffer the reader reads through.
    //
    // For a seek that must not decode: from arm_no_decoding() on, every byte
    // the library takes beyond what the last repositioning loaded is a zero
    // (never a failure, after which LASzip's seek decodes on with a broken
    // decoder and divides by zero), and disarm_no_decoding() tells whether
    // the library took any byte at all.
    void arm_no_decoding() noexcept {
        zero_fill_ = true;
        zero_filled_ = false;
        if (buffer_ != nullptr)
            buffer_->mark();
    }
    bool disarm_no_decoding() noexcept {
        zero_fill_ = false;
        return zero_filled_ || (buffer_ != nullptr && buffer_->taken());
    }
    // For LASzip's own seek in a file of variable-size chunks, which decodes
    // on towards the target through every failure: from fence_chunks(end)
    // on, a position query at or past `end`, where the last chunk ends, is
    // LASzip starting a chunk where there is none, and the buffer throws
    // seek_stopped. unfence() tells whether the fence was crossed.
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
    // fail or turn to zeros, the buffer throws seek_stopped out of the call
    // instead, as at the fence; failed(), damaged() and
    // disarm_no_decoding() say why.
    void stop_seek(bool on) noexcept { stop_ = on; }

    // The buffer's calls.
    void attach(hooked_buffer &buffer) noexcept override { buffer_ = &buffer; }
    serving serves() const noexcept override {
        return changed_ ? serving::nothing : damaged() ? serving::zeros : serving::data;
    }
    std::size_t refilled(std::int64_t origin, std::int64_t at, char *bytes,
                         std::size_t size) override;
    bool ends_at(std::int64_t origin, std::int64_t at) noexcept override;
    void ended(std::int64_t origin, std::int64_t at) noexcept override;
    void interrupted() noexcept override {
        interrupted_ = true;
        attention_ = true;
    }
    std::size_t wanted(std::int64_t at) const noexcept override { return layers_.wanted(at); }
    bool queried(std::int64_t at, const char *bytes, std::size_t size) override;
    bool stops() const noexcept override { return stop_; }
    bool zeros_onward() noexcept override {
        if (!zero_fill_)
            return false;
        zero_filled_ = true;
        return true;
    }
    bool fenced(std::int64_t at) noexcept override {
        if (fence_ < 0 || at < fence_)
            return false;
        fence_crossed_ = true;
        return true;
    }

private:
    python_streambuf_base *source_ = nullptr;
    hooked_buffer *buffer_ = nullptr;
    stream_view view_;
    layer_checker layers_;
    std::string damage_;
    // Set with damage_ where the file served changed judged bytes.
    bool changed_ = false;
    std::int64_t ended_at_ = -1;
    bool chunk_begun_ = false;
    bool attention_ = false;
    bool interrupted_ = false;
    std::int64_t chunk_start_ = -1;
    std::uint32_t chunk_points_ = 0;
    // The seek's state.
    bool zero_fill_ = false;
    bool zero_filled_ = false;
    std::int64_t fence_ = -1;
    bool fence_crossed_ = false;
    bool stop_ = false;
};
