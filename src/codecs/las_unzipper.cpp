#include "base/python.h"

#include "codecs/register.h"

#include "base/bound_object.h"
#include "base/laszip_error.h"
#include "base/laszip_handle.h"
#include "base/signal_poll.h"
#include "codecs/byte_view.h"
#include "reading/chunk_seek.h"
#include "reading/input_guards.h"
#include "reading/record_end.h"
#include "reading/stream_guard.h"
#include "streams/memory_streambuf.h"
#include "streams/python_istreambuf.h"

#include <laszip/laszip_api.h>

#include <algorithm>
#include <cstdint>
#include <istream>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>

namespace {

// One batch never holds more than this many bytes: std::istream::read and
// the library's own counters are bounded by it.
constexpr std::uint64_t batch_bytes = 0x7FFFFFFF;

constexpr const char *reading_points = "the file object failed while LASzip was reading points";
constexpr const char *seeking = "the file object failed while LASzip was seeking";

class las_unzipper {
public:
    explicit las_unzipper(const py::object &file_object)
        : las_unzipper(file_object, laszip_DECOMPRESS_SELECTIVE_ALL) {}
    las_unzipper(const py::object &file_object, laszip_U32 selection);
    ~las_unzipper();
    las_unzipper(const las_unzipper &) = delete;
    las_unzipper &operator=(const las_unzipper &) = delete;

    laszip_header &header() noexcept { return *header_record_; }
    void decompress_into(const py::buffer &buffer);
    // LASzip's seek keeps 32 bits of the index.
    static constexpr std::uint64_t seek_limit = std::uint64_t{1} << 32;
    void seek(std::int64_t index);
    void close();
    // A with-block closes the object at its end. Leaving it by an exception,
    // a failing close is not raised over that exception: nothing is lost by
    // closing a reader.
    void exit(bool clean);
    std::string repr() const;

    int traverse(visitproc visit, void *arg) const { return istreambuf_.traverse(visit, arg); }
    void clear_references() noexcept { istreambuf_.clear_references(); }

private:
    void open_reader(laszip_handle &reader);
    void read_table(laszip_handle &reader);
    void seek_to(std::uint64_t index);
    void reopen_reader();
    // After every call on the reader: a failed stream outranks the library's
    // verdict, since the library may report success on bytes it never got.
    // `at` is the record the call was reading.
    void check_reader(laszip_I32 result, const char *what, std::uint64_t at) {
        if (result != 0 || guard_.attention())
            reader_noticed(result, what, at);
    }
    // A layered chunk's beginning, or a failure.
    void reader_noticed(laszip_I32 result, const char *what, std::uint64_t at) {
        if (result != 0 || guard_.failed() || guard_.damaged())
            reader_failed(result, what, at);
        if (guard_.chunk_begun())
            ends_.chunk_begun(guard_, at);
        guard_.settle();
        if (at >= ends_.known())
            ends_.raise();
    }
    // The same for opening, where no record has been read.
    void check_open(laszip_handle &reader, laszip_I32 result) {
        if (call_failed(result, &guard_)) {
            reader_broken_ = true;
            check_call(reader, result, &guard_, reading_header);
        }
    }
    [[noreturn]] void reader_failed(laszip_I32 result, const char *what, std::uint64_t at);
    void convert_batch(unsigned char *destination, std::uint64_t records, laszip_U16 length,
                       signal_poll &signals);

    call_latch latch_;
    // What the buffer shows LASzip and what it found; it outlives the buffer.
    stream_guard guard_;
    python_istreambuf istreambuf_;
    std::istream istream_;
    // The raw writer's stream: its put area is the destination of the
    // current batch, and empty between calls.
    memory_ostreambuf staging_buffer_;
    std::ostream staging_;
    bool closed_ = false;
    laszip_handle reader_{latch_};
    laszip_handle writer_{latch_};
    laszip_header *header_record_ = nullptr;
    laszip_point *point_record_ = nullptr;

    // After a failure the points come from a reader opened afresh on the same
    // file, while reader_ stays for its header record, which Python may hold.
    laszip_handle reopened_{latch_};
    laszip_handle *active_ = &reader_;

    laszip_U32 selection_;
    // The writer was given the header as it was at opening, so it serialises
    // records of this length whatever is later written into header_record_.
    laszip_U16 record_length_ = 0;
    // The point format as opened, for repr (Python may rewrite the header).
    laszip_U8 record_format_ = 0;
    // LASzip 3.5 neither guards reads past its last point nor seeks beyond
    // it (on variable-chunk files it then reads memory it does not own), so
    // the point count it uses and the next point's index are kept here.
    std::uint64_t point_count_ = 0;
    std::uint64_t position_ = 0;
    // Set when a call on the reader failed: its decoder state is then
    // unknown and reading on would deliver whatever it makes of it.
    bool reader_broken_ = false;
    // Set when a signal handler raised between two points: the reader is
    // sound and stands after the last record delivered, but the caller does
    // not know where that is, so the next read waits for a seek.
    bool interrupted_ = false;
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

las_unzipper::las_unzipper(const py::object &file_object, laszip_U32 selection)
    : istreambuf_(file_object, guard_), istream_(&istreambuf_), staging_(&staging_buffer_),
      selection_(selection) {
    guard_.watch(istreambuf_);
    check_start_position(istreambuf_);
    chunks_ = check_input_structure(istream_, istreambuf_);
    guard_.guard_layers(chunks_.layers);
    guard_.show(chunks_.view);
    reader_.create("Failed to create the reader");
    open_reader(reader_);
    header_record_ = reader_.header();
    record_length_ = header_record_->point_data_record_length;
    record_format_ = header_record_->point_data_format;
    point_count_ = points_to_read(*header_record_, chunks_);
    ends_.reset(chunks_, point_count_);
    show_count(*header_record_, chunks_);

    // The raw writer writes no header and reads none of the VLRs, whose
    // copy in laszip_set_header overruns on an Extra Bytes VLR shorter than
    // one descriptor (which LASzip's reader reads without complaint).
    laszip_header staged = *header_record_;
    staged.number_of_variable_length_records = 0;
    staged.vlrs = nullptr;
    writer_.create("Failed to create the reader");
    writer_.set_header(staged, "LasUnZipper");
    writer_.check(writer_.open_writer(staging_, false, true));
}

void las_unzipper::open_reader(laszip_handle &reader) {
    check_open(reader, laszip_decompress_selective(reader.get(), selection_));
    laszip_BOOL is_compressed = 0;
    // So that a failing file object's part-filled VLR list is freed.
    const open_progress progress{chunks_.vlrs, [this] { return istreambuf_.failure_position(); }};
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
void las_unzipper::read_table(laszip_handle &reader) {
    // Also where no table was found: a table pointer that LASzip then reads
    // otherwise (a file object whose bytes changed) leaves it no table, and
    // its first laszip_read_point writes through a null pointer, where the
    // seek fails cleanly.
    if (!chunks_.decoded)
        return;
    guard_.clear_ended();
    const laszip_I32 result = laszip_seek_point(reader.get(), 0);
    if (chunks_.table_at >= 0 && guard_.ended() && !guard_.failed() && !guard_.damaged()) {
        untable(chunks_, guard_.ended_at());
        guard_.show(chunks_.view);
        guard_.clear_ended();
        reader.check(reader.close_reader());
        istream_.clear();
        istream_.seekg(0);
        istreambuf_.throw_if_failed(seeking);
        laszip_BOOL is_compressed = 0;
        check_open(reader, reader.open_reader(istream_, &is_compressed));
        point_record_ = reader.point();
        return;
    }
    chunks_.table_read = true;
    // A first chunk that its layer sizes do not fit is raised by the first
    // read, with what is intact.
    if (!guard_.damaged())
        check_open(reader, result);
}

las_unzipper::~las_unzipper() {
    // The handles' stream objects refer to istream_ and staging_, so both
    // handles go before the streams (members are released after this body).
    reopened_.reset();
    reader_.reset();
    writer_.reset();
}

void las_unzipper::convert_batch(unsigned char *destination, std::uint64_t records,
                                 laszip_U16 length, signal_poll &signals) {
    const destination_scope lent(staging_buffer_, staging_, destination, records * length);
    laszip_POINTER reader = active_->get();
    laszip_POINTER writer = writer_.get();
    for (std::uint64_t i = 0; i < records; ++i) {
        // Between two points, so every record before stands whole.
        if (signals.raised()) {
            interrupted_ = true;
            throw py::error_already_set();
        }
        // A layered last chunk's own count, once its beginning was seen.
        if (position_ >= ends_.known())
            ends_.raise();
        check_reader(laszip_read_point(reader), reading_points, position_);
        ++position_;
        writer_.check(laszip_set_point(writer, point_record_));
        const laszip_I32 written = laszip_write_point(writer);
        if (written != 0) {
            if (staging_buffer_.out_of_memory())
                throw std::bad_alloc();
            writer_.check(written);
        }
    }
    // The writer serialises records of the length it was opened with, which
    // is `length`; anything else would misplace every record.
    if (!staging_buffer_.full())
        throw laszip_error("LASzip's raw writer did not fill the destination with whole records");
}

void las_unzipper::decompress_into(const py::buffer &buffer) {
    const auto scope = latch_.enter("LasUnZipper.decompress_into");
    const laszip_U16 length = header_record_->point_data_record_length;
    if (length == 0)
        return;
    const byte_view view(buffer, true);
    const std::uint64_t records = view.size() / length;
    if (records == 0)
        return;
    if (closed_)
        throw std::invalid_argument("decompress_into on a closed LasUnZipper");
    // (A seek to where the records end left the reader where it stood.)
    if (beyond_)
        ends_.raise();
    if (reader_broken_)
        throw std::invalid_argument("an earlier call failed while reading; seek to a point "
                                    "index before decompressing again");
    if (interrupted_)
        throw std::invalid_argument("an earlier call was interrupted; seek to a point index "
                                    "before decompressing again");
    if (length != record_length_)
        throw std::invalid_argument("point_data_record_length was changed from " +
                                    std::to_string(record_length_) + " to " +
                                    std::to_string(length) + " after opening; the records are " +
                                    std::to_string(record_length_) + " bytes long");
    const std::uint64_t remaining = point_count_ - position_;
    if (records > remaining)
        throw std::invalid_argument("Buffer holds " + std::to_string(records) +
                                    " records but only " + std::to_string(remaining) +
                                    " points remain after point " + std::to_string(position_));
    // Known not to be there: refused before a point is read.
    if (position_ <= ends_.known() && records > ends_.known() - position_)
        ends_.raise();
    guard_.clear_ended();

    const std::uint64_t batch_limit = batch_bytes / length;
    unsigned char *destination = view.data();
    signal_poll signals;
    for (std::uint64_t done = 0; done < records;) {
        const std::uint64_t count = std::min(batch_limit, records - done);
        try {
            convert_batch(destination, count, length, signals);
        } catch (...) {
            // Points of this call were consumed but are never delivered: the
            // destination gets back what it held. An interrupted call keeps
            // the true records it wrote.
            if (interrupted_) {
                staging_buffer_.forget();
            } else {
                staging_buffer_.restore();
                reader_broken_ = true;
            }
            throw;
        }
        destination += count * length;
        done += count;
    }
    staging_buffer_.forget();
}

void las_unzipper::seek(std::int64_t index) {
    const auto scope = latch_.enter("LasUnZipper.seek");
    if (closed_)
        throw std::invalid_argument("seek on a closed LasUnZipper");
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
    position_ = static_cast<std::uint64_t>(index);
    interrupted_ = false;
}

void las_unzipper::seek_to(std::uint64_t index) {
    seek_outcome outcome;
    chunks_.stopped = index;
    laszip_I32 result = seek_point(active_->get(), index, position_, chunks_, istream_,
                                   istreambuf_, guard_, outcome);
    if (outcome.untabled) {
        // LASzip decoded zeros on past the chunks its rebuilt table holds:
        // a fresh reader reads on to the target itself from now on.
        table_incomplete_ = true;
        reader_broken_ = true;
        reopen_reader();
        result = seek_point(active_->get(), index, position_, chunks_, istream_, istreambuf_,
                            guard_, outcome);
    }
    if (outcome.beyond && position_ != 0) {
        // A reader that has read on to where the chunks end asks its position
        // there again as it seeks back, as one that decodes past the last
        // chunk does: a fresh reader tells the two apart.
        reader_broken_ = true;
        reopen_reader();
        result = seek_point(active_->get(), index, position_, chunks_, istream_, istreambuf_,
                            guard_, outcome);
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

void las_unzipper::reopen_reader() {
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

void las_unzipper::reader_failed(laszip_I32 result, const char *what, std::uint64_t at) {
    reader_broken_ = true;
    istreambuf_.throw_if_failed(what);
    ends_.read_failed(guard_, active_->get(), result, at);
}

void las_unzipper::close() {
    const auto scope = latch_.enter("LasUnZipper.close");
    if (closed_)
        return;
    closed_ = true;
    active_->check(active_->close_reader());
    writer_.check(writer_.close_writer());
}

void las_unzipper::exit(bool clean) {
    if (clean) {
        close();
        return;
    }
    try {
        close();
    } catch (const laszip_error &) {
    }
}

std::string las_unzipper::repr() const {
    std::string text =
        "<vantorix.LasUnZipper point format " + std::to_string(record_format_ & 0x3F) + ", ";
    if (closed_)
        text += std::to_string(point_count_) + " points, closed";
    else if (interrupted_ || reader_broken_)
        text += std::to_string(point_count_) + " points, next point unknown until seek()";
    else
        text += "next point " + std::to_string(position_) + " of " + std::to_string(point_count_);
    return text + ">";
}

} // namespace

namespace {
struct decompress_into_name {
    static constexpr const char *name = "LasUnZipper.decompress_into()";
};
} // namespace

void register_las_unzipper(py::module_ &m) {
    py::class_<las_unzipper> bound(
        m, "LasUnZipper",
        "Decompresses the points of a LAS or LAZ file read from a binary file object into raw "
        "point records (`point_data_record_length` bytes each, laid out as in an uncompressed "
        "LAS file).\n\nA call made while the object is already inside one (from its file "
        "object's methods, or from another thread) raises RuntimeError and changes nothing.",
        collectable<las_unzipper>());
    init_once<const py::object &>(
        bound,
        [](const py::object &file_object) { return std::make_unique<las_unzipper>(file_object); },
        py::arg("file_object"),
        "Opens a reader on `file_object`, which must stand at position 0; with "
        "`decompression_selection` (a sum of the `DECOMPRESS_SELECTIVE_*` flags) the layered "
        "point formats 6 to 10 decode only those fields.");
    init_once<const py::object &, laszip_U32>(
        bound,
        [](const py::object &file_object, laszip_U32 selection) {
            return std::make_unique<las_unzipper>(file_object, selection);
        },
        py::arg("file_object"), py::arg("decompression_selection"),
        "The same, decoding only the fields `decompression_selection` selects.");
    bound
        .def_property_readonly("header", method<&las_unzipper::header>,
                               py::return_value_policy::reference_internal,
                               "The file's header, field by field (live: it belongs to the "
                               "reader).")
        .def(
            "decompress_into",
            [](self_of<las_unzipper> unzipper,
               const buffer_argument<decompress_into_name> &records) {
                unzipper->decompress_into(records.buffer);
            },
            py::arg("buffer"),
            "Fills the buffer with the next whole records, in file order; a buffer smaller than "
            "one record takes nothing.")
        .def("seek", method<&las_unzipper::seek>, py::arg("index"),
             "Makes point `index` (0 up to the point count) the next record to decompress; it "
             "also restarts the reader after a failed read.")
        .def("close", method<&las_unzipper::close>,
             "Closes the reader; later calls on it raise, a second close does nothing.");
    with_block_and_repr<las_unzipper>(
        bound, {"`with LasUnZipper(f) as u:` closes the object at the end of the block.",
                "Closes the object; leaving by an exception, a failing close is not raised over "
                "that exception.",
                "The point format, the next point and the count, or closed."});
}
