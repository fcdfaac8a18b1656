// What the stream buffers that read a file by name through a descriptor of
// their own (replay_filebuf, view_filebuf) share: the descriptor, closed
// with the buffer, the size they read at a time, and a seek to a position
// as a seek from the start.
#pragma once

#include <cstddef>
#include <ios>
#include <streambuf>
#include <string>

class input_filebuf : public std::streambuf {
public:
    ~input_filebuf() override;
    input_filebuf(const input_filebuf &) = delete;
    input_filebuf &operator=(const input_filebuf &) = delete;

protected:
    // `fd` is what opening `file_name` for reading gave: a negative one
    // throws laszip_error with LASzip's text for a file it cannot open.
    input_filebuf(int fd, const std::string &file_name);
    // Without a descriptor of its own: a buffer that reads another's bytes.
    input_filebuf() noexcept : fd_(-1) {}

    int fd() const noexcept { return fd_; }
    pos_type seekpos(pos_type position, std::ios_base::openmode mode) final;

    static constexpr std::size_t read_size = 65536;

private:
    int fd_;
};
