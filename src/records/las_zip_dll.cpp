#include "base/python.h"

#include "records/register.h"

#include "base/bound_object.h"
#include "base/laszip_error.h"
#include "base/laszip_handle.h"
#include "base/resource_warning.h"
#include "codecs/input_guards.h"
#include "codecs/record_end.h"
#include "records/point_extra_bytes.h"
#include "records/record_argument.h"
#include "streams/python_istreambuf.h"
#include "streams/replay_filebuf.h"
#include "streams/view_filebuf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <laszip/laszip_api.h>

#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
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

constexpr const char *reading_header =
    "the file object failed while LASzip was reading the header";

// Extra-byte storage of a handle's point. LASzip allocates it with new[] when
// a reader or writer opens and deletes it at the next open and in
// laszip_destroy, while numpy arrays read from LasZipDll.point.extra_bytes
// view it. So before every open the handle's record lets go of the storage,
// and this keeper owns it from then on: an array read earlier keeps the bytes
// of the last point it saw, and the storage goes with the last such array.
struct extra_bytes_storage {
    extra_bytes_storage(laszip_U8 *data, laszip_I32 size) : data(data), size(size) {}
    extra_bytes_storage(const extra_bytes_storage &) = delete;
    extra_bytes_storage &operator=(const extra_bytes_storage &) = delete;
    // Same global operator new[] / delete[] as the library's: one C++ runtime.
    ~extra_bytes_storage() {
        if (owned)
            delete[] data;
    }

    laszip_U8 *const data;
    // The count the library allocated, which the record's own count can lose:
    // laszip_set_point copies the given point's count even when it refuses.
    const laszip_I32 size;
    // Set once the handle's record no longer points here.
    bool owned = false;
};

// The base of an extra_bytes array of a handle's point.
struct extra_bytes_base {
    std::shared_ptr<extra_bytes_storage> storage;
    py::object point;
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
        // The reader goes before the stream it reads.
        handle_.reset();
        istream_.reset();
        istreambuf_.reset();
        filebuf_.reset();
    }

    bool open_reader(const std::string &file_name) {
        const auto scope = latch_.enter("LasZipDll.open_reader");
        check_file_name(file_name);
        // A name that is not a regular file (a named pipe, /dev/stdin) can be
        // read once only: the checks and LASzip must share one stream of it.
        struct stat status{};
        if (::stat(file_name.c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
            !S_ISDIR(status.st_mode))
            return open_reader_on(std::make_unique<replay_filebuf>(file_name), nullptr, {});
        if (!handle_.reader_open()) {
            // Through its own FILE LASzip would read the chunk table and the
            // EVLRs as points for a raised count, and layered chunks whose
            // layer sizes cannot be checked: it reads through a buffer that
            // shows it the file as the checks see it.
            const input_chunks chunks = check_input_structure(file_name);
            auto buffer = std::make_unique<view_filebuf>(file_name, chunks.layers);
            buffer->show(chunks.view);
            view_filebuf *view = buffer.get();
            return open_reader_on(std::move(buffer), view, chunks);
        }
        laszip_BOOL compressed = 0;
        before_open();
        const laszip_I32 result = handle_.open_reader(file_name.c_str(), &compressed);
        after_open(result == 0);
        handle_.check(result);
        chunks_ = input_chunks();
        start_reading<python_istreambuf>(compressed != 0, nullptr, nullptr);
        reader_on_stream_ = false;
        return compressed != 0;
    }

    bool open_reader(const py::object &file_object) {
        const auto scope = latch_.enter("LasZipDll.open_reader");
        // Built aside, and put in place only once the reader is open: a
        // refused second open must leave the open reader its stream.
        auto buffer = std::make_unique<python_istreambuf>(file_object);
        auto stream = std::make_unique<std::istream>(buffer.get());
        input_chunks chunks;
        if (!handle_.reader_open()) {
            chunks = check_input_structure(*stream, *buffer);
            buffer->guard_layers(chunks.layers);
            buffer->show(chunks.view);
        }
        laszip_BOOL compressed = 0;
        before_open();
        const laszip_I32 result = handle_.open_reader(*stream, &compressed);
        after_open(result == 0);
        if (result != 0) {
            buffer->throw_if_failed(reading_header);
            handle_.check(result);
        }
        chunks_ = chunks;
        start_reading(compressed != 0, buffer.get(), stream.get());
        install(std::move(buffer), nullptr, std::move(stream));
        reader_on_stream_ = true;
        return compressed != 0;
    }

    laszip_header *header() {
        laszip_header *header = nullptr;
        handle_.check(laszip_get_header_pointer(handle_.get(), &header));
        return header;
    }

    laszip_point *point() {
        laszip_point *point = nullptr;
        handle_.check(laszip_get_point_pointer(handle_.get(), &point));
        return point;
    }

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
        if (result != 0 || stream_failed())
            read_failed_ = true;
        check_stream("the file object failed while LASzip was reading a point");
        if (const std::string *damage = stream_damage()) {
            read_failed_ = true;
            ends_.fail(points_read_, *damage);
        }
        if (result != 0 && (reader_on_stream_ || view_ != nullptr)) {
            const std::int64_t ended =
                reader_on_stream_ ? istreambuf_->ended_at() : view_->ended_at();
            const std::string why = ends_.why(
                points_read_, ended, "", ended >= 0 ? "" : laszip_error(handle_.get()).what());
            if (ended >= 0)
                ends_.stop(points_read_, why);
            ends_.fail(points_read_, why);
        }
        handle_.check(result);
        if (reader_on_stream_ ? istreambuf_->chunk_begun()
                              : view_ != nullptr && view_->chunk_begun())
            chunk_begun();
        ++points_read_;
    }

    void close_reader() {
        const auto scope = latch_.enter("LasZipDll.close_reader");
        if (!handle_.reader_open())
            return;
        const laszip_I32 result = handle_.close_reader();
        check_stream("the file object failed while LASzip was closing the reader");
        handle_.check(result);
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
        before_open();
        laszip_I32 result = 0;
        try {
            result = handle_.open_writer(file_name.c_str(), compress);
        } catch (...) {
            after_open(false);
            throw;
        }
        after_open(result == 0);
        handle_.check(result);
        writer_name_ = file_name;
        points_written_ = 0;
    }

    void close_writer() {
        const auto scope = latch_.enter("LasZipDll.close_writer");
        handle_.check(handle_.close_writer());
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
        if (&point == point_)
            throw std::invalid_argument("set_point: this is the handle's own point");
        handle_.check_point_source(point, "set_point");
        // LASzip copies the given point's count of extra bytes into the
        // handle's storage, whatever that storage's size.
        const laszip_I32 size = extra_bytes_size();
        if (point.extra_bytes != nullptr && point_->extra_bytes != nullptr &&
            point.num_extra_bytes != size)
            throw std::invalid_argument(
                "set_point: the point has " + std::to_string(point.num_extra_bytes) +
                " extra bytes but this handle's point has " + std::to_string(size));
        const laszip_I32 result = laszip_set_point(handle_.get(), &point);
        point_->num_extra_bytes = size;
        handle_.check(result);
    }

    void write_point() {
        const auto scope = latch_.enter("LasZipDll.write_point");
        // laszip_write_point dereferences the writer without checking it
        // exists (also after an open_writer that failed half-way).
        if (!handle_.writer_open())
            throw laszip_error("write_point: no writer is open");
        handle_.check(laszip_write_point(handle_.get()));
        ++points_written_;
    }

    // A with-block closes what is open. Left by an exception, the writer's
    // file is abandoned instead of completed, and a failing close of the
    // reader is not raised over that exception.
    void exit(bool clean) {
        if (clean) {
            close_reader();
            close_writer();
            return;
        }
        const auto scope = latch_.enter("LasZipDll.__exit__");
        handle_.close_reader();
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

    void update_inventory() {
        const auto scope = latch_.enter("LasZipDll.update_inventory");
        handle_.update_inventory();
    }

    int traverse(visitproc visit, void *arg) const {
        return istreambuf_ ? istreambuf_->traverse(visit, arg) : 0;
    }
    void clear_references() noexcept {
        abandon_unfinished();
        if (istreambuf_)
            istreambuf_->clear_references();
    }

    py::object extra_bytes_owner(py::handle point) {
        if (!extra_ || extra_->data != point_->extra_bytes)
            extra_ = std::make_shared<extra_bytes_storage>(point_->extra_bytes,
                                                           point_->num_extra_bytes);
        auto base = std::make_unique<extra_bytes_base>(
            extra_bytes_base{extra_, py::reinterpret_borrow<py::object>(point)});
        py::capsule capsule(base.get(),
                            [](void *p) { delete static_cast<extra_bytes_base *>(p); });
        base.release();
        return std::move(capsule);
    }

private:
    // Closes the writer, then zeros the file's signature, so that no LAS
    // reader takes it for a finished file. Failures are ignored: the caller
    // is giving the output up.
    void abandon_unfinished() noexcept {
        if (!handle_.writer_open())
            return;
        warn_unfinished("LasZipDll was dropped with its writer open: the output is unfinished, "
                        "and its file signature has been zeroed");
        abandon_writer();
    }

    void abandon_writer() noexcept {
        handle_.close_writer();
        const int fd = ::open(writer_name_.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd == -1)
            return;
        const char zeros[4] = {};
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, zeros, sizeof zeros, 0);
        ::close(fd);
    }

    static void check_file_name(const std::string &file_name) {
        if (file_name.find('\0') != std::string::npos)
            throw std::invalid_argument("the file name contains a NUL character");
    }

    laszip_I32 extra_bytes_size() const noexcept {
        if (point_->extra_bytes == nullptr)
            return 0;
        if (extra_ && extra_->data == point_->extra_bytes)
            return extra_->size;
        return point_->num_extra_bytes;
    }

    // A reader on a name through a native stream buffer of ours: for a name
    // that can be read once only (which the checks must read through the
    // same buffer), or `view`, showing the file of `chunks`.
    bool open_reader_on(std::unique_ptr<std::streambuf> buffer, view_filebuf *view,
                        const input_chunks &chunks) {
        auto stream = std::make_unique<std::istream>(buffer.get());
        if (view == nullptr && !handle_.reader_open())
            check_input_structure(*stream);
        laszip_BOOL compressed = 0;
        before_open();
        const laszip_I32 result = handle_.open_reader(*stream, &compressed);
        after_open(result == 0);
        handle_.check(result);
        chunks_ = view != nullptr ? chunks : input_chunks();
        start_reading(compressed != 0, view, stream.get());
        install(nullptr, std::move(buffer), std::move(stream));
        view_ = view;
        reader_on_stream_ = false;
        return compressed != 0;
    }

    // The streams of a newly opened reader replace the old ones, the stream
    // before its buffer.
    void install(std::unique_ptr<python_istreambuf> python_buffer,
                 std::unique_ptr<std::streambuf> file_buffer,
                 std::unique_ptr<std::istream> stream) {
        istream_.reset();
        istreambuf_.reset();
        filebuf_.reset();
        view_ = nullptr;
        istreambuf_ = std::move(python_buffer);
        filebuf_ = std::move(file_buffer);
        istream_ = std::move(stream);
    }

    // Opening a reader or a writer makes LASzip delete the point's extra-byte
    // storage before it builds new storage.
    void before_open() {
        if (point_->extra_bytes == nullptr)
            return;
        if (!extra_ || extra_->data != point_->extra_bytes)
            extra_ = std::make_shared<extra_bytes_storage>(point_->extra_bytes,
                                                           point_->num_extra_bytes);
        released_ = std::move(extra_);
        released_->owned = true;
        point_->extra_bytes = nullptr;
        point_->num_extra_bytes = 0;
    }

    void after_open(bool succeeded) {
        if (released_ && !succeeded && point_->extra_bytes == nullptr) {
            // Refused before the library built anything (a reader or writer
            // already open): the old storage is the handle's again.
            released_->owned = false;
            point_->extra_bytes = released_->data;
            point_->num_extra_bytes = released_->size;
            extra_ = std::move(released_);
            return;
        }
        released_.reset();
        if (point_->extra_bytes != nullptr)
            extra_ = std::make_shared<extra_bytes_storage>(point_->extra_bytes,
                                                           point_->num_extra_bytes);
    }

    // After a successful open. `buffer` is the new stream's buffer and
    // `stream` the stream, or both null for a file name.
    template <typename Buffer>
    void start_reading(bool compressed, Buffer *buffer, std::istream *stream) {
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
                !failed(*buffer) && !buffer->damaged())
                result = reopen_untabled(*buffer, *stream);
        }
        if (result != 0 || (buffer != nullptr && failed(*buffer))) {
            // The open is undone: the reader must not outlive this call on a
            // stream that is about to go, nor present a header read from a
            // failed one. Closing would overwrite the error text.
            std::optional<laszip_error> error;
            if (result != 0)
                error.emplace(handle_.get());
            handle_.close_reader();
            if (buffer != nullptr)
                throw_if_failed(*buffer);
            throw *error;
        }
        stream_failure_reported_ = false;
        read_failed_ = false;
        points_read_ = 0;
        // LASzip's own count of the points to read; for LAS 1.4 counts that
        // disagree, the one the structure confirms, shown in both fields.
        points_total_ = header_->number_of_point_records != 0
                            ? header_->number_of_point_records
                            : header_->extended_number_of_point_records;
        if (chunks_.recount) {
            points_total_ = chunks_.count;
            header_->number_of_point_records =
                points_total_ <= 0xFFFFFFFF ? static_cast<laszip_U32>(points_total_) : 0;
            header_->extended_number_of_point_records = points_total_;
        }
        ends_.reset(chunks_, points_total_);
    }

    // A layered chunk began at the read of the current point.
    void chunk_begun() {
        if (reader_on_stream_) {
            istreambuf_->clear_chunk_begun();
            ends_.chunk_begun(points_read_, istreambuf_->chunk_points(),
                              istreambuf_->chunk_start());
        } else {
            view_->clear_chunk_begun();
            ends_.chunk_begun(points_read_, view_->chunk_points(), view_->chunk_start());
        }
        if (points_read_ >= ends_.known()) {
            read_failed_ = true;
            ends_.raise();
        }
    }

    static bool failed(const python_istreambuf &buffer) noexcept { return buffer.failed(); }
    static bool failed(const view_filebuf &) noexcept { return false; }
    static void throw_if_failed(python_istreambuf &buffer) {
        buffer.throw_if_failed(reading_header);
    }
    static void throw_if_failed(view_filebuf &) {}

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
        before_open();
        const laszip_I32 result = handle_.open_reader(stream, &compressed);
        after_open(result == 0);
        if (result != 0) {
            throw_if_failed(buffer);
            handle_.check(result);
        }
        return laszip_seek_point(handle_.get(), 0);
    }

    // What the layer checks of the reader's stream found, or null.
    const std::string *stream_damage() const noexcept {
        if (reader_on_stream_ && istreambuf_ && istreambuf_->damaged())
            return &istreambuf_->damage();
        if (view_ != nullptr && view_->damaged())
            return &view_->damage();
        return nullptr;
    }

    bool stream_failed() const noexcept {
        return reader_on_stream_ && istreambuf_ && istreambuf_->failed();
    }

    // Raises the file object's failure once; the stream buffer keeps it, and
    // close_reader after a failed read_point must not raise it again.
    void check_stream(const char *what) {
        if (!stream_failed() || stream_failure_reported_)
            return;
        stream_failure_reported_ = true;
        istreambuf_->throw_if_failed(what);
    }

    call_latch latch_;
    // Its records lead back here through the handles' registry.
    laszip_handle handle_{latch_, this};
    laszip_header *header_ = nullptr;
    laszip_point *point_ = nullptr;
    std::unique_ptr<python_istreambuf> istreambuf_;
    // A native stream buffer of a reader opened by name through a stream.
    std::unique_ptr<std::streambuf> filebuf_;
    view_filebuf *view_ = nullptr;
    std::unique_ptr<std::istream> istream_;

    bool reader_on_stream_ = false;
    // The structure of the file the reader reads through a file object, and
    // where its records end.
    input_chunks chunks_;
    record_end ends_;
    bool stream_failure_reported_ = false;
    bool read_failed_ = false;
    std::uint64_t points_read_ = 0;
    std::uint64_t points_total_ = 0;
    std::uint64_t points_written_ = 0;
    std::string writer_name_;
    std::shared_ptr<extra_bytes_storage> extra_;
    std::shared_ptr<extra_bytes_storage> released_;
};

py::object extra_bytes_owner(py::handle point, const laszip_point &record) {
    if (auto *owner = static_cast<las_zip_dll *>(laszip_handle::owner_object(&record)))
        return owner->extra_bytes_owner(point);
    return py::reinterpret_borrow<py::object>(point);
}

namespace {

// read_point runs once per point, so it is a method descriptor of the type's
// own (METH_NOARGS): a call then costs the interpreter's call and nothing
// more, where pybind11's dispatch adds its overload loop, the self caster and
// the result cast, about as much again as LASzip's own decoding of a point.
// The descriptor ensures self is a LasZipDll; the attribute slot has refused
// an uninitialised one before the method is found, but the descriptor can be
// called unbound too.
PyObject *read_point_method(PyObject *self, PyObject *) {
    if (!bound_slots::initialised(self)) {
        bound_slots::refuse_uninitialised(self);
        return nullptr;
    }
    auto *native = reinterpret_cast<py::detail::instance *>(self)
                       ->get_value_and_holder()
                       .value_ptr<las_zip_dll>();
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
    auto bound = py::class_<dll>(m, "LasZipDll", collectable<dll>());
    bound.def(py::init<>())
        .def("open_reader",
             [](dll &self, const file_name &name) { return self.open_reader(name.bytes); })
        .def("open_reader", py::overload_cast<const py::object &>(&dll::open_reader))
        .def_property_readonly("header", &dll::header, py::return_value_policy::reference_internal)
        .def_property_readonly("point", &dll::point, py::return_value_policy::reference_internal)
        .def("read_point", &dll::read_point)
        .def("close_reader", &dll::close_reader)
        .def("close_writer", &dll::close_writer)
        .def("set_header",
             [](dll &self, record_argument<laszip_header> header) {
                 self.set_header(header.get());
             })
        .def("get_warning", &dll::get_warning)
        .def("set_point_type_and_size", &dll::set_point_type_and_size)
        .def("set_point",
             [](dll &self, record_argument<laszip_point> point) { self.set_point(point.get()); })
        .def("write_point", &dll::write_point)
        .def("update_inventory", &dll::update_inventory)
        // On a file name only: compressing onto a Python file object is
        // LasZipper's work, through its own output stream buffer.
        .def("open_writer", [](dll &self, const file_name &name, bool compress) {
            self.open_writer(name.bytes, compress);
        });
    with_block_and_repr<dll>(bound);
    // In read_point's place among the attributes, which keep their order.
    PyObject *method =
        PyDescr_NewMethod(reinterpret_cast<PyTypeObject *>(bound.ptr()), &read_point_definition);
    if (method == nullptr)
        throw py::error_already_set();
    bound.attr("read_point") = py::reinterpret_steal<py::object>(method);
}
