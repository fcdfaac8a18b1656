// A std::streambuf over a regular file, through which LASzip reads a file
// opened by name, so that it is shown the file as the structure checks see
// it (stream_view.h): an interrupted compressor's table pointer where the
// real table is missing, cut or out of range, and an end where the point
// data ends. Through its own FILE LASzip would decode the chunk table and
// the EVLRs as points for a raised count.
//
// Like python_istreambuf it has its hook check, at every position query
// where a layered chunk starts, the chunk's layer sizes against the data:
// after sizes that do not fit, every byte read is a zero and every
// repositioning fails, so that LASzip neither allocates nor overruns by
// them, and the owner raises the damage after the call.
//
// The bytes come from the file by pread, or, for a file that can be read
// only once (a named pipe, a device), from the replay_filebuf that keeps
// them, so that both kinds are shown the same view and checked alike.
//
// Buffering: 64 KiB read at the position; a position query is served from
// the buffer, every other repositioning reads afresh.
//
// The one exception thrown on purpose is seek_stopped, where the hook stops
// a seek (stream_hook.h).
#pragma once

#include "streams/input_filebuf.h"
#include "streams/replay_filebuf.h"
#include "streams/stream_hook.h"

#include <cstddef>
#include <cstdint>
#include <ios>
#include <string>

class view_filebuf : public input_filebuf, public hooked_buffer {
public:
    // Opens the file; failure throws laszip_error with LASzip's text. What
    // the reader is shown, the data's end and the layer checks are `hook`'s,
    // which outlives the buffer.
    view_filebuf(const std::string &file_name, stream_hook &hook);
    // Over the bytes `source` keeps and reads on, which must outlive it.
    view_filebuf(replay_filebuf &source, stream_hook &hook);

    // The bytes in hand read again and served as the hook shows them now.
    void reshow() override;
    void mark() noexcept override { mark_ = gptr(); }
    bool taken() const noexcept override { return gptr() != mark_; }

protected:
    int_type underflow() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode mode) override;

private:
    // Reads the buffer at `at`; false at the end of the data or on an error.
    bool fill(std::int64_t at);
    // Up to `size` bytes at `at` from the file or the source; -1 on an error.
    std::int64_t read_bytes(std::int64_t at, char *bytes, std::size_t size);
    // The data's size; -1 when it cannot be told.
    std::int64_t data_size();
    void serve_zeros();
    std::int64_t logical() const noexcept { return chunk_at_ + (gptr() - eback()); }

    replay_filebuf *source_ = nullptr;
    stream_hook &hook_;
    std::string buffer_;
    std::string zeros_;
    std::string peeked_;
    std::int64_t chunk_at_ = 0;
    std::int64_t origin_ = 0;
    // Where the get area stood at the last repositioning, position query or
    // mark().
    const char *mark_ = nullptr;
};
