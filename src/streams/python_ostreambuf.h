// A std::streambuf that writes a Python binary file object.
//
// GIL: every operation except copying into the put area calls the file object,
// so the caller holds the GIL; nothing in the module releases it.
//
// Buffering: one fixed 1024-byte put area. A byte that arrives with the area
// full hands the area to write(), then that byte on its own; every flush and
// every seek or position query hands over what is buffered, even nothing.
// Bytes still buffered at destruction are dropped: only the owner decides when
// the output is complete.
//
// Fork: the buffer belongs to the process that made it. In a forked child
// (whose file object shares the parent's file offset and may hold the
// parent's buffered bytes) it calls none of the file object's methods: bytes
// are dropped and positions read 0, so that nothing the child does, its exit
// included, reaches the parent's output.
//
// Exceptions (python_streambuf_base.h, one rule for every operation):
// besides an exception, a result of write() that is not an int and a write()
// that takes no byte fail the file object. The failure is kept and reported
// to the std::ostream, and from then on the buffer makes no call of the file
// object. The owner asks throw_if_failed() after every library call.
#pragma once

#include "base/python.h"
#include "streams/python_streambuf_base.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <ios>
#include <string>

class python_ostreambuf : public python_streambuf_base {
public:
    // Fetches write, tell and seek and calls tell() once; the file object's
    // own exceptions propagate from here unchanged.
    explicit python_ostreambuf(const py::object &file_object);
    ~python_ostreambuf() override;

    // Hands the buffered bytes to write() outside any library call: the file
    // object's exception propagates unchanged.
    void flush();

    // From now on a failure is still kept, but no longer reported to the
    // std::ostream: what the library writes after it is dropped and every
    // position reads 0. For closing a writer, which LASzip otherwise leaves
    // allocated when its stream fails.
    void swallow_failures() noexcept { swallowing_ = true; }

    // Giving up the output. From discard() on nothing more reaches the file
    // object (what is buffered is dropped, positions read 0), so that
    // closing the writer adds no chunk table and completes no header;
    // overwrite_signature() then zeros the first four bytes of the file
    // object, so that no LAS reader takes what was written for a finished
    // file. It raises nothing and allocates nothing that can fail (the
    // caller is giving up anyway, often from a destructor): it returns null
    // when the zeros were written, else what stopped them ("ValueError: seek
    // of closed file"), a fixed text or one kept in `stopped`.
    void discard() noexcept;
    const char *overwrite_signature(std::string &stopped) noexcept;

    // True in a process other than the one that made the buffer (a fork).
    bool foreign() const noexcept { return ::getpid() != owner_; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char_type *s, std::streamsize n) override;
    pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                     std::ios_base::openmode which) override;
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;
    int sync() override;

private:
    static constexpr std::size_t put_area_size = 1024;

    // Whether bytes still go to the file object: neither failed nor
    // discarded, and in the process that made the buffer.
    bool passing() const noexcept { return !failed() && !discarding_ && !foreign(); }
    // Whether bytes that cannot go are dropped rather than failed.
    bool dropping() const noexcept { return swallowing_ || foreign(); }
    void reset_put_area() noexcept;
    void flush_put_area();
    std::size_t write_once(const char *data, std::size_t size);
    void write_all(const char *data, std::size_t size);

    char put_area_[put_area_size] = {};
    bool swallowing_ = false;
    bool discarding_ = false;
    pid_t owner_ = ::getpid();
};
