// A std::streambuf that writes a file of its own descriptor, for LASzip's
// writer on a file name.
//
// LASzip's own writer on a name ignores failed writes (a full disk, a file
// size limit) and reports the file complete, and once it has closed the file
// nothing of it can be reached again but by its name, which may by then
// lead elsewhere (a relative name after os.chdir, a file replaced). Here
// every write's result is kept, and the descriptor stays open until the
// owner is done with the file: giving it up zeroes the signature of the file
// that was written, through that descriptor.
//
// Fork: the buffer belongs to the process that opened the file. In a forked
// child (whose descriptor shares the parent's file offset) it writes, seeks
// and zeroes nothing: bytes are dropped and positions read 0, so that the
// child's exit cannot flush the parent's buffered bytes again or give the
// parent's file up.
//
// GIL: no Python is called; writes to a regular file do not block for long,
// so the lock is kept.
//
// Buffering: a 64 KiB put area, handed to write() when full, before every
// repositioning and position query, and at sync. A failed write is kept
// (the first one), every later write and repositioning fails, and the owner
// asks failed() after each library call.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <ios>
#include <streambuf>
#include <string>
#include <vector>

class descriptor_ostreambuf : public std::streambuf {
public:
    // Creates or truncates the file for writing; failure throws laszip_error
    // with LASzip's text for a file it cannot open.
    explicit descriptor_ostreambuf(const std::string &file_name);
    ~descriptor_ostreambuf() override;
    descriptor_ostreambuf(const descriptor_ostreambuf &) = delete;
    descriptor_ostreambuf &operator=(const descriptor_ostreambuf &) = delete;

    bool failed() const noexcept { return !failure_.empty(); }
    // True in a process other than the one that opened the file (a fork).
    bool foreign() const noexcept { return ::getpid() != owner_; }
    // If failed(), throws laszip_error "<what>: <the system's text>".
    void throw_if_failed(const char *what) const;

    // Hands the buffered bytes to the file and closes the descriptor, keeping
    // a failure of either.
    void finish() noexcept;
    // Giving the output up: discard() hands what is buffered to the file,
    // and drops whatever comes later (so that closing the writer completes
    // nothing); abandon() then writes four zero bytes over the signature
    // and closes the descriptor. Failures are ignored (the caller is giving
    // up anyway).
    void discard() noexcept;
    void abandon() noexcept;

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char_type *s, std::streamsize n) override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode mode) override;
    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override;
    int sync() override;

private:
    bool flush_put_area() noexcept;
    void keep_failure(int error) noexcept;

    int fd_ = -1;
    pid_t owner_ = ::getpid();
    std::vector<char> put_area_;
    std::string failure_;
    bool discarding_ = false;
};
