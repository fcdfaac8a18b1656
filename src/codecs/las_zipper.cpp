#include "module/vantorix.h"

#include "codecs/byte_view.h"
#include "codecs/signal_poll.h"
#include "module/collectable.h"
#include "module/laszip_error.h"
#include "streams/memory_streambuf.h"
#include "streams/python_ostreambuf.h"

#include <laszip/laszip_api.h>

#include <algorithm>
#include <cstddef>
#include <ios>
#include <istream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// Raw records from Python buffers into LAZ on a Python file object. A reader
// handle parses each record out of a staging stream over the caller's
// buffer; a writer handle, given the reader's header, compresses it onto the
// file object.
class las_zipper {
public:
    las_zipper(const py::object &file_object, const py::bytes &header_bytes)
        : ostreambuf_(file_object), ostream_(&ostreambuf_), staging_(&staging_buffer_) {
        // The writer puts its header where the file object stands, but
        // completes it at close by seeking to positions counted from the
        // start: anywhere else the output is corrupt and LASzip reports
        // success.
        if (ostreambuf_.initial_position() != 0)
            throw std::invalid_argument(
                "The file object must stand at position 0, but tell() returned " +
                std::to_string(ostreambuf_.initial_position()) +
                ": LASzip completes the compressed header at positions counted from the start");
        try {
            open(header_bytes);
        } catch (...) {
            release();
            throw;
        }
    }

    las_zipper(const las_zipper &) = delete;
    las_zipper &operator=(const las_zipper &) = delete;
    ~las_zipper() { release(); }

    laszip_header &header() const noexcept { return *header_record_; }

    std::size_t compress(const py::buffer &buffer) {
        // The writer is closed after done(): no call may reach it again.
        if (closed_)
            throw std::invalid_argument("LasZipper.compress() cannot follow done()");
        ostreambuf_.throw_if_failed(failed_earlier);

        const std::size_t record_length = header_record_->point_data_record_length;
        if (record_length == 0)
            return 0;
        const byte_view view(buffer, false);
        std::size_t remaining = view.size() / record_length;
        const std::size_t batch = 0x7FFFFFFF / record_length;
        const unsigned char *source = view.data();
        signal_poll signals;
        while (remaining != 0) {
            const std::size_t count = std::min(batch, remaining);
            const std::size_t bytes = count * record_length;
            // Every batch starts the staging stream afresh on its own bytes,
            // so a failed or interrupted call leaves nothing behind for the
            // next one.
            const source_scope lent(staging_buffer_, staging_, source, bytes);
            for (std::size_t i = 0; i < count; ++i) {
                // Between two points: those compressed so far stay, and
                // done() completes a file of them.
                if (signals.raised())
                    throw py::error_already_set();
                reader_.check(laszip_read_point(reader_.get()));
                // Only write_point touches the output stream, so only its
                // call needs the stream checked after it.
                writer_.check(laszip_set_point(writer_.get(), point_record_));
                // Counted for every point, so that closing the writer completes
                // the header's counts and bounds whatever the caller's header held.
                writer_.check(laszip_update_inventory(writer_.get()));
                check_writer(laszip_write_point(writer_.get()), while_compressing);
                --remaining;
            }
            source += bytes;
        }
        return remaining;
    }

    void done() {
        if (closed_) {
            // Not tried again, but not passed off as finished either: a
            // caller that calls done() again must not take the output as
            // complete.
            if (!finished_) {
                ostreambuf_.throw_if_failed(failed_earlier);
                throw laszip_error(
                    "an earlier done() failed, so the compressed output is incomplete");
            }
            return;
        }
        closed_ = true;
        if (ostreambuf_.failed()) {
            // With the stream failed, closing makes no call of the file
            // object; it only frees the library's reader and writer.
            close_open();
            ostreambuf_.throw_if_failed(failed_earlier);
        }
        // A close is never tried twice, whatever it returned: closing a
        // writer again after a failed close crashes inside the library.
        reader_open_ = false;
        reader_.check(laszip_close_reader(reader_.get()));
        writer_open_ = false;
        const laszip_I32 writer_result = close_writer();
        // laszip_close_writer can report success on output it could not
        // write, so the stream's own state is asked first.
        ostreambuf_.throw_if_failed(while_closing);
        writer_.check(writer_result);
        ostreambuf_.flush();
        finished_ = true;
    }

    int traverse(visitproc visit, void *arg) const { return ostreambuf_.traverse(visit, arg); }
    void clear_references() noexcept { ostreambuf_.clear_references(); }

private:
    static constexpr const char *while_opening =
        "the file object failed while LASzip was writing the compressed header";
    static constexpr const char *while_compressing =
        "the file object failed while LASzip was writing compressed points";
    static constexpr const char *while_closing =
        "the file object failed while LASzip was finishing the compressed data";
    static constexpr const char *failed_earlier =
        "the file object failed earlier, so the compressed output cannot be completed";

    void open(const py::bytes &header_bytes) {
        const std::string_view bytes = header_bytes;
        reader_.create("Failed to create the reader");
        laszip_BOOL is_compressed = 0;
        laszip_I32 reader_result = 0;
        {
            // The reader reads (and may seek within) the header bytes only
            // while it opens; afterwards it asks the stream's position once
            // and never again, so each batch's area starts at 0.
            const source_scope lent(staging_buffer_, staging_,
                                    reinterpret_cast<const unsigned char *>(bytes.data()),
                                    bytes.size());
            reader_result = laszip_open_reader_stream(reader_.get(), staging_, &is_compressed);
        }
        reader_open_ = reader_result == 0;
        reader_.check(reader_result);
        // Python can rewrite the count through header.
        reader_.keep_vlr_count();
        reader_.check(laszip_get_header_pointer(reader_.get(), &header_record_));
        reader_.check(laszip_get_point_pointer(reader_.get(), &point_record_));

        writer_.create("Failed to create the writer");
        check_writer(laszip_set_header(writer_.get(), header_record_), while_opening);
        const laszip_I32 writer_result = laszip_open_writer_stream(writer_.get(), ostream_, 1, 0);
        writer_open_ = writer_result == 0;
        check_writer(writer_result, while_opening);
    }

    // laszip_write_point never reports a failing output stream, so the
    // stream's own state is asked after every call on the writer, before its
    // result.
    void check_writer(laszip_I32 result, const char *what) {
        ostreambuf_.throw_if_failed(what);
        writer_.check(result);
    }

    // A writer whose close fails stays allocated inside the library, and
    // closing it again crashes. With the stream's failures swallowed, the
    // close always runs to its end; a failure is still kept and raised.
    laszip_I32 close_writer() {
        ostreambuf_.swallow_failures();
        ostream_.clear();
        return laszip_close_writer(writer_.get());
    }

    // A handle destroyed with its reader or writer still open leaks them
    // inside the library (laszip_destroy refuses to clean an open handle), so
    // whatever is open is closed first, results ignored.
    void close_open() noexcept {
        if (reader_open_)
            laszip_close_reader(reader_.get());
        if (writer_open_)
            close_writer();
        reader_open_ = false;
        writer_open_ = false;
    }

    // A failed done() is not tried again here: a writer it left open (after
    // a failing close of the reader) is only destroyed.
    void release() noexcept {
        if (!closed_)
            close_open();
        reader_.reset();
        writer_.reset();
    }

    python_ostreambuf ostreambuf_;
    std::ostream ostream_;
    // The reader's stream: its get area is the source of the current batch
    // (the header bytes while the reader opens), and empty between calls.
    memory_istreambuf staging_buffer_;
    std::istream staging_;
    bool closed_ = false;
    bool finished_ = false;
    laszip_handle reader_;
    laszip_handle writer_;
    bool reader_open_ = false;
    bool writer_open_ = false;
    laszip_header *header_record_ = nullptr;
    laszip_point *point_record_ = nullptr;
};

} // namespace

void register_las_zipper(py::module_ &m) {
    py::class_<las_zipper>(m, "LasZipper", collectable<las_zipper>())
        .def(py::init<const py::object &, const py::bytes &>())
        .def_property_readonly("header", &las_zipper::header,
                               py::return_value_policy::reference_internal)
        .def("compress", &las_zipper::compress)
        .def("done", &las_zipper::done);
}
