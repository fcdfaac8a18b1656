// A std::streambuf over a file that can be read only once and only forward:
// a named pipe, /dev/stdin, a process substitution. Every byte read is kept,
// so the structure checks and LASzip can both read the data from its start,
// and LASzip can seek anywhere within what has arrived (a seek further on
// reads up to there; one from the end reads all). Memory grows with the
// data; for a regular file the library reads the file itself.
//
// GIL: held by the caller, and let go only around the blocking open and
// read calls, under the rule for blocking waits (base/interpreter_lock.h):
// a signal handler that raises ends the wait. Raised in the open, its
// exception propagates from the constructor; raised in a read, inside a
// library call, it is kept, the data ends there, and the owner raises it
// after the call (throw_if_interrupted).
#pragma once

#include "base/python.h"

#include "streams/input_filebuf.h"

#include <cstddef>
#include <cstdint>
#include <ios>
#include <string>

class replay_filebuf : public input_filebuf {
public:
    // Opens the file for reading; failure throws laszip_error with LASzip's
    // text for a file it cannot open.
    explicit replay_filebuf(const std::string &file_name);

    bool interrupted() const noexcept { return static_cast<bool>(interruption_); }
    // Raises the kept exception of a signal handler, unchanged, once.
    void throw_if_interrupted();

    // The data as a file with positions, for a buffer that shows LASzip a
    // view of it (view_filebuf): up to `size` bytes at `at`, reading on from
    // the file until one is there (as a read gives what has arrived), and
    // how many there were; and the data's whole size, which reads all of it.
    std::size_t read_at(std::int64_t at, char *bytes, std::size_t size);
    std::int64_t size();

protected:
    int_type underflow() override;
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode mode) override;

private:
    // Appends what the next read gives; false at the end of the data or on
    // an error.
    bool read_more();
    // The get area over all the data kept, standing at `position`.
    void stand_at(std::size_t position);

    std::string data_;
    bool ended_ = false;
    py::object interruption_;
};
