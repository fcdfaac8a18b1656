#include "base/python.h"

#include "records/dll_reader.h"

#include "records/file_name.h"

#include <sys/stat.h>

#include <utility>

namespace {

constexpr reader_rules dll_rules = {
    "the file object failed while LASzip was reading a point",
    reading_header,
    "the file object failed while LASzip was closing the reader",
    false,
};

} // namespace

bool dll_reader::open(const std::string &file_name) {
    const auto scope = latch_.enter("LasZipDll.open_reader");
    check_file_name(file_name);
    laszip_BOOL compressed = 0;
    // Beside a reader or a writer LASzip refuses before it opens the file:
    // a named pipe is then neither waited for nor drained.
    if (handle_.reader_open() || handle_.writer_open()) {
        // LASzip's to refuse, without a byte read.
        handle_.check(handle_.open_reader(file_name.c_str(), &compressed));
        return compressed != 0;
    }
    // A name that is not a regular file (a named pipe, /dev/stdin) can be
    // read once only: its bytes are kept as they arrive.
    struct stat status{};
    const bool once = ::stat(file_name.c_str(), &status) == 0 && !S_ISREG(status.st_mode) &&
                      !S_ISDIR(status.st_mode);
    return start(once ? named_pipe_source(file_name) : named_file_source(file_name));
}

bool dll_reader::open(const py::object &file_object) {
    const auto scope = latch_.enter("LasZipDll.open_reader");
    std::unique_ptr<reader_source> source = file_object_source(file_object);
    if (handle_.reader_open() || handle_.writer_open()) {
        // LASzip's to refuse, without a byte read.
        laszip_BOOL compressed = 0;
        const laszip_I32 result = handle_.open_reader(source->stream(), &compressed);
        check_call(handle_, result, &source->guard(), reading_header);
        return compressed != 0;
    }
    return start(std::move(source));
}

bool dll_reader::start(std::unique_ptr<reader_source> source) {
    auto reader = std::make_unique<guarded_reader>(handle_, std::move(source), dll_rules);
    reader_ = std::move(reader);
    return reader_->compressed();
}

void dll_reader::close() {
    const auto scope = latch_.enter("LasZipDll.close_reader");
    if (!handle_.reader_open() || !reader_)
        return;
    // Also when the close raises.
    struct release_when_closed {
        dll_reader &reader;
        ~release_when_closed() {
            if (!reader.handle_.reader_open())
                reader.release_native();
        }
    } release{*this};
    reader_->close();
}

void dll_reader::close_unraised() noexcept {
    if (handle_.reader_open() && handle_.close_reader() == 0)
        release_native();
}

void dll_reader::release_native() noexcept {
    if (reader_ && reader_->holds_descriptors())
        reader_.reset();
}
