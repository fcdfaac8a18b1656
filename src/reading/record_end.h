// Where the records of an imperfect file end, as far as a reader has found,
// and what it says when a read gets there: what happened, where, and which
// records are intact. Shared by the readers over a stream (LasUnZipper,
// LasZipDll), which find the end through their stream buffer (a read that
// found no more data, layer sizes that do not fit, a layered last chunk's
// own count) or through LASzip's failure.
#pragma once

#include "reading/input_guards.h"

#include <laszip/laszip_api.h>

#include <cstdint>
#include <string>

class stream_guard;

class record_end {
public:
    // For a reader opened on a file with these chunks, whose header states
    // `total` records.
    void reset(const input_chunks &chunks, std::uint64_t total) noexcept {
        chunks_ = &chunks;
        total_ = total;
        known_ = ~std::uint64_t{0};
        reason_.clear();
    }

    // The first record known not to be there (the most there is when none).
    std::uint64_t known() const noexcept { return known_; }

    // A layered chunk began at the read of record `index` with this point
    // count; fewer than a chunk holds makes it the last, whose records end
    // there. (LASzip reads the count but does not use it: it reads on to
    // the chunk size, decoding made-up points.)
    void chunk_begun(std::uint64_t index, std::uint32_t points, std::int64_t at);

    // A seek to record `target`: in uncompressed point data whose end the
    // view shows before it, the records end where the data does, as a read
    // on from before finds.
    void sought(std::uint64_t target);

    // The read of record `index` found the data's end for `reason` (the
    // place is added): records from there on are not in the file.
    [[noreturn]] void stop(std::uint64_t index, const std::string &reason);
    // The read of record `at` by `reader` failed (LASzip's `result`), or
    // `guard`, the stream's hook, found damage; a failure of the stream
    // itself is raised before. Raises where the records end and why.
    [[noreturn]] void read_failed(const stream_guard &guard, laszip_POINTER reader,
                                  laszip_I32 result, std::uint64_t at);
    // `guard` saw a layered chunk begin at the read of record `at`.
    void chunk_begun(stream_guard &guard, std::uint64_t at);

    // Raises what the known end is.
    [[noreturn]] void raise() const;
    // The read of record `index` failed for `reason` (the place is added)
    // on damaged data, after which other records may still be read.
    [[noreturn]] void fail(std::uint64_t index, const std::string &reason) const;

    // The reason of a failed read of record `index`, from what the stream
    // found: the end of the data at `ended_at` (-1: none; the view's end is
    // `view_end`), layer sizes that do not fit (`damage`, else empty), or
    // else LASzip's `text`.
    std::string why(std::uint64_t index, std::int64_t ended_at, const std::string &damage,
                    const std::string &text) const;

    // ", inside chunk k" for record `index`, or ", inside record n" where
    // there are no chunks; empty where the chunk is not known.
    std::string place(std::uint64_t index) const;
    std::string message(const std::string &reason, std::uint64_t index) const;

private:
    const input_chunks *chunks_ = nullptr;
    std::uint64_t total_ = 0;
    std::uint64_t known_ = ~std::uint64_t{0};
    std::string reason_;
};
