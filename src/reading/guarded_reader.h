// A LASzip reader over a Python file object behind every guard: it owns the
// reader handle, the stream buffer and its hook (stream_guard), the
// structure checks' result and the view they give, where the intact records
// end, the seek state, and the reader opened afresh after a failure. What it
// reads is `point()` after each read_point(); LasUnZipper turns that into
// raw records in the caller's memory.
//
// Every call on the handle is checked as check_call checks (a failed stream
// outranks LASzip's verdict, since LASzip may report success on bytes it
// never got), and a failure leaves the reader broken until a seek.
#pragma once

#include "base/python.h"

#include "base/laszip_handle.h"
#include "reading/input_guards.h"
#include "reading/record_end.h"
#include "reading/stream_guard.h"
#include "streams/python_istreambuf.h"

#include <laszip/laszip_api.h>

#include <cstdint>
#include <istream>

// LASzip read a chunk table that the file's end cuts off, through `stream`,
// which it then leaves failed (`guard` saw the data end): `reader` is opened
// again from the start on the view of an interrupted compressor, which
// tables the chunks as it reads them. Returns the open's result; a file
// whose chunks cannot be found without their table is refused (laszip_error)
// with the reader closed.
laszip_I32 reopen_untabled(laszip_handle &reader, stream_guard &guard, input_chunks &chunks,
                           std::istream &stream);

// The checks a file object gets before LASzip opens a reader on it, read
// through `buffer` (whose hook `guard` is, and which `stream` reads): it
// must stand at 0, its structure is checked, and `guard` is set to check
// the layers and show the view the checks found. Returns what they found.
input_chunks check_file_object(stream_guard &guard, python_istreambuf &buffer,
                               std::istream &stream);
// What an open on `buffer` needs to free a part-filled VLR list when the
// file object fails during it.
open_progress file_object_progress(const input_chunks &chunks, const python_istreambuf &buffer);

class guarded_reader {
public:
    // Opens the reader on `file_object`, which must stand at 0; `latch` is
    // the owner's, which outlives the reader.
    guarded_reader(call_latch &latch, const py::object &file_object, laszip_U32 selection);
    ~guarded_reader();
    guarded_reader(const guarded_reader &) = delete;
    guarded_reader &operator=(const guarded_reader &) = delete;

    // The first reader's header record, which Python may hold and rewrite.
    laszip_header &header() noexcept { return *header_record_; }
    const laszip_header &header() const noexcept { return *header_record_; }
    // The point record the last read_point() filled.
    laszip_point *point() const noexcept { return point_record_; }
    // The points to read, and the next one's index.
    std::uint64_t count() const noexcept { return point_count_; }
    std::uint64_t position() const noexcept { return position_; }
    // Whether a call on the reader failed: its decoder state is then
    // unknown, and only a seek reads on.
    bool broken() const noexcept { return reader_broken_; }
    void break_off() noexcept { reader_broken_ = true; }

    // Before reading `records` from position(): raises where the records
    // are known to end before them (also after a seek to that end).
    void raise_if_beyond() const {
        if (beyond_)
            ends_.raise();
    }
    void check_ahead(std::uint64_t records) {
        if (position_ <= ends_.known() && records > ends_.known() - position_)
            ends_.raise();
        guard_.clear_ended();
    }
    // Reads the next point into point().
    void read_point() {
        // A layered last chunk's own count, once its beginning was seen.
        if (position_ >= ends_.known())
            ends_.raise();
        check_reader(laszip_read_point(active_->get()), position_);
        ++position_;
    }

    // LASzip's seek keeps 32 bits of the index.
    static constexpr std::uint64_t seek_limit = std::uint64_t{1} << 32;
    // Makes point `index` (0 up to count()) the next to read; it also
    // restarts the reader after a failure.
    void seek(std::int64_t index);
    void close();

    int traverse(visitproc visit, void *arg) const { return istreambuf_.traverse(visit, arg); }
    void clear_references() noexcept { istreambuf_.clear_references(); }

private:
    void open_reader(laszip_handle &reader);
    void read_table(laszip_handle &reader);
    void seek_to(std::uint64_t index);
    void reopen_reader();
    void check_reader(laszip_I32 result, std::uint64_t at) {
        if (result != 0 || guard_.attention())
            reader_noticed(result, at);
    }
    // A layered chunk's beginning, or a failure.
    void reader_noticed(laszip_I32 result, std::uint64_t at);
    // The same for opening, where no record has been read.
    void check_open(laszip_handle &reader, laszip_I32 result) {
        if (call_failed(result, &guard_)) {
            reader_broken_ = true;
            check_call(reader, result, &guard_, reading_header);
        }
    }
    [[noreturn]] void reader_failed(laszip_I32 result, const char *what, std::uint64_t at);

    // What the buffer shows LASzip and what it found; it outlives the buffer.
    stream_guard guard_;
    python_istreambuf istreambuf_;
    std::istream istream_;
    laszip_handle reader_;
    laszip_header *header_record_ = nullptr;
    laszip_point *point_record_ = nullptr;
    // After a failure the points come from a reader opened afresh on the same
    // file, while reader_ stays for its header record, which Python may hold.
    laszip_handle reopened_;
    laszip_handle *active_ = &reader_;
    laszip_U32 selection_;
    // The record length as opened: a reopened reader must read the same.
    laszip_U16 record_length_ = 0;

    // LASzip 3.5 neither guards reads past its last point nor seeks beyond
    // it (on variable-chunk files it then reads memory it does not own), so
    // the point count it uses and the next point's index are kept here.
    std::uint64_t point_count_ = 0;
    std::uint64_t position_ = 0;
    // Set when a call on the reader failed: its decoder state is then
    // unknown and reading on would deliver whatever it makes of it.
    bool reader_broken_ = false;
    // The file's chunks, for seeks that never decode past a failure.
    input_chunks chunks_;
    // Set once a seek found that LASzip's table of the chunks is shorter than
    // the file's (LASzip rebuilt a damaged one).
    bool table_incomplete_ = false;
    // Where the records end, once a read found that it is before the
    // header's count.
    record_end ends_;
    // Set by a seek to a record at or past that end, which moves nothing.
    bool beyond_ = false;
};
