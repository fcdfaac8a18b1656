/*
 * Buffers a stream's output in memory and writes it to a file descriptor, remembering the first
 * failure. Writes fill the put area through xsputn and overflow; these, like seeks and sync, empty
 * it through flush_put_area, which hands the bytes to write(). Once a failure is kept, flushing is
 * refused, and writing and seeking with it. The owner ends with finish to keep the output, or with
 * abandon to give it up.
 */
#include "base/python.h"

#include "streams/descriptor_ostreambuf.h"

#include "base/laszip_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
constexpr std::size_t put_area_size = 65536;
} // namespace

descriptor_ostreambuf::descriptor_ostreambuf(const std::string &file_name)
    : fd_(::open(file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)),
      put_area_(put_area_size) {
    if (fd_ < 0)
        throw laszip_error(("cannot open file '" + file_name + "'").c_str());
    setp(put_area_.data(), put_area_.data() + put_area_.size());
}

// Closes without flushing: bytes still in the put area are lost unless finish() or a sync came
// first.
descriptor_ostreambuf::~descriptor_ostreambuf() {
    if (fd_ >= 0)
        ::close(fd_);
}

void descriptor_ostreambuf::keep_failure(int error) noexcept {
    // Only the first error is kept. The text must not stay empty, because failed() tests just
    // that.
    if (failure_.empty()) {
        try {
            failure_ = std::strerror(error);
        } catch (...) {
        }
        if (failure_.empty())
            failure_ = "a write failed";
    }
    // Without a put area the next write has to go through flush_put_area(), which refuses it.
    setp(nullptr, nullptr);
}

void descriptor_ostreambuf::throw_if_failed(const char *what) const {
    if (failed())
        throw laszip_error((std::string(what) + ": " + failure_).c_str());
}

bool descriptor_ostreambuf::flush_put_area() noexcept {
    if (failed() || fd_ < 0)
        return false;
    // In a forked child the bytes are dropped yet success is returned, so the stream there stays
    // good.
    if (foreign()) {
        setp(put_area_.data(), put_area_.data() + put_area_.size());
        return true;
    }
    const char *data = pbase();
    std::size_t left = static_cast<std::size_t>(pptr() - pbase());
    // write() may take less than asked: if it takes 40000 of 65536 bytes, 25536 are left for the
    // next round. When discarding, the loop is skipped and the bytes are dropped.
    while (left != 0 && !discarding_) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            // A write that takes no byte (a full disk reports ENOSPC only on
            // the next one) is a failure too.
            keep_failure(written < 0 ? errno : ENOSPC);
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    setp(put_area_.data(), put_area_.data() + put_area_.size());
    return true;
}

descriptor_ostreambuf::int_type descriptor_ostreambuf::overflow(int_type c) {
    if (!flush_put_area())
        return traits_type::eof();
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
    return c;
}

std::streamsize descriptor_ostreambuf::xsputn(const char_type *s, std::streamsize n) {
    std::streamsize done = 0;
    // 100000 bytes into an empty area go as 65536, a flush, then 34464. A failed flush returns the
    // count copied so far.
    while (done < n) {
        if (pptr() == epptr() && !flush_put_area())
            return done;
        const std::streamsize room = epptr() - pptr();
        const std::streamsize now = n - done < room ? n - done : room;
        std::memcpy(pptr(), s + done, static_cast<std::size_t>(now));
        pbump(static_cast<int>(now));
        done += now;
    }
    return done;
}

descriptor_ostreambuf::pos_type descriptor_ostreambuf::seekoff(off_type offset,
                                                               std::ios_base::seekdir direction,
                                                               std::ios_base::openmode) {
    const pos_type invalid(off_type(-1));
    // Buffered bytes must go out first, or the descriptor's offset lags: with 100 bytes buffered
    // at offset 65536, a position query gives 65636.
    if (!flush_put_area())
        return invalid;
    // The descriptor's offset is the parent's too.
    if (foreign())
        return pos_type(off_type(0));
    const int whence = direction == std::ios_base::beg   ? SEEK_SET
                       : direction == std::ios_base::cur ? SEEK_CUR
                                                         : SEEK_END;
    const off_t position = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (position < 0) {
        keep_failure(errno);
        return invalid;
    }
    return pos_type(off_type(position));
}

descriptor_ostreambuf::pos_type descriptor_ostreambuf::seekpos(pos_type position,
                                                               std::ios_base::openmode mode) {
    return seekoff(off_type(position), std::ios_base::beg, mode);
}

int descriptor_ostreambuf::sync() { return flush_put_area() ? 0 : -1; }

void descriptor_ostreambuf::finish() noexcept {
    flush_put_area();
    if (fd_ >= 0 && ::close(fd_) != 0 && !discarding_)
        keep_failure(errno);
    // Cleared even when close fails, so the destructor does not close it again.
    fd_ = -1;
}

void descriptor_ostreambuf::discard() noexcept {
    // What was written so far reaches the file (its signature is zeroed
    // next); what comes later, closing the writer, does not.
    flush_put_area();
    discarding_ = true;
    // After a failure the put area stays null, so later writes keep failing.
    if (!failed())
        setp(put_area_.data(), put_area_.data() + put_area_.size());
}

void descriptor_ostreambuf::abandon() noexcept {
    discard();
    if (fd_ < 0)
        return;
    if (foreign()) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // A file too short to hold a signature (a refused open wrote nothing)
    // stays as it is.
    struct stat status{};
    if (::fstat(fd_, &status) == 0 && status.st_size >= 4) {
        const char zeros[4] = {};
        [[maybe_unused]] const ssize_t written = ::pwrite(fd_, zeros, sizeof zeros, 0);
    }
    ::close(fd_);
    fd_ = -1;
}
