#include "base/python.h"

#include "reading/reader_source.h"

#include "base/laszip_error.h"
#include "streams/python_istreambuf.h"
#include "streams/replay_filebuf.h"
#include "streams/view_filebuf.h"

#include <utility>

void reader_source::restart() {
    clear_failure();
    guard_.clear_damage();
    // The checks must see the file's own bytes: through the last view they
    // would read the table pointer it shows, take the file for an
    // interrupted compressor's, and show LASzip the real pointer.
    guard_.guard_layers({});
    guard_.show({});
    stream_.clear();
    stream_.seekg(0);
}

namespace {

// What the checks found, shown to the reader.
input_chunks shown(stream_guard &guard, input_chunks chunks) {
    guard.guard_layers(chunks.layers);
    guard.show(chunks.view);
    return chunks;
}

class file_object_reader_source final : public reader_source {
public:
    explicit file_object_reader_source(const py::object &file_object)
        : buffer_(file_object, guard_) {
        guard_.watch(buffer_);
        stream_.rdbuf(&buffer_);
    }

    input_chunks check() override {
        check_start_position(buffer_);
        return shown(guard_, check_input_structure(stream_, buffer_));
    }
    open_progress progress(const input_chunks &chunks) const override {
        const python_istreambuf *buffer = &buffer_;
        return {chunks.vlrs, [buffer] { return buffer->failure_position(); }};
    }
    void clear_failure() noexcept override { buffer_.clear_failure(); }
    int traverse(visitproc visit, void *arg) const override {
        return buffer_.traverse(visit, arg);
    }
    void clear_references() noexcept override { buffer_.clear_references(); }
    bool holds_descriptors() const noexcept override { return false; }

private:
    python_istreambuf buffer_;
};

// Through its own FILE LASzip would read the chunk table and the EVLRs as
// points for a raised count, and layered chunks whose layer sizes cannot be
// checked: it reads through a buffer that shows it the file as the checks
// see it.
class named_file_reader_source final : public reader_source {
public:
    explicit named_file_reader_source(const std::string &file_name)
        : file_name_(file_name), view_(file_name, guard_) {
        stream_.rdbuf(&view_);
    }

    input_chunks check() override { return shown(guard_, check_input_structure(file_name_)); }

private:
    std::string file_name_;
    view_filebuf view_;
};

// The checks and LASzip share one replaying buffer of the data, which
// LASzip reads through the same view as a file's.
class named_pipe_reader_source final : public reader_source {
public:
    explicit named_pipe_reader_source(const std::string &file_name)
        : replay_(file_name), view_(replay_, guard_) {
        stream_.rdbuf(&view_);
    }

    input_chunks check() override {
        std::istream in(&replay_);
        in.seekg(0);
        input_chunks chunks;
        // Data cut short by a signal handler that raised is no verdict on
        // the file: the handler's exception comes first.
        try {
            chunks = check_input_structure(in);
        } catch (const laszip_error &) {
            replay_.throw_if_interrupted();
            throw;
        }
        replay_.throw_if_interrupted();
        return shown(guard_, std::move(chunks));
    }
    bool interrupted() const noexcept override { return replay_.interrupted(); }
    void throw_if_interrupted() override { replay_.throw_if_interrupted(); }

private:
    replay_filebuf replay_;
    view_filebuf view_;
};

} // namespace

std::unique_ptr<reader_source> file_object_source(const py::object &file_object) {
    return std::make_unique<file_object_reader_source>(file_object);
}

std::unique_ptr<reader_source> named_file_source(const std::string &file_name) {
    return std::make_unique<named_file_reader_source>(file_name);
}

std::unique_ptr<reader_source> named_pipe_source(const std::string &file_name) {
    return std::make_unique<named_pipe_reader_source>(file_name);
}
