#include "base/python.h"

#include "reading/guarded_reader.h"

#include "base/laszip_error.h"
#include "reading/chunk_seek.h"

#include <stdexcept>
#include <string>

namespace {

constexpr const char *reading_points = "the file object failed while LASzip was reading points";
constexpr const char *seeking = "the file object failed while LASzip was seeking";

} // namespace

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

input_chunks check_file_object(stream_guard &guard, python_istreambuf &buffer,
                               std::istream &stream) {
    check_start_position(buffer);
    input_chunks chunks = check_input_structure(stream, buffer);
    guard.guard_layers(chunks.layers);
    guard.show(chunks.view);
    return chunks;
}

open_progress file_object_progress(const input_chunks &chunks, const python_istreambuf &buffer) {
    const python_istreambuf *source = &buffer;
    return {chunks.vlrs, [source] { return source->failure_position(); }};
}

guarded_reader::guarded_reader(call_latch &latch, const py::object &file_object,
                               laszip_U32 selection)
    : istreambuf_(file_object, guard_), istream_(&istreambuf_), reader_(latch), reopened_(latch),
      selection_(selection) {
    guard_.watch(istreambuf_);
    chunks_ = check_file_object(guard_, istreambuf_, istream_);
    reader_.create("Failed to create the reader");
    open_reader(reader_);
    header_record_ = reader_.header();
    record_length_ = header_record_->point_data_record_length;
    point_count_ = points_to_read(*header_record_, chunks_);
    ends_.reset(chunks_, point_count_);
    show_count(*header_record_, chunks_);
}

guarded_reader::~guarded_reader() {
    // The handles' stream objects refer to istream_, so both go before the
    // stream (members are released after this body).
    reopened_.reset();
    reader_.reset();
}

void guarded_reader::open_reader(laszip_handle &reader) {
    check_open(reader, laszip_decompress_selective(reader.get(), selection_));
    laszip_BOOL is_compressed = 0;
    // So that a failing file object's part-filled VLR list is freed.
    const open_progress progress = file_object_progress(chunks_, istreambuf_);
    check_open(reader, reader.open_reader(istream_, &is_compressed, &progress));
    point_record_ = reader.point();
    position_ = 0;
    reader_broken_ = false;
    read_table(reader);
}

// LASzip reads the chunk table at the first read or seek, and through a
// std::istream does not recover from a table that the file's end cuts off:
// its stream stays failed and no point can be read. So the table is read
// here, and where the file ended inside it the reader is opened again on
// the view of an interrupted compressor, which tables the chunks as it
// reads them.
void guarded_reader::read_table(laszip_handle &reader) {
    // Also where no table was found: a table pointer that LASzip then reads
    // otherwise (a file object whose bytes changed) leaves it no table, and
    // its first laszip_read_point writes through a null pointer, where the
    // seek fails cleanly.
    if (!chunks_.decoded)
        return;
    guard_.clear_ended();
    const laszip_I32 result = laszip_seek_point(reader.get(), 0);
    if (chunks_.table_at >= 0 && guard_.ended() && !guard_.failed() && !guard_.damaged()) {
        const laszip_I32 reopened = reopen_untabled(reader, guard_, chunks_, istream_);
        istreambuf_.throw_if_failed(seeking);
        check_open(reader, reopened);
        point_record_ = reader.point();
        return;
    }
    chunks_.table_read = true;
    // A first chunk that its layer sizes do not fit is raised by the first
    // read, with what is intact.
    if (!guard_.damaged())
        check_open(reader, result);
}

void guarded_reader::reader_noticed(laszip_I32 result, std::uint64_t at) {
    if (result != 0 || guard_.failed() || guard_.damaged())
        reader_failed(result, reading_points, at);
    if (guard_.chunk_begun())
        ends_.chunk_begun(guard_, at);
    guard_.settle();
    if (at >= ends_.known())
        ends_.raise();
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
    chunks_.stopped = index;
    laszip_I32 result =
        seek_point(active_->get(), index, position_, chunks_, istream_, guard_, outcome);
    if (outcome.untabled) {
        // LASzip decoded zeros on past the chunks its rebuilt table holds:
        // a fresh reader reads on to the target itself from now on.
        table_incomplete_ = true;
        reader_broken_ = true;
        reopen_reader();
        result = seek_point(active_->get(), index, position_, chunks_, istream_, guard_, outcome);
    }
    if (outcome.beyond && position_ != 0) {
        // A reader that has read on to where the chunks end asks its position
        // there again as it seeks back, as one that decodes past the last
        // chunk does: a fresh reader tells the two apart.
        reader_broken_ = true;
        reopen_reader();
        result = seek_point(active_->get(), index, position_, chunks_, istream_, guard_, outcome);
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
        reader_failed(result, seeking, chunks_.stopped);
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
    // raised by the call it happened in, so the file object is asked afresh.
    if (active_->reader_open())
        active_->check(active_->close_reader());
    active_ = &reopened_;
    reopened_.create("Failed to create the reader");
    istreambuf_.clear_failure();
    guard_.clear_damage();
    guard_.guard_layers({});
    // The checks must see the file's own bytes: through the last view they
    // would read the table pointer it shows, take the file for an
    // interrupted compressor's, and show LASzip the real pointer.
    guard_.show({});
    istream_.clear();
    istream_.seekg(0);
    istreambuf_.throw_if_failed(seeking);
    chunks_ = check_input_structure(istream_, istreambuf_);
    guard_.guard_layers(chunks_.layers);
    if (table_incomplete_)
        chunks_.table = false;
    guard_.show(chunks_.view);
    open_reader(reopened_);
    const laszip_header *header = reopened_.header();
    const std::uint64_t count = points_to_read(*header, chunks_);
    if (header->point_data_record_length != record_length_ || count != point_count_) {
        reader_broken_ = true;
        throw std::invalid_argument("the file object no longer holds the file it held when "
                                    "the LasUnZipper was made");
    }
}

void guarded_reader::reader_failed(laszip_I32 result, const char *what, std::uint64_t at) {
    reader_broken_ = true;
    istreambuf_.throw_if_failed(what);
    ends_.read_failed(guard_, active_->get(), result, at);
}

void guarded_reader::close() { active_->check(active_->close_reader()); }
