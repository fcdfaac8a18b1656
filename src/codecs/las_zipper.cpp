#include "base/python.h"

#include "codecs/register.h"

#include "base/bound_object.h"
#include "base/interpreter_lock.h"
#include "base/las_facts.h"
#include "base/laszip_error.h"
#include "base/laszip_handle.h"
#include "base/resource_warning.h"
#include "base/signal_poll.h"
#include "codecs/byte_view.h"
#include "reading/input_guards.h"
#include "streams/memory_streambuf.h"
#include "streams/python_ostreambuf.h"

#include <laszip/laszip_api.h>

#include <fcntl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <istream>
#include <memory>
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
        if (ostreambuf_.start_position() != 0)
            throw std::invalid_argument(
                "The file object must stand at position 0, but tell() returned " +
                std::to_string(ostreambuf_.start_position()) +
                ": LASzip completes the compressed header at positions counted from the start");
        check_not_appending(file_object);
        try {
            open(header_bytes);
        } catch (...) {
            release();
            throw;
        }
    }

    las_zipper(const las_zipper &) = delete;
    las_zipper &operator=(const las_zipper &) = delete;
    // Dropped without done(): completed if every record the header states
    // was compressed, else abandoned, since a finished-looking file of part
    // of the points would pass for the whole (finish_dropped).
    ~las_zipper() {
        finish_dropped();
        release();
    }

    laszip_header &header() const noexcept { return *header_record_; }

    std::size_t compress(const py::buffer &buffer) {
        const auto scope = latch_.enter("LasZipper.compress");
        check_own_process("LasZipper.compress()");
        // The writer is closed after done(): no call may reach it again.
        if (closed_)
            throw std::invalid_argument(abandoned_
                                            ? "LasZipper.compress(): the output was abandoned"
                                            : "LasZipper.compress() cannot follow done()");
        ostreambuf_.throw_if_failed(failed_earlier);

        const std::size_t record_length = header_record_->point_data_record_length;
        if (record_length == 0)
            return 0;
        // The reader parses records of the length it opened with, whatever
        // Python later writes into header: split by another length, the
        // buffer would lose points without a word.
        if (record_length != record_length_)
            throw std::invalid_argument(
                "point_data_record_length was changed from " + std::to_string(record_length_) +
                " to " + std::to_string(record_length) + " after construction; the records are " +
                std::to_string(record_length_) + " bytes long");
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
                writer_.update_inventory();
                check_writer(laszip_write_point(writer_.get()), while_compressing);
                ++points_;
                --remaining;
            }
            source += bytes;
        }
        return 0;
    }

    void done() {
        const auto scope = latch_.enter("LasZipper.done");
        check_own_process("LasZipper.done()");
        complete();
    }

    // A with-block's end. A clean exit completes the output; one by an
    // exception gives it up (nothing more is written, and the file signature
    // is zeroed), so that nothing finished-looking is left of a conversion
    // that failed half-way.
    void exit(bool clean) {
        if (clean) {
            done();
            return;
        }
        const auto scope = latch_.enter("LasZipper.__exit__");
        if (!closed_) {
            std::string stopped;
            abandon_output(stopped);
        }
    }

    std::string repr() const {
        std::string text = "<vantorix.LasZipper ";
        text += "point format " + std::to_string(header_record_->point_data_format & 0x3F) + ", " +
                std::to_string(points_) + " points compressed, ";
        if (abandoned_)
            text += "abandoned";
        else if (finished_)
            text += "done";
        else if (closed_)
            text += "failed";
        else
            text += "open";
        return text + ">";
    }

    int traverse(visitproc visit, void *arg) const { return ostreambuf_.traverse(visit, arg); }
    // The collector breaks a cycle through the kept exception of a failed
    // stream here, before the destructor runs: the output is finished (or
    // given up) while the file object's methods are still held.
    void clear_references() noexcept {
        finish_dropped();
        ostreambuf_.clear_references();
    }

private:
    // done()'s work, inside its latch.
    void complete() {
        if (closed_) {
            if (abandoned_)
                throw std::invalid_argument(
                    "LasZipper.done(): the output was abandoned, and cannot be completed");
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
        reader_.check(reader_.close_reader());
        const laszip_I32 writer_result = close_writer();
        // laszip_close_writer can report success on output it could not
        // write, so the stream's own state is asked first.
        ostreambuf_.throw_if_failed(while_closing);
        writer_.check(writer_result);
        ostreambuf_.flush();
        finished_ = true;
    }

    static constexpr const char *while_opening =
        "the file object failed while LASzip was writing the compressed header";
    static constexpr const char *while_compressing =
        "the file object failed while LASzip was writing compressed points";
    static constexpr const char *while_closing =
        "the file object failed while LASzip was finishing the compressed data";
    static constexpr const char *failed_earlier =
        "the file object failed earlier, so the compressed output cannot be completed";

    // The file object's mode, or its descriptor's flags, may say it appends:
    // every write then lands at the end, and LASzip's completion of the
    // header at the start of the file would too.
    static void check_not_appending(const py::object &file_object) {
        static const char *const appending =
            "The file object is open in append mode: LASzip completes the compressed header "
            "by writing over its start, and appended writes land at the end instead";
        const py::object mode = py::getattr(file_object, "mode", py::none());
        if (py::isinstance<py::str>(mode) &&
            mode.cast<std::string>().find('a') != std::string::npos)
            throw std::invalid_argument(appending);
        py::object descriptor;
        try {
            const py::object fileno = py::getattr(file_object, "fileno");
            descriptor = py::reinterpret_steal<py::object>(call_holding(fileno.ptr(), nullptr, 0));
            if (!descriptor)
                throw py::error_already_set();
        } catch (py::error_already_set &e) {
            // No descriptor (an in-memory file object): nothing to ask.
            if (!e.matches(PyExc_Exception))
                throw;
            return;
        }
        if (!PyLong_Check(descriptor.ptr()))
            return;
        const long fd = PyLong_AsLong(descriptor.ptr());
        if (fd == -1 && PyErr_Occurred() != nullptr) {
            PyErr_Clear();
            return;
        }
        if (fd < 0 || fd > 0x7FFFFFFF)
            return;
        const int flags = fcntl(static_cast<int>(fd), F_GETFL);
        if (flags != -1 && (flags & O_APPEND) != 0)
            throw std::invalid_argument(appending);
    }

    // The count the header bytes state: LAS 1.4 keeps it in the 64-bit field
    // (the legacy one is 0 for point formats 6 to 10), earlier versions in
    // the 32-bit one. The bytes passed check_header_bytes.
    static std::uint64_t stated_count(const unsigned char *bytes, std::size_t size) noexcept {
        const std::uint64_t legacy =
            size >= 111 ? las::little_endian<std::uint32_t>(bytes + 107) : 0;
        if (size >= 255 && bytes[24] == 1 && bytes[25] >= 4 &&
            las::little_endian<std::uint16_t>(bytes + 94) >= 375) {
            const auto extended = las::little_endian<std::uint64_t>(bytes + 247);
            if (extended != 0)
                return extended;
        }
        return legacy;
    }

    void open(const py::bytes &header_bytes) {
        const std::string_view bytes = header_bytes;
        const auto *begin = reinterpret_cast<const unsigned char *>(bytes.data());
        {
            const source_scope lent(staging_buffer_, staging_, begin, bytes.size());
            check_header_bytes(staging_);
        }

        stated_ = stated_count(begin, bytes.size());

        reader_.create("Failed to create the reader");
        laszip_BOOL is_compressed = 0;
        laszip_I32 reader_result = 0;
        {
            // The reader reads (and may seek within) the header bytes only
            // while it opens; afterwards it asks the stream's position once
            // and never again, so each batch's area starts at 0.
            const source_scope lent(staging_buffer_, staging_, begin, bytes.size());
            reader_result = reader_.open_reader(staging_, &is_compressed);
        }
        reader_.check(reader_result);
        header_record_ = reader_.header();
        point_record_ = reader_.point();
        record_length_ = header_record_->point_data_record_length;

        writer_.create("Failed to create the writer");
        // LASzip writes the EVLR position and count as given, and the output
        // holds no EVLR: a LAS reader would read one from wherever the LAS
        // file had it. A caller that appends EVLRs after done() sets both.
        laszip_header stated = *header_record_;
        stated.start_of_first_extended_variable_length_record = 0;
        stated.number_of_extended_variable_length_records = 0;
        writer_.set_header(stated, "LasZipper");
        writer_.check_for_writing("LasZipper header", true);
        const laszip_I32 writer_result = writer_.open_writer(ostream_, true, false);
        check_writer(writer_result, while_opening);
    }

    // laszip_write_point never reports a failing output stream, so the
    // stream's own state is asked after every call on the writer, before its
    // result.
    void check_writer(laszip_I32 result, const char *what) {
        check_call(writer_, result, &ostreambuf_, what);
    }

    // A writer whose close fails stays allocated inside the library, and
    // closing it again crashes. With the stream's failures swallowed, the
    // close always runs to its end; a failure is still kept and raised.
    laszip_I32 close_writer() {
        ostreambuf_.swallow_failures();
        ostream_.clear();
        return writer_.close_writer();
    }

    // A handle destroyed with its reader or writer still open leaks them
    // inside the library (laszip_destroy refuses to clean an open handle), so
    // whatever is open is closed first, results ignored.
    void close_open() noexcept {
        reader_.close_reader();
        if (writer_.writer_open())
            close_writer();
    }

    // Refuses a call in a process other than the one that made the object:
    // after a fork, the output (and the file object's offset) is the
    // parent's.
    void check_own_process(const char *what) const {
        if (ostreambuf_.foreign())
            throw std::runtime_error(
                std::string(what) +
                ": this LasZipper was made before a fork, in another process; its output "
                "belongs to that process, so it cannot be written or completed from here");
    }

    // A LasZipper dropped (or cleared by the collector) without done(). With
    // every record its header states compressed, nothing is lost by
    // completing the output, as done() would; otherwise it is given up. The
    // warning says which (and, for a file object closed before the
    // LasZipper was dropped, the end of a with-block around open(), that the
    // zeros could not be written and the file still begins with LASF). In a
    // forked child nothing is written, completed or warned about: the output
    // is the parent's.
    //
    // Nothing here may throw: a text that cannot be built (memory exhausted)
    // gives way to a fixed one.
    void finish_dropped() noexcept {
        if (closed_)
            return;
        if (ostreambuf_.foreign()) {
            closed_ = true;
            abandoned_ = true;
            ostreambuf_.discard();
            close_open();
            return;
        }
        PyObject *saved = PyErr_GetRaisedException();
        if (points_ >= stated_) {
            bool completed = false;
            try {
                complete();
                completed = true;
            } catch (...) {
            }
            PyErr_Clear();
            if (completed) {
                warn_unfinished("LasZipper was dropped without done(): it had compressed every "
                                "record its header states, so its output was completed on "
                                "destruction; call done() (or use a with-block) to have a "
                                "failure raised");
                PyErr_SetRaisedException(saved);
                return;
            }
        }
        std::string stopped;
        // Also after a failed complete(): what it wrote is given up too.
        const char *unzeroed = abandon_output(stopped);
        const char *fixed =
            unzeroed == nullptr
                ? "LasZipper was dropped without done(): its output is unfinished, and its file "
                  "signature has been zeroed"
                : "LasZipper was dropped without done(): its output is unfinished, and its file "
                  "signature could not be zeroed, so it still begins with LASF: delete it, or "
                  "call done() before the file is closed";
        std::string text;
        try {
            text = "LasZipper was dropped without done(): ";
            if (points_ < stated_)
                text += "only " + std::to_string(points_) + " of the " + std::to_string(stated_) +
                        " records its header states were compressed, so its output is "
                        "unfinished";
            else
                text += "completing it on destruction failed, so its output is unfinished";
            if (unzeroed == nullptr)
                text += ", and its file signature has been zeroed";
            else
                text += std::string(", and its file signature could not be zeroed (") + unzeroed +
                        "), so it still begins with LASF: delete it, or call done() before "
                        "the file is closed";
        } catch (...) {
            text = std::string();
        }
        warn_unfinished(text.empty() ? fixed : text.c_str());
        PyErr_SetRaisedException(saved);
    }

    // Gives the output up: null when the signature was zeroed, else what
    // stopped the zeros (see python_ostreambuf::overwrite_signature).
    const char *abandon_output(std::string &stopped) noexcept {
        closed_ = true;
        abandoned_ = true;
        ostreambuf_.discard();
        close_open();
        return ostreambuf_.overwrite_signature(stopped);
    }

    // A failed done() is not tried again here: a writer it left open (after
    // a failing close of the reader) is only destroyed.
    void release() noexcept {
        if (!closed_)
            close_open();
        reader_.reset();
        writer_.reset();
    }

    call_latch latch_;
    python_ostreambuf ostreambuf_;
    std::ostream ostream_;
    // The reader's stream: its get area is the source of the current batch
    // (the header bytes while the reader opens), and empty between calls.
    memory_istreambuf staging_buffer_;
    std::istream staging_;
    bool closed_ = false;
    bool finished_ = false;
    bool abandoned_ = false;
    std::uint64_t points_ = 0;
    // The records the header bytes state (the 64-bit count of LAS 1.4, else
    // the legacy one).
    std::uint64_t stated_ = 0;
    laszip_handle reader_{latch_};
    laszip_handle writer_{latch_};
    laszip_U16 record_length_ = 0;
    laszip_header *header_record_ = nullptr;
    laszip_point *point_record_ = nullptr;
};

// The header as bytes, refused before the file object is touched: a bytes
// copy is what the reader parses, and a bytearray the caller goes on editing
// would not be. A bytes-like object is told how to make bytes of it.
py::bytes header_bytes(const py::object &header) {
    if (PyBytes_Check(header.ptr()))
        return py::reinterpret_borrow<py::bytes>(header);
    PyErr_Format(PyExc_TypeError,
                 "LasZipper() takes the header as bytes (those before the first point of a LAS "
                 "file), not %s",
                 Py_TYPE(header.ptr())->tp_name);
    py::error_already_set error;
    if (PyObject_CheckBuffer(header.ptr()))
        add_note(error.value(), "pass a bytes copy of it: LasZipper(file_object, bytes(header))");
    throw error;
}

} // namespace

namespace {
struct compress_name {
    static constexpr const char *name = "LasZipper.compress()";
};
} // namespace

void register_las_zipper(py::module_ &m) {
    py::class_<las_zipper> bound(
        m, "LasZipper",
        "Compresses raw point records from buffers into LAZ on a writable, seekable binary file "
        "object.\n\nA call made while the object is already inside one (from its file object's "
        "methods, or from another thread) raises RuntimeError and changes nothing.",
        collectable<las_zipper>());
    init_once<const py::object &, const py::object &>(
        bound,
        [](const py::object &file_object, const py::object &header) {
            return std::make_unique<las_zipper>(file_object, header_bytes(header));
        },
        "Writes the compressed header for `header` (the bytes before the first point of a LAS "
        "file: header and VLRs) at the start of `file_object`, which must stand at position 0 "
        "and not be in append mode.");
    bound
        .def_property_readonly("header", method<&las_zipper::header>,
                               py::return_value_policy::reference_internal,
                               "The header the compressor was opened with, field by field.")
        .def(
            "compress",
            [](self_of<las_zipper> zipper, const buffer_argument<compress_name> &records) {
                return zipper->compress(records.buffer);
            },
            "Compresses every whole record in the buffer (a trailing part record is ignored) "
            "and returns 0; call it as often as needed.")
        .def("done", method<&las_zipper::done>,
             "Finishes the compressed data: writes the chunk table and completes the header's "
             "counts and bounds from the points compressed. The file object then stands at the "
             "end of the compressed data.");
    // A clean exit completes the output; an exception abandons it.
    with_block_and_repr<las_zipper>(
        bound,
        {"`with LasZipper(f, header) as z:` calls `done()` when the block ends cleanly.",
         "Calls `done()` after a clean block. Leaving by an exception abandons the output "
         "instead: nothing more is written, and its first four bytes (the file signature) are "
         "zeroed, so that no reader takes it for a finished file. A LasZipper dropped without "
         "`done()` completes the output if it has compressed every record its header states, "
         "and abandons it otherwise, with a ResourceWarning either way.",
         "The point format, the points compressed, and open, done, failed or abandoned."});
}
