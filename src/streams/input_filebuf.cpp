/*
 * Owns the descriptor that reading buffers share, closing it on destruction, and turns absolute
 * seeks into seekoff calls.
 */
#include "base/python.h"

#include "streams/input_filebuf.h"

#include "base/laszip_error.h"

#include <unistd.h>

input_filebuf::input_filebuf(int fd, const std::string &file_name) : fd_(fd) {
    // Throwing here skips the destructor, with no descriptor to close.
    if (fd_ < 0)
        throw laszip_error(("cannot open file '" + file_name + "'").c_str());
}

input_filebuf::~input_filebuf() {
    if (fd_ >= 0)
        ::close(fd_);
}

input_filebuf::pos_type input_filebuf::seekpos(pos_type position, std::ios_base::openmode mode) {
    return seekoff(off_type(position), std::ios_base::beg, mode);
}
