#include "base/python.h"

#include "records/register.h"

#include "base/bound_object.h"
#include "base/las_facts.h"
#include "base/laszip_error.h"
#include "base/laszip_handle.h"
#include "base/resource_warning.h"
#include "codecs/input_guards.h"
#include "codecs/record_end.h"
#include "records/record_argument.h"
#include "streams/descriptor_ostreambuf.h"
#include "streams/python_istreambuf.h"
#include "streams/replay_filebuf.h"
#include "streams/view_filebuf.h"

#include <sys/stat.h>

#include <laszip/laszip_api.h>

#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <istream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

// A file name as open() takes one: a str (UTF-8; lone surrogates, as
// os.listdir() gives for undecodable names, are turned back into their
// bytes), bytes or a bytearray as they are, or an os.PathLike, through
// os.fspath().
struct file_name {
    std::string bytes;
};

namespace pybind11::detail {
template <> struct type_caster<file_name> {
    PYBIND11_TYPE_CASTER(file_name, const_name("str | bytes | bytearray | os.PathLike[str] | "
                                               "os.PathLike[bytes]"));

    bool load(handle source, bool) {
        object path = reinterpret_borrow<object>(source);
        if (!PyUnicode_Check(source.ptr()) && !PyBytes_Check(source.ptr()) &&
            !PyByteArray_Check(source.ptr())) {
            // Only objects whose type has __fspath__: anything else is a
            // file object for the other overload.
            if (!hasattr(reinterpret_borrow<object>(
                             reinterpret_cast<PyObject *>(Py_TYPE(source.ptr()))),
                         "__fspath__"))
                return false;
            path = reinterpret_steal<object>(PyOS_FSPath(source.ptr()));
            if (!path)
                throw error_already_set();
        }
        if (PyUnicode_Check(path.ptr())) {
            const auto encoded = reinterpret_steal<object>(
                PyUnicode_AsEncodedString(path.ptr(), "utf-8", "surrogateescape"));
            if (!encoded)
                throw error_already_set();
            path = encoded;
        }
        if (PyByteArray_Check(path.ptr()))
            value.bytes.assign(PyByteArray_AS_STRING(path.ptr()),
                               static_cast<std::size_t>(PyByteArray_GET_SIZE(path.ptr())));
        else
            value.bytes.assign(PyBytes_AS_STRING(path.ptr()),
                               static_cast<std::size_t>(PyBytes_GET_SIZE(path.ptr())));
        return true;
    }
};
} // namespace pybind11::detail

namespace {

// A file name in a message: its bytes are not always UTF-8, which Python's
// messages must be.
std::string printable(const std::string &name) {
    const py::object text = escaped_text(name);
    if (!text) {
        PyErr_Clear();
        return "?";
    }
    return text.cast<std::string>();
}

constexpr const char *reading_point = "the file object failed while LASzip was reading a point";
constexpr const char *closing_reader =
    "the file object failed while LASzip was closing the reader";

// The streams a reader reads through: a file object's buffer, or a native
// buffer of ours over a name (`view` when it shows LASzip the file as the
// checks see it), or none (LASzip reads the name through its own FILE).
struct reader_streams {
    std::unique_ptr<python_istreambuf> python;
    std::unique_ptr<std::streambuf> native;
    view_filebuf *view = nullptr;
    // The native buffer, when it reads a named pipe or a device, where a
    // signal handler can end a wait.
    replay_filebuf *replay = nullptr;
    std::unique_ptr<std::istream> stream;
};

} // namespace

class las_zip_dll {
public:
    las_zip_dll() {
        handle_.create("Failed to create laszip pointer");
        header_ = handle_.header();
        point_ = handle_.point();
    }

    las_zip_dll(const las_zip_dll &) = delete;
    las_zip_dll &operator=(const las_zip_dll &) = delete;

    ~las_zip_dll() {
        // As a LasZipper dropped without done(): the file is not completed
        // from the points written so far.
        abandon_unfinished();
        // The reader and the writer go before the streams they use.
        handle_.reset();
        reader_ = reader_streams();
        writer_stream_.reset();
        writer_buffer_.reset();
    }

    bool open_reader(const std::string &file_name) {
        const auto scope = latch_.enter("LasZipDll.open_reader");
        check_file_name(file_name);
        reader_streams streams;
        input_chunks chunks;
        // A name that is not a regular file (a named pipe, /dev/stdin) can be
        // read once only: the checks and LASzip must share one stream of it.
        struct stat status{};
        if (::stat(file_name.c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
            !S_ISDIR(status.st_mode)) {
            auto replay = std::make_unique<replay_filebuf>(file_name);
            streams.replay = replay.get();
            streams.native = std::move(replay);
            streams.stream = std::make_unique<std::istream>(streams.native.get());
            if (!handle_.reader_open()) {
                // Data cut short by a signal handler that raised is no
                // verdict on the file: the handler's exception comes first.
                try {
                    check_input_structure(*streams.stream);
                } catch (const laszip_error &) {
                    streams.replay->throw_if_interrupted();
                    throw;
                }
                streams.replay->throw_if_interrupted();
            }
        } else if (!handle_.reader_open()) {
            // Through its own FILE LASzip would read the chunk table and the
            // EVLRs as points for a raised count, and layered chunks whose
            // layer sizes cannot be checked: it reads through a buffer that
            // shows it the file as the checks see it.
            chunks = check_input_structure(file_name);
            auto buffer = std::make_unique<view_filebuf>(file_name, chunks.layers);
            buffer->show(chunks.view);
            streams.view = buffer.get();
            streams.stream = std::make_unique<std::istream>(buffer.get());
            streams.native = std::move(buffer);
        }
        return open_reader_on(std::move(streams), file_name.c_str(), nullptr, chunks);
    }

    bool open_reader(const py::object &file_object) {
        const auto scope = latch_.enter("LasZipDll.open_reader");
        reader_streams streams;
        streams.python = std::make_unique<python_istreambuf>(file_object);
        streams.stream = std::make_unique<std::istream>(streams.python.get());
        open_progress progress;
        input_chunks chunks;
        if (!handle_.reader_open()) {
            chunks = check_input_structure(*streams.stream, *streams.python);
            streams.python->guard_layers(chunks.layers);
            streams.python->show(chunks.view);
            progress.vlrs = chunks.vlrs;
            python_istreambuf *buffer = streams.python.get();
            progress.consumed = [buffer] { return buffer->failure_position(); };
        }
        return open_reader_on(std::move(streams), nullptr, &progress, chunks);
    }

    laszip_header *header() noexcept { return header_; }
    laszip_point *point() noexcept { return point_; }

    void read_point() {
        const auto scope = latch_.enter("LasZipDll.read_point");
        // laszip_read_point dereferences the reader without checking it
        // exists; past the last point it decodes beyond its chunk tables, and
        // after a failed read its decoder state divides by zero.
        if (!handle_.reader_open())
            throw laszip_error("read_point: no reader is open");
        if (read_failed_)
            throw laszip_error(
                "read_point: an earlier read_point failed; close the reader and open it again");
        if (points_read_ >= points_total_)
            throw laszip_error(
                ("read_point: all " + std::to_string(points_total_) + " points have been read")
                    .c_str());
        if (points_read_ >= ends_.known())
            ends_.raise();
        const laszip_I32 result = laszip_read_point(handle_.get());
        if (reader_.replay != nullptr && reader_.replay->interrupted()) {
            read_failed_ = true;
            reader_.replay->throw_if_interrupted();
        }
        if (call_failed(result, reader_.python.get()) || call_failed(result, reader_.view))
            read_failed(result);
        if (reader_.python ? reader_.python->chunk_begun()
                           : reader_.view != nullptr && reader_.view->chunk_begun())
            chunk_begun();
        ++points_read_;
    }

    void close_reader() {
        const auto scope = latch_.enter("LasZipDll.close_reader");
        if (!handle_.reader_open())
            return;
        const laszip_I32 result = handle_.close_reader();
        // Also when what the streams have to say is raised below.
        struct release_when_closed {
            las_zip_dll &dll;
            ~release_when_closed() {
                if (!dll.handle_.reader_open())
                    dll.release_native_reader();
            }
        } release{*this};
        // A failure that a read_point raised is not raised again.
        if (read_failed_)
            handle_.check(result);
        else
            check_streams(reader_, result, closing_reader);
    }

    void open_writer(const std::string &file_name, bool compress) {
        const auto scope = latch_.enter("LasZipDll.open_writer");
        check_file_name(file_name);
        // LASzip completes the header (and a LAZ file's chunk table position)
        // by seeking back, which a pipe or a device cannot do: it would
        // report success on output that states no points.
        struct stat status{};
        if (::stat(file_name.c_str(), &status) == 0 && !S_ISREG(status.st_mode))
            throw std::invalid_argument("open_writer: '" + printable(file_name) +
                                        "' is not a regular file, and LASzip completes what it "
                                        "writes by seeking back in it");
        // LASzip refuses a second writer; the file must not be created or
        // truncated for that.
        if (handle_.writer_open())
            throw laszip_error("open_writer: a writer is open already");
        handle_.check_for_writing("open_writer");
        // The file is written through a descriptor of our own, so that every
        // failed write is seen and a writer given up zeroes the signature of
        // the very file it wrote.
        writer_buffer_ = std::make_unique<descriptor_ostreambuf>(file_name);
        writer_stream_ = std::make_unique<std::ostream>(writer_buffer_.get());
        const laszip_I32 result = handle_.open_writer(*writer_stream_, compress, false);
        if (call_failed(result, writer_buffer_.get())) {
            // Refused by LASzip, or the file failed under the header: nothing
            // finished-looking is left.
            try {
                check_writer(result, writing_header);
            } catch (...) {
                abandon_writer();
                throw;
            }
        }
        points_written_ = 0;
    }

    void close_writer() {
        const auto scope = latch_.enter("LasZipDll.close_writer");
        if (!handle_.writer_open())
            return;
        const laszip_I32 result = handle_.close_writer();
        descriptor_ostreambuf *buffer = writer_buffer_.get();
        if (buffer != nullptr) {
            buffer->pubsync();
            if (!call_failed(result, buffer))
                buffer->finish();
        }
        if (call_failed(result, buffer)) {
            // A file LASzip could not finish must not pass for a finished one.
            try {
                check_writer(result, finishing);
            } catch (...) {
                if (buffer != nullptr)
                    buffer->abandon();
                release_writer();
                throw;
            }
        }
        release_writer();
    }

    void set_header(const laszip_header &header) {
        const auto scope = latch_.enter("LasZipDll.set_header");
        handle_.set_header(header, "set_header");
    }

    std::optional<std::string> get_warning() {
        laszip_CHAR *warning = nullptr;
        handle_.check(laszip_get_warning(handle_.get(), &warning));
        if (warning == nullptr)
            return std::nullopt;
        return std::string(warning);
    }

    void set_point_type_and_size(laszip_U8 point_type, laszip_U16 point_size) {
        const auto scope = latch_.enter("LasZipDll.set_point_type_and_size");
        handle_.check(laszip_set_point_type_and_size(handle_.get(), point_type, point_size));
    }

    void set_point(const laszip_point &point) {
        const auto scope = latch_.enter("LasZipDll.set_point");
        handle_.set_point(point, "set_point");
    }

    void write_point() {
        const auto scope = latch_.enter("LasZipDll.write_point");
        // laszip_write_point dereferences the writer without checking it
        // exists (also after an open_writer that failed half-way).
        if (!handle_.writer_open())
            throw laszip_error("write_point: no writer is open");
        check_writer(laszip_write_point(handle_.get()), writing_point);
        ++points_written_;
    }

    void update_inventory() {
        const auto scope = latch_.enter("LasZipDll.update_inventory");
        // Counted into no writer, the points would be stated in the header
        // of the next file this handle writes.
        if (!handle_.writer_open())
            throw laszip_error("update_inventory: no writer is open");
        handle_.update_inventory();
    }

    // A with-block closes what is open, both even when the first close fails
    // (the first failure is raised). Left by an exception, the writer's file
    // is abandoned instead of completed, and a failing close of the reader
    // is not raised over that exception.
    void exit(bool clean) {
        if (clean) {
            std::exception_ptr first;
            try {
                close_reader();
            } catch (...) {
                first = std::current_exception();
            }
            try {
                close_writer();
            } catch (...) {
                if (!first)
                    first = std::current_exception();
            }
            if (first)
                std::rethrow_exception(first);
            return;
        }
        const auto scope = latch_.enter("LasZipDll.__exit__");
        if (handle_.reader_open() && handle_.close_reader() == 0)
            release_native_reader();
        if (handle_.writer_open())
            abandon_writer();
    }

    std::string repr() const {
        std::string text = "<vantorix.LasZipDll";
        if (handle_.reader_open())
            text += " reader open, point format " +
                    std::to_string(header_->point_data_format & 0x3F) + ", next point " +
                    std::to_string(points_read_) + " of " + std::to_string(points_total_);
        if (handle_.writer_open())
            text += std::string(handle_.reader_open() ? ";" : "") + " writer open, " +
                    std::to_string(points_written_) + " points written";
        if (!handle_.reader_open() && !handle_.writer_open())
            text += " closed";
        return text + ">";
    }

    int traverse(visitproc visit, void *arg) const {
        return reader_.python ? reader_.python->traverse(visit, arg) : 0;
    }
    void clear_references() noexcept {
        abandon_unfinished();
        if (reader_.python)
            reader_.python->clear_references();
    }

private:
    static constexpr const char *writing_header = "the writer failed writing the header";
    static constexpr const char *writing_point = "the writer failed writing a point";
    static constexpr const char *finishing = "the writer failed finishing the file";

    // Gives the output up, so that no LAS reader takes it for a finished
    // file: nothing more is written, the writer is closed, and the file's
    // signature is zeroed. Failures are ignored: the caller is giving the
    // output up.
    void abandon_unfinished() noexcept {
        if (!handle_.writer_open())
            return;
        warn_unfinished("LasZipDll was dropped with its writer open: the output is unfinished, "
                        "and its file signature has been zeroed");
        abandon_writer();
    }

    void abandon_writer() noexcept {
        if (writer_buffer_)
            writer_buffer_->discard();
        handle_.close_writer();
        if (writer_buffer_)
            writer_buffer_->abandon();
        release_writer();
    }

    // A closed reader's native stream buffer holds descriptors of the file:
    // they go with it. (A file object's buffer stays until the next open.)
    void release_native_reader() noexcept {
        if (reader_.native) {
            reader_.stream.reset();
            reader_.native.reset();
        }
        reader_.view = nullptr;
        reader_.replay = nullptr;
    }

    void release_writer() noexcept {
        writer_stream_.reset();
        writer_buffer_.reset();
    }

    static void check_file_name(const std::string &file_name) {
        if (file_name.find('\0') != std::string::npos)
            throw std::invalid_argument("the file name contains a NUL character");
    }

    // The one way a reader opens: on `streams` (with a stream: through it;
    // without: LASzip's own FILE on `file_name`), checked as every call is,
    // then set up for reading; its streams replace the last reader's only
    // once it is open (a refused second open leaves the open reader its
    // streams), and a failed open leaves nothing of the new ones.
    bool open_reader_on(reader_streams streams, const char *file_name,
                        const open_progress *progress, const input_chunks &chunks) {
        laszip_BOOL compressed = 0;
        const laszip_I32 result = streams.stream
                                      ? handle_.open_reader(*streams.stream, &compressed, progress)
                                      : handle_.open_reader(file_name, &compressed);
        // A signal handler that raised while LASzip waited for the data ends
        // the call with its exception, and nothing stays open.
        const auto raise_interruption = [&](bool open) {
            if (streams.replay == nullptr || !streams.replay->interrupted())
                return;
            if (open)
                handle_.close_reader();
            streams.replay->throw_if_interrupted();
        };
        raise_interruption(result == 0);
        // A refused or failed open leaves nothing open; an open on a stream
        // that failed all the same is undone by start_reading.
        if (result != 0)
            check_streams(streams, result, reading_header);
        // The structure of what the reader reads through a stream of ours,
        // and so where its records end.
        chunks_ = streams.python || streams.view != nullptr ? chunks : input_chunks();
        try {
            start_reading(compressed != 0, streams);
        } catch (const laszip_error &) {
            raise_interruption(handle_.reader_open());
            throw;
        }
        raise_interruption(true);
        reader_ = std::move(streams);
        return compressed != 0;
    }

    // After a successful open.
    void start_reading(bool compressed, const reader_streams &streams) {
        if (streams.python)
            start_reading_on(compressed, streams.python.get(), streams);
        else if (streams.view != nullptr)
            start_reading_on(compressed, streams.view, streams);
        else
            start_reading_on<view_filebuf>(compressed, nullptr, streams);
    }

    template <typename Buffer>
    void start_reading_on(bool compressed, Buffer *buffer, const reader_streams &streams) {
        laszip_I32 result = 0;
        if (compressed) {
            // When the chunk table's offset or its header is cut off, LASzip
            // opens the reader anyway and its first laszip_read_point writes
            // through a null pointer; a seek to the first point sets the
            // decoder up so that the read fails cleanly instead.
            if (buffer != nullptr)
                buffer->clear_ended();
            result = laszip_seek_point(handle_.get(), 0);
            if (buffer != nullptr && chunks_.table_at >= 0 && buffer->ended() &&
                !call_failed(0, buffer))
                result = reopen_untabled(*buffer, *streams.stream);
        }
        if (call_failed(result, streams.python.get()) || call_failed(result, streams.view)) {
            // The open is undone: the reader must not outlive this call on a
            // stream that is about to go, nor present a header read from a
            // failed one. Closing would overwrite the error text.
            std::optional<laszip_error> error;
            if (result != 0)
                error.emplace(handle_.get());
            handle_.close_reader();
            check_streams(streams, 0, reading_header);
            if (error)
                throw *error;
            throw laszip_error("LASzip could not set the reader up");
        }
        read_failed_ = false;
        points_read_ = 0;
        // LASzip's own count of the points to read; for LAS 1.4 counts that
        // disagree, the one the structure confirms, shown in both fields.
        points_total_ = las::point_count(*header_);
        if (chunks_.recount) {
            points_total_ = chunks_.count;
            header_->number_of_point_records =
                points_total_ <= 0xFFFFFFFF ? static_cast<laszip_U32>(points_total_) : 0;
            header_->extended_number_of_point_records = points_total_;
        }
        ends_.reset(chunks_, points_total_);
    }

    // LASzip read a chunk table that the file's end cuts off, through a
    // stream it then leaves failed: the reader is opened again on the view
    // of an interrupted compressor, which tables the chunks as it reads.
    template <typename Buffer> laszip_I32 reopen_untabled(Buffer &buffer, std::istream &stream) {
        try {
            untable(chunks_, buffer.ended_at());
        } catch (...) {
            handle_.close_reader();
            throw;
        }
        buffer.show(chunks_.view);
        handle_.close_reader();
        stream.clear();
        stream.seekg(0);
        laszip_BOOL compressed = 0;
        const laszip_I32 result = handle_.open_reader(stream, &compressed);
        if (call_failed(result, &buffer))
            check_call(handle_, result, &buffer, reading_header);
        return laszip_seek_point(handle_.get(), 0);
    }

    // A read_point that failed: where the records end, and why.
    [[noreturn]] void read_failed(laszip_I32 result) {
        read_failed_ = true;
        if (reader_.python)
            reader_.python->throw_if_failed(reading_point);
        if (const std::string *damage = stream_damage())
            ends_.fail(points_read_, *damage);
        if (result != 0 && (reader_.python || reader_.view != nullptr)) {
            const std::int64_t ended =
                reader_.python ? reader_.python->ended_at() : reader_.view->ended_at();
            const std::string why = ends_.why(
                points_read_, ended, "", ended >= 0 ? "" : laszip_error(handle_.get()).what());
            if (ended >= 0)
                ends_.stop(points_read_, why);
            ends_.fail(points_read_, why);
        }
        check_streams(reader_, result, reading_point);
        throw laszip_error("read_point: LASzip could not read the point");
    }

    // A layered chunk began at the read of the current point.
    void chunk_begun() {
        if (reader_.python) {
            reader_.python->clear_chunk_begun();
            ends_.chunk_begun(points_read_, reader_.python->chunk_points(),
                              reader_.python->chunk_start());
        } else {
            reader_.view->clear_chunk_begun();
            ends_.chunk_begun(points_read_, reader_.view->chunk_points(),
                              reader_.view->chunk_start());
        }
        if (points_read_ >= ends_.known()) {
            read_failed_ = true;
            ends_.raise();
        }
    }

    // What the layer checks of the reader's stream found, or null.
    const std::string *stream_damage() const noexcept {
        if (reader_.python && reader_.python->damaged())
            return &reader_.python->damage();
        if (reader_.view != nullptr && reader_.view->damaged())
            return &reader_.view->damage();
        return nullptr;
    }

    void check_streams(const reader_streams &streams, laszip_I32 result, const char *what) const {
        if (streams.python)
            check_call(handle_, result, streams.python.get(), what);
        else if (streams.view != nullptr)
            check_call(handle_, result, streams.view, what);
        else
            handle_.check(result);
    }

    // After each call on the open reader: a failure marks the reader broken.
    void check_reader(laszip_I32 result, const char *what) {
        if (call_failed(result, reader_.python.get()) || call_failed(result, reader_.view)) {
            read_failed_ = true;
            check_streams(reader_, result, what);
        }
    }

    // After each call on the writer.
    void check_writer(laszip_I32 result, const char *what) {
        check_call(handle_, result, writer_buffer_.get(), what);
    }

    call_latch latch_;
    laszip_handle handle_{latch_};
    laszip_header *header_ = nullptr;
    laszip_point *point_ = nullptr;
    reader_streams reader_;
    // The structure of the file the reader reads through a stream of ours,
    // and where its records end.
    input_chunks chunks_;
    record_end ends_;
    std::unique_ptr<descriptor_ostreambuf> writer_buffer_;
    std::unique_ptr<std::ostream> writer_stream_;

    bool read_failed_ = false;
    std::uint64_t points_read_ = 0;
    std::uint64_t points_total_ = 0;
    std::uint64_t points_written_ = 0;
};

namespace {

// read_point runs once per point, so it is a method descriptor of the type's
// own (METH_NOARGS): a call then costs the interpreter's call and nothing
// more, where pybind11's dispatch adds its overload loop, the self caster and
// the result cast, about as much again as LASzip's own decoding of a point.
PyObject *read_point_method(PyObject *self, PyObject *) {
    las_zip_dll *native = native_of<las_zip_dll>(self, "LasZipDll.read_point");
    if (native == nullptr)
        return nullptr;
    try {
        native->read_point();
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef read_point_definition = {"read_point", read_point_method, METH_NOARGS,
                                     "read_point($self, /)\n--\n\n"};

} // namespace

void register_las_zip_dll(py::module_ &m) {
    using dll = las_zip_dll;
    using self = self_of<dll>;
    auto bound = py::class_<dll>(m, "LasZipDll", collectable<dll>());
    bound.def(py::init<>())
        .def("open_reader",
             [](self d, const file_name &name) { return d->open_reader(name.bytes); })
        .def("open_reader",
             [](self d, const py::object &file_object) { return d->open_reader(file_object); })
        .def_property_readonly("header", method<&dll::header>,
                               py::return_value_policy::reference_internal)
        .def_property_readonly("point", method<&dll::point>,
                               py::return_value_policy::reference_internal)
        .def("read_point", method<&dll::read_point>)
        .def("close_reader", method<&dll::close_reader>)
        .def("close_writer", method<&dll::close_writer>)
        .def("set_header",
             [](self d, record_argument<laszip_header> header) { d->set_header(header.get()); })
        .def("get_warning", method<&dll::get_warning>)
        .def("set_point_type_and_size", method<&dll::set_point_type_and_size>)
        .def("set_point",
             [](self d, record_argument<laszip_point> point) { d->set_point(point.get()); })
        .def("write_point", method<&dll::write_point>)
        .def("update_inventory", method<&dll::update_inventory>)
        // On a file name only: compressing onto a Python file object is
        // LasZipper's work, through its own output stream buffer.
        .def("open_writer", [](self d, const file_name &name, bool compress) {
            d->open_writer(name.bytes, compress);
        });
    with_block_and_repr<dll>(bound);
    // In read_point's place among the attributes, which keep their order.
    PyObject *descriptor =
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(bound.ptr()), &read_point_definition);
    if (descriptor == nullptr)
        throw py::error_already_set();
    bound.attr("read_point") = py::reinterpret_steal<py::object>(descriptor);
}
