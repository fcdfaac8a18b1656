#include "base/python.h"

#include "records/dll_reader.h"

#include "reading/guarded_reader.h"
#include "records/file_name.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

namespace {
constexpr const char *reading_point = "the file object failed while LASzip was reading a point";
constexpr const char *closing_reader =
    "the file object failed while LASzip was closing the reader";
} // namespace

bool dll_reader::open(const std::string &file_name) {
    const auto scope = latch_.enter("LasZipDll.open_reader");
    check_file_name(file_name);
    reader_streams streams;
    input_chunks chunks;
    // A name that is not a regular file (a named pipe, /dev/stdin) can be
    // read once only: the checks and LASzip share one replaying buffer of
    // it, which LASzip reads through the same view as a file's.
    struct stat status{};
    const bool once = ::stat(file_name.c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
                      !S_ISDIR(status.st_mode);
    if (once) {
        streams.replay = std::make_unique<replay_filebuf>(file_name);
        if (handle_.reader_open()) {
            // Refused by LASzip below, without a byte read.
            streams.stream = std::make_unique<std::istream>(streams.replay.get());
        } else {
            std::istream in(streams.replay.get());
            // Data cut short by a signal handler that raised is no
            // verdict on the file: the handler's exception comes first.
            try {
                chunks = check_input_structure(in);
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
    }
    if (!handle_.reader_open()) {
        streams.guard = std::make_unique<stream_guard>();
        streams.guard->guard_layers(chunks.layers);
        streams.view = streams.replay
                           ? std::make_unique<view_filebuf>(*streams.replay, *streams.guard)
                           : std::make_unique<view_filebuf>(file_name, *streams.guard);
        streams.guard->show(chunks.view);
        streams.stream = std::make_unique<std::istream>(streams.view.get());
    }
    return open_on(std::move(streams), file_name.c_str(), nullptr, chunks);
}

bool dll_reader::open(const py::object &file_object) {
    const auto scope = latch_.enter("LasZipDll.open_reader");
    reader_streams streams;
    streams.guard = std::make_unique<stream_guard>();
    streams.python = std::make_unique<python_istreambuf>(file_object, *streams.guard);
    streams.guard->watch(*streams.python);
    streams.stream = std::make_unique<std::istream>(streams.python.get());
    open_progress progress;
    input_chunks chunks;
    // Checked as LasUnZipper checks it (a second open is LASzip's to refuse).
    if (!handle_.reader_open()) {
        chunks = check_file_object(*streams.guard, *streams.python, *streams.stream);
        progress = file_object_progress(chunks, *streams.python);
    }
    return open_on(std::move(streams), nullptr, &progress, chunks);
}

void dll_reader::close() {
    const auto scope = latch_.enter("LasZipDll.close_reader");
    if (!handle_.reader_open())
        return;
    const laszip_I32 result = handle_.close_reader();
    // Also when what the streams have to say is raised below.
    struct release_when_closed {
        dll_reader &reader;
        ~release_when_closed() {
            if (!reader.handle_.reader_open())
                reader.release_native();
        }
    } release{*this};
    // A failure that a read_point raised is not raised again.
    if (read_failed_)
        handle_.check(result);
    else
        check_streams(streams_, result, closing_reader);
}

void dll_reader::close_unraised() noexcept {
    if (handle_.reader_open() && handle_.close_reader() == 0)
        release_native();
}

void dll_reader::release_native() noexcept {
    if (streams_.view || streams_.replay) {
        streams_.stream.reset();
        streams_.view.reset();
        streams_.replay.reset();
    }
}

bool dll_reader::open_on(reader_streams streams, const char *file_name,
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
    chunks_ = streams.guard ? chunks : input_chunks();
    try {
        start_reading(compressed != 0, streams);
    } catch (const laszip_error &) {
        raise_interruption(handle_.reader_open());
        throw;
    }
    raise_interruption(true);
    streams_ = std::move(streams);
    return compressed != 0;
}

void dll_reader::start_reading(bool compressed, const reader_streams &streams) {
    stream_guard *guard = streams.guard.get();
    laszip_I32 result = 0;
    if (compressed) {
        // When the chunk table's offset or its header is cut off, LASzip
        // opens the reader anyway and its first laszip_read_point writes
        // through a null pointer; a seek to the first point sets the
        // decoder up so that the read fails cleanly instead.
        if (guard != nullptr)
            guard->clear_ended();
        result = laszip_seek_point(handle_.get(), 0);
        if (guard != nullptr && chunks_.table_at >= 0 && guard->ended() &&
            !call_failed(0, guard)) {
            result = reopen_untabled(handle_, *guard, chunks_, *streams.stream);
            if (call_failed(result, guard))
                check_call(handle_, result, guard, reading_header);
            result = laszip_seek_point(handle_.get(), 0);
        }
    }
    if (call_failed(result, guard)) {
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
    points_total_ = points_to_read(*header_, chunks_);
    show_count(*header_, chunks_);
    ends_.reset(chunks_, points_total_);
}

void dll_reader::read_failed(laszip_I32 result) {
    read_failed_ = true;
    if (stream_guard *guard = streams_.guard.get()) {
        guard->throw_if_failed(reading_point);
        if (result != 0 || guard->damaged())
            ends_.read_failed(*guard, handle_.get(), result, points_read_);
    }
    check_streams(streams_, result, reading_point);
    throw laszip_error("read_point: LASzip could not read the point");
}

void dll_reader::chunk_begun() {
    ends_.chunk_begun(*streams_.guard, points_read_);
    if (points_read_ >= ends_.known()) {
        read_failed_ = true;
        ends_.raise();
    }
}

void dll_reader::check_streams(const reader_streams &streams, laszip_I32 result,
                               const char *what) const {
    if (streams.guard)
        check_call(handle_, result, streams.guard.get(), what);
    else
        handle_.check(result);
}
