#include "base/python.h"

#include "streams/replay_filebuf.h"

#include "base/interpreter_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Opening a named pipe waits for its writer and reading it waits for data,
// which may come from another Python thread: the interpreter lock is let go
// around both. (The object's own latch keeps other threads out of it.)
replay_filebuf::replay_filebuf(const std::string &file_name)
    : input_filebuf(
          blocking_call([&file_name] { return ::open(file_name.c_str(), O_RDONLY | O_CLOEXEC); }),
          file_name) {
    stand_at(0);
}

void replay_filebuf::stand_at(std::size_t position) {
    char *begin = data_.data();
    setg(begin, begin + position, begin + data_.size());
}

void replay_filebuf::throw_if_interrupted() {
    if (!interruption_)
        return;
    PyErr_SetRaisedException(interruption_.release().ptr());
    throw py::error_already_set();
}

bool replay_filebuf::read_more() {
    if (ended_)
        return false;
    const std::size_t position = static_cast<std::size_t>(gptr() - eback());
    const std::size_t before = data_.size();
    data_.resize(before + read_size);
    ssize_t got = 0;
    try {
        got = blocking_call([&] { return ::read(fd(), data_.data() + before, read_size); });
    } catch (py::error_already_set &e) {
        // Inside a library call: kept for the owner, and the data ends here.
        interruption_ = e.value();
        got = -1;
    }
    data_.resize(before + (got > 0 ? static_cast<std::size_t>(got) : 0));
    // The string may have moved.
    stand_at(position);
    if (got <= 0)
        ended_ = true;
    return got > 0;
}

replay_filebuf::int_type replay_filebuf::underflow() {
    if (gptr() < egptr())
        return traits_type::to_int_type(*gptr());
    if (!read_more())
        return traits_type::eof();
    return traits_type::to_int_type(*gptr());
}

replay_filebuf::pos_type replay_filebuf::seekoff(off_type offset, std::ios_base::seekdir direction,
                                                 std::ios_base::openmode) {
    const pos_type invalid(off_type(-1));
    off_type base = 0;
    if (direction == std::ios_base::cur) {
        base = gptr() - eback();
    } else if (direction == std::ios_base::end) {
        while (read_more()) {
        }
        base = static_cast<off_type>(data_.size());
    } else if (direction != std::ios_base::beg) {
        return invalid;
    }
    const off_type target = base + offset;
    if (target < 0)
        return invalid;
    while (static_cast<std::size_t>(target) > data_.size() && read_more()) {
    }
    if (static_cast<std::size_t>(target) > data_.size())
        return invalid;
    stand_at(static_cast<std::size_t>(target));
    return pos_type(target);
}

std::size_t replay_filebuf::read_at(std::int64_t at, char *bytes, std::size_t size) {
    if (at < 0)
        return 0;
    const auto from = static_cast<std::size_t>(at);
    // As a read of the file gives what has arrived, at least one byte.
    while (data_.size() <= from && read_more()) {
    }
    if (from >= data_.size())
        return 0;
    const std::size_t n = std::min(size, data_.size() - from);
    std::memcpy(bytes, data_.data() + from, n);
    return n;
}

std::int64_t replay_filebuf::size() {
    while (read_more()) {
    }
    return static_cast<std::int64_t>(data_.size());
}
