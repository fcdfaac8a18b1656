/*
 * Feeds a stream's get area from a descriptor or a replay_filebuf, while a stream_hook may rewrite
 * the bytes, cut them short or turn them to zeros. fill loads buffer_ from position chunk_at_, and
 * logical() adds the get pointer's offset to that. underflow refills once the get area is used up,
 * and seekoff refills for a real repositioning but not for a position query. origin_ moves only
 * with repositionings, so the hook can tell a read that ran on to a position from one sent there.
 */
#include "base/python.h"

#include "streams/view_filebuf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

view_filebuf::view_filebuf(const std::string &file_name, stream_hook &hook)
    : input_filebuf(::open(file_name.c_str(), O_RDONLY | O_CLOEXEC), file_name), hook_(hook) {
    // Attached before the first fill, which already calls the hook's refilled.
    hook_.attach(*this);
    fill(0);
}

view_filebuf::view_filebuf(replay_filebuf &source, stream_hook &hook)
    : source_(&source), hook_(hook) {
    hook_.attach(*this);
    fill(0);
}

std::int64_t view_filebuf::read_bytes(std::int64_t at, char *bytes, std::size_t size) {
    if (source_ != nullptr) {
        const std::size_t got = source_->read_at(at, bytes, size);
        if (source_->interrupted())
            hook_.interrupted();
        return static_cast<std::int64_t>(got);
    }
    ssize_t got = 0;
    do {
        // pread takes its own position, so refills and the reads aside for a query cannot disturb
        // each other through a shared file offset.
        got = ::pread(fd(), bytes, size, static_cast<off_t>(at));
    } while (got < 0 && errno == EINTR);
    return got;
}

std::int64_t view_filebuf::data_size() {
    if (source_ != nullptr) {
        const std::int64_t size = source_->size();
        if (source_->interrupted())
            hook_.interrupted();
        return size;
    }
    struct stat status{};
    if (::fstat(fd(), &status) != 0)
        return -1;
    return static_cast<std::int64_t>(status.st_size);
}

void view_filebuf::reshow() {
    // Taken before fill, which puts the get pointer back to the start; the offset is then capped,
    // as fewer bytes may now be visible.
    const std::int64_t at = logical();
    fill(chunk_at_);
    setg(eback(), eback() + std::min<std::int64_t>(at - chunk_at_, egptr() - eback()), egptr());
}

bool view_filebuf::fill(std::int64_t at) {
    buffer_.resize(read_size);
    const std::int64_t got = read_bytes(at, buffer_.data(), read_size);
    buffer_.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    chunk_at_ = at;
    const std::size_t visible = hook_.refilled(origin_, at, buffer_.data(), buffer_.size());
    char *begin = buffer_.data();
    // The get area can end before buffer_ does: with a fill at 65536 and 34464 bytes visible, it
    // ends at position 100000.
    setg(begin, begin, begin + visible);
    return visible != 0;
}

void view_filebuf::serve_zeros() {
    zeros_.assign(read_size, '\0');
    setg(zeros_.data(), zeros_.data(), zeros_.data() + zeros_.size());
}

view_filebuf::int_type view_filebuf::underflow() {
    // A stopping seek is ended where the data would end or turn to zeros,
    // as python_istreambuf's.
    const auto no_data = [this] {
        if (hook_.stops())
            throw seek_stopped();
        return traits_type::eof();
    };
    // (Past changed judged bytes: no more data, as python_istreambuf.)
    const stream_hook::serving serving = hook_.serves();
    if (serving == stream_hook::serving::nothing)
        return no_data();
    // Bytes still buffered are handed out only while data is served, so a switch to zeros takes
    // effect at the next underflow.
    if (gptr() < egptr() && serving == stream_hook::serving::data)
        return traits_type::to_int_type(*gptr());
    if (hook_.zeros_onward() || serving == stream_hook::serving::zeros) {
        serve_zeros();
        if (hook_.stops())
            throw seek_stopped();
        return 0;
    }
    const std::int64_t at = logical();
    // Asked before fill, so that nothing is read once the hook has placed the end here.
    if (hook_.ends_at(origin_, at))
        return no_data();
    if (!fill(at)) {
        hook_.ended(origin_, at);
        return no_data();
    }
    return traits_type::to_int_type(*gptr());
}

view_filebuf::pos_type view_filebuf::seekoff(off_type offset, std::ios_base::seekdir direction,
                                             std::ios_base::openmode) {
    const pos_type invalid(off_type(-1));
    if (hook_.serves() != stream_hook::serving::data)
        return invalid;
    std::int64_t target = 0;
    if (direction == std::ios_base::beg) {
        target = offset;
    } else if (direction == std::ios_base::cur) {
        target = logical() + offset;
    } else if (direction == std::ios_base::end) {
        const std::int64_t size = data_size();
        if (size < 0)
            return invalid;
        target = size + offset;
    } else {
        return invalid;
    }
    if (target < 0)
        return invalid;
    const bool query = direction == std::ios_base::cur && offset == 0;
    if (!query) {
        // Set before fill, which passes it to the hook. An empty fill does not fail the seek; the
        // next underflow meets the end.
        origin_ = target;
        fill(target);
        mark_ = gptr();
        return pos_type(off_type(target));
    }
    mark_ = gptr();
    if (hook_.fenced(target))
        throw seek_stopped();
    // A position query, where LASzip starts each chunk: the chunk's first
    // bytes are checked, read aside so that the stream does not move. As
    // many as the chunk's first point and layer sizes take, which for a
    // record of many extra bytes (a layer each) is kilobytes.
    const std::size_t wanted = hook_.wanted(target);
    if (wanted == 0)
        return pos_type(off_type(target));
    peeked_.resize(wanted);
    std::size_t got = 0;
    // A pipe may give less than asked: with 3000 wanted and 1000 arrived, the next turn asks for
    // 2000 at target + 1000. At the end or on an error, the hook gets the shorter count.
    while (got < wanted) {
        const std::int64_t n = read_bytes(target + static_cast<std::int64_t>(got),
                                          peeked_.data() + got, wanted - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > 0 && hook_.queried(target, peeked_.data(), got)) {
        serve_zeros();
        if (hook_.stops())
            throw seek_stopped();
    }
    return pos_type(off_type(target));
}
