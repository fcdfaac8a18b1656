// A LASzip reader behind every guard, on a reader_source (a file object, a
// file by name, a named pipe or device): it holds the reader handle (its
// own, or one it borrows), the source and its hook (stream_guard), the
// structure checks' result and the view they give, where the intact
// records end, the seek state, and the reader opened afresh after a
// failure. What it reads is `point()` after each read_point(): LasUnZipper
// turns that into raw records in the caller's memory, LasZipDll shows it as
// its live point record.
//
// One open (checks, open, the decoder set up by a seek to the first point,
// or the reader opened again where the file's end cuts the chunk table off,
// the count to read, where the records end), one read_point with one
// failure rule (every call on the handle is checked as check_call checks: a
// failed stream outranks LASzip's verdict, since LASzip may report success
// on bytes it never got, and a failure leaves the reader broken), one close.
// What differs between the two APIs is in reader_rules.
#pragma once

#include "base/python.h"

#include "base/laszip_handle.h"
#include "reading/chunk_seek.h"
#include "reading/input_guards.h"
#include "reading/reader_source.h"
#include "reading/record_end.h"
#include "reading/stream_guard.h"

#include <laszip/laszip_api.h>

#include <cstdint>
#include <istream>
#include <memory>
#include <optional>

// What the APIs reading through a guarded reader say and decide alike but
// differently.
struct reader_rules {
    // A file object's failure while LASzip read a point, while the reader
    // was opened again on an interrupted compressor's view, and while it
    // closed (null: the close's result only).
    const char *reading;
    const char *setting_up;
    const char *closing;
    // Whether damage that the seek setting the reader up finds is raised by
    // the first read, with the records intact before it, or fails the open.
    bool damage_raised_by_read;
};

class guarded_reader {
public:
    // Opens a reader of its own on `source`; `latch` is the owner's, which
    // outlives the reader.
    guarded_reader(call_latch &latch, std::unique_ptr<reader_source> source, laszip_U32 selection,
                   const reader_rules &rules);
    // Opens the reader of `handle`, which it borrows: the owner's, which
    // outlives it, shares the handle with a writer and shows its header and
    // point records to Python live. A failed open leaves the handle's reader
    // closed; once open, the owner closes it (close(), or resetting the
    // handle) before this goes.
    guarded_reader(laszip_handle &handle, std::unique_ptr<reader_source> source,
                   const reader_rules &rules);
    ~guarded_reader();
    guarded_reader(const guarded_reader &) = delete;
    guarded_reader &operator=(const guarded_reader &) = delete;

    // Whether LASzip reads the points as compressed.
    bool compressed() const noexcept { return compressed_; }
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
    // restarts the reader after a failure (a reader of its own only).
    void seek(std::int64_t index);
    // Closes the reader; one that stays open (LASzip keeps a reader whose
    // close failed) is the handle's still.
    void close();

    int traverse(visitproc visit, void *arg) const { return source_->traverse(visit, arg); }
    void clear_references() noexcept { source_->clear_references(); }
    // Whether the source holds descriptors, which go with a closed reader.
    bool holds_descriptors() const noexcept { return source_->holds_descriptors(); }

private:
    // A reader of its own (`latch`) or `borrowed`, not yet open.
    guarded_reader(call_latch *latch, laszip_handle *borrowed,
                   std::unique_ptr<reader_source> source, laszip_U32 selection,
                   const reader_rules &rules);
    // The checks, the open, the count and where the records end.
    void start();
    void open(laszip_handle &reader);
    void set_up(laszip_handle &reader);
    // A signal handler that raised while the source waited ends the call
    // with its exception, and nothing stays open.
    void raise_interruption(laszip_handle &reader);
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

    reader_rules rules_;
    // What the reader reads, and what it is shown and found; it outlives
    // the handles.
    std::unique_ptr<reader_source> source_;
    stream_guard &guard_;
    std::istream &istream_;
    // Set for a reader of its own, which can be opened afresh.
    call_latch *latch_ = nullptr;
    std::optional<laszip_handle> owned_;
    laszip_handle &reader_;
    laszip_header *header_record_ = nullptr;
    laszip_point *point_record_ = nullptr;
    // After a failure the points come from a reader opened afresh on the same
    // file, while reader_ stays for its header record, which Python may hold.
    std::optional<laszip_handle> reopened_;
    laszip_handle *active_ = &reader_;
    // What a reader of its own decodes; a borrowed one decodes as its
    // handle was set to.
    bool selective_ = false;
    laszip_U32 selection_ = 0;
    bool compressed_ = false;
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
    // The file's chunks, for seeks that never decode past a failure, and
    // what the seeks found of them.
    input_chunks chunks_;
    seek_state seek_;
    // Set once a seek found that LASzip's table of the chunks is shorter than
    // the file's (LASzip rebuilt a damaged one).
    bool table_incomplete_ = false;
    // Where the records end, once a read found that it is before the
    // header's count.
    record_end ends_;
    // Set by a seek to a record at or past that end, which moves nothing.
    bool beyond_ = false;
};
