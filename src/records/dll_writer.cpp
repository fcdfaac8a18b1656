#include "base/python.h"

#include "records/dll_writer.h"

#include "base/laszip_error.h"
#include "base/resource_warning.h"
#include "records/file_name.h"

#include <sys/stat.h>

#include <stdexcept>

namespace {
constexpr const char *writing_header = "the writer failed writing the header";
constexpr const char *writing_point = "the writer failed writing a point";
constexpr const char *finishing = "the writer failed finishing the file";
} // namespace

void dll_writer::check_own_process(const char *what) const {
    if (buffer_ && buffer_->foreign())
        throw std::runtime_error(
            std::string(what) +
            ": the writer was opened before a fork, in another process; its file belongs to "
            "that process, so it cannot be written or completed from here");
}

void dll_writer::open(const std::string &file_name, bool compress) {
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
    // LASzip refuses a writer beside a reader too, in its own words, but only
    // once the file is made: it would truncate the file given, which may be
    // the one being read.
    if (handle_.reader_open())
        throw laszip_error("reader is already open");
    handle_.check_for_writing("open_writer");
    // The file is written through a descriptor of our own, so that every
    // failed write is seen and a writer given up zeroes the signature of
    // the very file it wrote.
    buffer_ = std::make_unique<descriptor_ostreambuf>(file_name);
    stream_ = std::make_unique<std::ostream>(buffer_.get());
    const laszip_I32 result = handle_.open_writer(*stream_, compress, false);
    if (call_failed(result, buffer_.get())) {
        // Refused by LASzip, or the file failed under the header: nothing
        // finished-looking is left.
        try {
            check(result, writing_header);
        } catch (...) {
            abandon_output();
            throw;
        }
    }
    points_written_ = 0;
}

void dll_writer::close() {
    const auto scope = latch_.enter("LasZipDll.close_writer");
    if (!handle_.writer_open())
        return;
    check_own_process("close_writer");
    const laszip_I32 result = handle_.close_writer();
    descriptor_ostreambuf *buffer = buffer_.get();
    if (buffer != nullptr) {
        buffer->pubsync();
        if (!call_failed(result, buffer))
            buffer->finish();
    }
    if (call_failed(result, buffer)) {
        // A file LASzip could not finish must not pass for a finished one.
        try {
            check(result, finishing);
        } catch (...) {
            if (buffer != nullptr)
                buffer->abandon();
            release();
            throw;
        }
    }
    release();
}

void dll_writer::write_point() {
    const auto scope = latch_.enter("LasZipDll.write_point");
    // laszip_write_point dereferences the writer without checking it
    // exists (also after an open_writer that failed half-way).
    if (!handle_.writer_open())
        throw laszip_error("write_point: no writer is open");
    check_own_process("write_point");
    check(laszip_write_point(handle_.get()), writing_point);
    ++points_written_;
}

void dll_writer::update_inventory() {
    const auto scope = latch_.enter("LasZipDll.update_inventory");
    // Counted into no writer, the points would be stated in the header
    // of the next file this handle writes.
    if (!handle_.writer_open())
        throw laszip_error("update_inventory: no writer is open");
    check_own_process("update_inventory");
    handle_.update_inventory();
}

void dll_writer::abandon_unfinished() noexcept {
    if (!handle_.writer_open())
        return;
    // In a forked child the file is the parent's: it is let go (the buffer
    // writes nothing there), with nothing to warn about.
    if (!buffer_ || !buffer_->foreign())
        warn_unfinished("LasZipDll was dropped with its writer open: the output is unfinished, "
                        "and its file signature has been zeroed");
    abandon_output();
}

void dll_writer::abandon_output() noexcept {
    if (buffer_)
        buffer_->discard();
    handle_.close_writer();
    if (buffer_)
        buffer_->abandon();
    release();
}

void dll_writer::release() noexcept {
    stream_.reset();
    buffer_.reset();
}

void dll_writer::check(laszip_I32 result, const char *what) {
    check_call(handle_, result, buffer_.get(), what);
}
