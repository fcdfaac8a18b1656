/*
 * Answers the buffer's calls as bytes are loaded and positions queried, and keeps what was learned
 * (damage, the data's end, a chunk's start) for the owner to ask about. Damage and chunk starts
 * also raise attention_, the one flag a reader checks.
 */
#include "base/python.h"

#include "reading/stream_guard.h"

void stream_guard::show(const stream_view &view) {
    view_ = view;
    if (buffer_ != nullptr)
        buffer_->reshow();
}

std::size_t stream_guard::refilled(std::int64_t origin, std::int64_t at, char *bytes,
                                   std::size_t size) {
    // Runs before view_.show(), so that the file's own bytes are compared; damage already found is
    // not replaced.
    if (const std::int64_t changed = view_.keep_judged(at, bytes, size);
        changed >= 0 && !damaged()) {
        damage_ = judged_bytes_changed(changed);
        changed_ = true;
        attention_ = true;
    }
    view_.show(at, bytes, size);
    return view_.visible(origin, at, size);
}

bool stream_guard::ends_at(std::int64_t origin, std::int64_t at) noexcept {
    if (!view_.ends(origin, at))
        return false;
    ended_at_ = view_.end;
    return true;
}

void stream_guard::ended(std::int64_t origin, std::int64_t at) noexcept {
    // Where the view does not end the data here, the position reached is the end.
    ended_at_ = view_.ends(origin, at) ? view_.end : at;
}

bool stream_guard::queried(std::int64_t at, const char *bytes, std::size_t size) {
    damage_ = layers_.check(at, bytes, size);
    if (damaged()) {
        attention_ = true;
        return true;
    }
    if (layers_.begun()) {
        attention_ = true;
        chunk_begun_ = true;
        chunk_start_ = at;
        chunk_points_ = layers_.points();
    }
    return false;
}
