#include "base/python.h"

#include "codecs/register.h"

#include "base/bound_object.h"
#include "base/laszip_error.h"
#include "base/laszip_handle.h"
#include "base/signal_poll.h"
#include "codecs/byte_view.h"
#include "reading/guarded_reader.h"
#include "streams/memory_streambuf.h"

#include <laszip/laszip_api.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>
#include <ostream>
#include <stdexcept>
#include <string>

namespace {

// One batch never holds more than this many bytes: std::istream::read and
// the library's own counters are bounded by it.
constexpr std::uint64_t batch_bytes = 0x7FFFFFFF;

constexpr reader_rules unzipper_rules = {
    "the file object failed while LASzip was reading points",
    "the file object failed while LASzip was seeking",
    nullptr,
    true,
};

class las_unzipper {
public:
    explicit las_unzipper(const py::object &file_object)
        : las_unzipper(file_object, laszip_DECOMPRESS_SELECTIVE_ALL) {}
    las_unzipper(const py::object &file_object, laszip_U32 selection);
    ~las_unzipper();
    las_unzipper(const las_unzipper &) = delete;
    las_unzipper &operator=(const las_unzipper &) = delete;

    laszip_header &header() noexcept { return reader_.header(); }
    void decompress_into(const py::buffer &buffer);
    void seek(std::int64_t index);
    void close();
    // A with-block closes the object at its end. Leaving it by an exception,
    // a failing close is not raised over that exception: nothing is lost by
    // closing a reader.
    void exit(bool clean);
    std::string repr() const;

    int traverse(visitproc visit, void *arg) const { return reader_.traverse(visit, arg); }
    void clear_references() noexcept { reader_.clear_references(); }

private:
    void convert_batch(unsigned char *destination, std::uint64_t records, laszip_U16 length,
                       signal_poll &signals);

    call_latch latch_;
    guarded_reader reader_;
    // The raw writer's stream: its put area is the destination of the
    // current batch, and empty between calls.
    memory_ostreambuf staging_buffer_;
    std::ostream staging_;
    bool closed_ = false;
    laszip_handle writer_{latch_};

    // The writer was given the header as it was at opening, so it serialises
    // records of this length whatever is later written into the header.
    laszip_U16 record_length_ = 0;
    // The point format as opened, for repr (Python may rewrite the header).
    laszip_U8 record_format_ = 0;
    // Set when a signal handler raised between two points: the reader is
    // sound and stands after the last record delivered, but the caller does
    // not know where that is, so the next read waits for a seek.
    bool interrupted_ = false;
};

las_unzipper::las_unzipper(const py::object &file_object, laszip_U32 selection)
    : reader_(latch_, file_object_source(file_object), selection, unzipper_rules),
      staging_(&staging_buffer_) {
    const laszip_header &header = reader_.header();
    record_length_ = header.point_data_record_length;
    record_format_ = header.point_data_format;

    // The raw writer writes no header and reads none of the VLRs, whose
    // copy in laszip_set_header overruns on an Extra Bytes VLR shorter than
    // one descriptor (which LASzip's reader reads without complaint).
    laszip_header staged = header;
    staged.number_of_variable_length_records = 0;
    staged.vlrs = nullptr;
    writer_.create("Failed to create the reader");
    writer_.set_header(staged, "LasUnZipper");
    writer_.check(writer_.open_writer(staging_, false, true));
}

las_unzipper::~las_unzipper() {
    // The writer's stream object refers to staging_, so the handle goes
    // before the stream (members are released after this body).
    writer_.reset();
}

void las_unzipper::convert_batch(unsigned char *destination, std::uint64_t records,
                                 laszip_U16 length, signal_poll &signals) {
    const destination_scope lent(staging_buffer_, staging_, destination, records * length);
    laszip_POINTER writer = writer_.get();
    const laszip_point *point = reader_.point();
    for (std::uint64_t i = 0; i < records; ++i) {
        // Between two points, so every record before stands whole.
        if (signals.raised()) {
            interrupted_ = true;
            throw py::error_already_set();
        }
        reader_.read_point();
        writer_.check(laszip_set_point(writer, point));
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
    const laszip_U16 length = reader_.header().point_data_record_length;
    if (length == 0)
        return;
    const byte_view view(buffer, true);
    const std::uint64_t records = view.size() / length;
    if (records == 0)
        return;
    if (closed_)
        throw std::invalid_argument("decompress_into on a closed LasUnZipper");
    // (A seek to where the records end left the reader where it stood.)
    reader_.raise_if_beyond();
    if (reader_.broken())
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
    const std::uint64_t remaining = reader_.count() - reader_.position();
    if (records > remaining)
        throw std::invalid_argument("Buffer holds " + std::to_string(records) +
                                    " records but only " + std::to_string(remaining) +
                                    " points remain after point " +
                                    std::to_string(reader_.position()));
    // Known not to be there: refused before a point is read.
    reader_.check_ahead(records);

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
                reader_.break_off();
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
    reader_.seek(index);
    interrupted_ = false;
}

void las_unzipper::close() {
    const auto scope = latch_.enter("LasUnZipper.close");
    if (closed_)
        return;
    closed_ = true;
    reader_.close();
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
        text += std::to_string(reader_.count()) + " points, closed";
    else if (interrupted_ || reader_.broken())
        text += std::to_string(reader_.count()) + " points, next point unknown until seek()";
    else
        text += "next point " + std::to_string(reader_.position()) + " of " +
                std::to_string(reader_.count());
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
