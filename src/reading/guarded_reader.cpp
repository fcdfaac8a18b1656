#include "base/python.h"

#include "reading/guarded_reader.h"

#include "base/laszip_error.h"
#include "reading/chunk_seek.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace {

constexpr const char *seeking = "the file object failed while LASzip was seeking";

// LASzip read a chunk table that the file's end cuts off, through `stream`,
// which it then leaves failed (`guard` saw the data end): `reader` is opened
// again from the start on the view of an interrupted compressor, which
// tables the chunks as it reads them. Returns the open's result; a file
// whose chunks cannot be found without their table is refused (laszip_error)
// with the reader closed.
laszip_I32 reopen_untabled(laszip_handle &reader, stream_guard &guard, input_chunks &chunks,
                           std::istream &stream) {
    try {
        untable(chunks, guard.ended_at());
    } catch (...) {
        reader.close_reader();
        throw;
    }
    guard.show(chunks.view);
    guard.clear_ended();
    reader.close_reader();
    stream.clear();
    stream.seekg(0);
    laszip_BOOL is_compressed = 0;
    return reader.open_reader(stream, &is_compressed);
}

} // namespace

guarded_reader::guarded_reader(call_latch *latch, laszip_handle *borrowed,
                               std::unique_ptr<reader_source> source, laszip_U32 selection,
                               const reader_rules &rules)
    : rules_(rules), source_(std::move(source)), guard_(source_->guard()),
      istream_(source_->stream()), latch_(latch),
      reader_(borrowed != nullptr ? *borrowed : owned_.emplace(*latch)),
      selective_(borrowed == nullptr), selection_(selection) {}

guarded_reader::guarded_reader(call_latch &latch, std::unique_ptr<reader_source> source,
                               laszip_U32 selection, const reader_rules &rules)
    : guarded_reader(&latch, nullptr, std::move(source), selection, rules) {
    start();
}

guarded_reader::guarded_reader(laszip_handle &handle, std::unique_ptr<reader_source> source,
                               const reader_rules &rules)
    : guarded_reader(nullptr, &handle, std::move(source), 0, rules) {
    try {
        start();
    } catch (...) {
        // The handle must not keep a reader on a source about to go.
        if (reader_.reader_open())
            reader_.close_reader();
        throw;
    }
}

void guarded_reader::start() {
    chunks_ = source_->check();
    if (owned_)
        reader_.create("Failed to create the reader");
    open(reader_);
    header_record_ = reader_.header();
    record_length_ = header_record_->point_data_record_length;
    // LASzip's own count of the points to read; for LAS 1.4 counts that
    // disagree, the one the structure confirms, shown in both fields.
    point_count_ = points_to_read(*header_record_, chunks_);
    ends_.reset(chunks_, point_count_);
    show_count(*header_record_, chunks_);
}

guarded_reader::~guarded_reader() {
    // The handles' stream objects refer to the source's stream, so both go
    // before it (members are released after this body). A borrowed handle
    // is its owner's to close.
    reopened_.reset();
    owned_.reset();
}

void guarded_reader::open(laszip_handle &reader) {
    if (selective_)
        check_open(reader, laszip_decompress_selective(reader.get(), selection_));
    laszip_BOOL is_compressed = 0;
    // So that a failing source's part-filled VLR list is freed.
    const open_progress progress = source_->progress(chunks_);
    const laszip_I32 result = reader.open_reader(istream_, &is_compressed, &progress);
    raise_interruption(reader);
    check_open(reader, result);
    compressed_ = is_compressed != 0;
    point_record_ = reader.point();
    position_ = 0;
    reader_broken_ = false;
    seek_ = {};
    try {
        set_up(reader);
    } catch (const laszip_error &) {
        raise_interruption(reader);
        throw;
    }
    raise_interruption(reader);
}

void guarded_reader::raise_interruption(laszip_handle &reader) {
    if (!source_->interrupted())
        return;
    reader_broken_ = true;
    if (reader.reader_open())
        reader.close_reader();
    source_->throw_if_interrupted();
}

// When the chunk table's offset or its header is cut off, LASzip opens the
// reader anyway and its first laszip_read_point writes through a null
// pointer (also where a file object's changed bytes leave it no table); a
// seek to the first point reads the table and sets the decoder up, so that
// the read fails cleanly instead. And through a std::istream LASzip does
// not recover from a table that the file's end cuts off: its stream stays
// failed and no point can be read. There the reader is opened again on the
// view of an interrupted compressor, which tables the chunks as it reads
// them.
void guarded_reader::set_up(laszip_handle &reader) {
    if (!compressed_)
        return;
    guard_.clear_ended();
    laszip_I32 result = laszip_seek_point(reader.get(), 0);
    if (chunks_.table_at >= 0 && guard_.ended() && !call_failed(0, &guard_)) {
        const laszip_I32 reopened = reopen_untabled(reader, guard_, chunks_, istream_);
        source_->throw_if_failed(rules_.setting_up);
        check_open(reader, reopened);
        point_record_ = reader.point();
        result = laszip_seek_point(reader.get(), 0);
    }
    seek_.table_read = true;
    if (!call_failed(result, &guard_))
        return;
    // A first chunk that its layer sizes do not fit is raised by the first
    // read, with what is intact.
    if (rules_.damage_raised_by_read && guard_.damaged())
        return;
    // The open is undone: the reader must not present a header read from a
    // failed stream. Closing would overwrite the error text.
    std::optional<laszip_error> error;
    if (result != 0)
        error.emplace(reader.get());
    reader_broken_ = true;
    reader.close_reader();
    check_call(reader, 0, &guard_, reading_header);
    if (error)
        throw *error;
    throw laszip_error("LASzip could not set the reader up");
}

void guarded_reader::reader_noticed(laszip_I32 result, std::uint64_t at) {
    if (guard_.waits_interrupted()) {
        reader_broken_ = true;
        source_->throw_if_interrupted();
    }
    if (result != 0 || guard_.failed() || guard_.damaged())
        reader_failed(result, rules_.reading, at);
    if (guard_.chunk_begun())
        ends_.chunk_begun(guard_, at);
    guard_.settle();
    if (at >= ends_.known()) {
        reader_broken_ = true;
        ends_.raise();
    }
}

void guarded_reader::seek(std::int64_t index) {
    if (index < 0 || static_cast<std::uint64_t>(index) > point_count_)
        throw std::invalid_argument("index " + std::to_string(index) + " is outside 0.." +
                                    std::to_string(point_count_) + ", the file's points");
    if (static_cast<std::uint64_t>(index) >= seek_limit &&
        static_cast<std::uint64_t>(index) < point_count_)
        throw std::invalid_argument("index " + std::to_string(index) +
                                    " is beyond LASzip's seek, which keeps 32 bits of the index "
                                    "(points 0 to 4294967295)");
    const auto target = static_cast<std::uint64_t>(index);
    if (target < point_count_)
        ends_.sought(target);
    if (target > ends_.known())
        ends_.raise();
    // LASzip's seek beyond the tabled chunks decodes on from the last one.
    if (target >= chunks_.capacity && target < point_count_)
        throw laszip_error(("record " + std::to_string(target) +
                            " is not in the file: the chunk table's " +
                            std::to_string(chunks_.capacity / chunks_.points) + " chunks of " +
                            std::to_string(chunks_.points) + " points hold at most " +
                            std::to_string(chunks_.capacity) + " of the " +
                            std::to_string(point_count_) + " records the header states")
                               .c_str());
    if (reader_broken_)
        reopen_reader();
    guard_.clear_ended();
    // No point can be read at the end, and the library's own seek there
    // misreads variable-chunk tables; the next seek repositions absolutely.
    beyond_ = target >= ends_.known() && target < point_count_;
    if (target < point_count_ && !beyond_)
        seek_to(target);
    position_ = target;
}
void guarded_reader::seek_to(std::uint64_t index) {
    seek_outcome outcome;
    seek_.stopped = index;
    const auto seek_point_to = [&] {
        return seek_point(active_->get(), index, position_, chunks_, seek_, istream_, guard_,
                          outcome);
    };
    // A fresh reader, and the seek again.
    const auto afresh = [&] {
        reader_broken_ = true;
        reopen_reader();
        return seek_point_to();
    };
    laszip_I32 result = seek_point_to();
    if (outcome.untabled) {
        // LASzip decoded zeros on past the chunks its rebuilt table holds:
        // a fresh reader reads on to the target itself from now on.
        table_incomplete_ = true;
        result = afresh();
    }
    if (outcome.beyond && position_ != 0) {
        // A reader that has read on to where the chunks end asks its position
        // there again as it seeks back, as one that decodes past the last
        // chunk does: a fresh reader tells the two apart.
        result = afresh();
    }
    if (outcome.beyond) {
        reader_broken_ = true;
        throw laszip_error(("seek: point " + std::to_string(index) +
                            " lies beyond the file's last chunk; the header's count of " +
                            std::to_string(point_count_) +
                            " points is more than the chunk table's chunks hold")
                               .c_str());
    }
    if (result != 0 || guard_.failed() || guard_.damaged())
        reader_failed(result, seeking, seek_.stopped);
    // The chunk begun is the target's (a seek never reads past it).
    if (guard_.chunk_begun())
        ends_.chunk_begun(guard_, index);
    guard_.settle();
}

void guarded_reader::reopen_reader() {
    // After a failed read LASzip's decoder is in an unknown state, and its
    // seek does not always restart it: forward within the chunk it decodes on
    // from the broken state, and after a failure in the first point (while
    // the chunk table was read) it seeks to -1 or divides by zero. A reader
    // opened afresh from the start of the file is the only clean state. (On
    // the same handle it would leak the VLRs read before, and cleaning that
    // handle would wipe the header record Python sees.) The failure was
    // raised by the call it happened in, so the source is asked afresh.
    if (latch_ == nullptr)
        throw std::logic_error("a borrowed reader is not opened afresh");
    if (active_->reader_open())
        active_->check(active_->close_reader());
    if (!reopened_)
        reopened_.emplace(*latch_);
    active_ = &*reopened_;
    reopened_->create("Failed to create the reader");
    source_->restart();
    source_->throw_if_failed(seeking);
    chunks_ = source_->check();
    if (table_incomplete_)
        chunks_.table = false;
    guard_.show(chunks_.view);
    open(*reopened_);
    const laszip_header *header = reopened_->header();
    const std::uint64_t count = points_to_read(*header, chunks_);
    if (header->point_data_record_length != record_length_ || count != point_count_) {
        reader_broken_ = true;
        throw std::invalid_argument("the file object no longer holds the file it held when "
                                    "the LasUnZipper was made");
    }
}

void guarded_reader::reader_failed(laszip_I32 result, const char *what, std::uint64_t at) {
    reader_broken_ = true;
    source_->throw_if_failed(what);
    ends_.read_failed(guard_, active_->get(), result, at);
}

void guarded_reader::close() {
    const laszip_I32 result = active_->close_reader();
    // A failure that a read raised is not raised again.
    if (reader_broken_ || rules_.closing == nullptr)
        active_->check(result);
    else
        check_call(*active_, result, &guard_, rules_.closing);
}
