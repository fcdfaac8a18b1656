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

    // Whether the stream failed, found damage or saw a layered chunk
    // begin, so that a reader asks one flag after every point; settle()
    // clears it once the owner has dealt with all three.
    bool attention() const noexcept { return attention_ || failed(); }
    void settle() noexcept { attention_ = damaged() || chunk_begun_; }

    // The buffer's calls.
    void attach(hooked_buffer &buffer) noexcept override { buffer_ = &buffer; }
    serving serves() const noexcept override {
        return changed_ ? serving::nothing : damaged() ? serving::zeros : serving::data;
    }
    std::size_t refilled(std::int64_t origin, std::int64_t at, char *bytes,
                         std::size_t size) override;
    bool ends_at(std::int64_t origin, std::int64_t at) noexcept override;
    void ended(std::int64_t origin, std::int64_t at) noexcept override;
    std::size_t wanted(std::int64_t at) const noexcept override { return layers_.wanted(at); }
    bool queried(std::int64_t at, const char *bytes, std::size_t size) override;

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
    std::int64_t chunk_start_ = -1;
    std::uint32_t chunk_points_ = 0;
};
