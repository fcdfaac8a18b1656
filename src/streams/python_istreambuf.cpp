#include "base/python.h"

#include "streams/python_istreambuf.h"

#include <algorithm>
#include <cstddef>
#include <string>

namespace {

constexpr int chunk_size = 8192;

} // namespace

python_istreambuf::python_istreambuf(const py::object &file_object, stream_hook &hook)
    : python_streambuf_base(file_object, "read"), hook_(hook), next_at_(start_position()),
      origin_(start_position()) {
    hook_.attach(*this);
}

void python_istreambuf::fail(bool first) noexcept {
    if (first && positions_known_ && gptr() != nullptr)
        failure_position_ = next_at_ - (egptr() - gptr()) - static_cast<std::int64_t>(withheld_);
    drop_chunk();
}

void python_istreambuf::drop_chunk() noexcept {
    // Nothing of the chunk is served once the stream has failed; an owner
    // that clears the failure repositions, which refills from the file.
    read_buffer_.clear();
    setg(read_buffer_.data(), read_buffer_.data(), read_buffer_.data());
}

bool python_istreambuf::read_chunk() {
    const py::int_ size(chunk_size);
    PyObject *const args[] = {size.ptr()};
    const py::bytes chunk = call(transfer_, args, 1);
    char *data = nullptr;
    Py_ssize_t length = 0;
    if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &length) != 0)
        throw py::error_already_set();
    read_buffer_.append(data, static_cast<std::size_t>(length));
    next_at_ += static_cast<std::int64_t>(length);
    return length != 0;
}

// The file object is shared with the caller (another reader over it, its own
// read or seek between calls, a forked process moving the descriptor's
// offset): reading on from wherever it stands would serve another part of
// the file as the next bytes.
void python_istreambuf::put_back() {
    if (call_tell() == next_at_)
        return;
    call_seek(next_at_, 0);
    check_sought(call_tell(), next_at_, next_at_, 0);
}

void python_istreambuf::check_sought(std::int64_t told, std::int64_t sought, std::int64_t offset,
                                     int whence) {
    if (told != sought)
        raise_python(PyExc_OSError, "the file object does not stand where the reader put it: "
                                    "tell() returned " +
                                        std::to_string(told) + " after seek(" +
                                        std::to_string(offset) + ", " + std::to_string(whence) +
                                        ")");
}

// The get area over read_buffer_ (the file's bytes from chunk_at_ on) as the
// hook shows it, standing `at` bytes in; how many bytes it holds.
std::size_t python_istreambuf::expose(std::ptrdiff_t at) {
    char *begin = read_buffer_.data();
    const std::size_t visible = hook_.refilled(origin_, chunk_at_, begin, read_buffer_.size());
    withheld_ = read_buffer_.size() - visible;
    setg(begin, begin + std::min<std::ptrdiff_t>(at, static_cast<std::ptrdiff_t>(visible)),
         begin + visible);
    return visible;
}

python_istreambuf::int_type python_istreambuf::underflow() {
    // LASzip's own seek decodes on through reads that end or fail, and from
    // zeros, with decoders those leave unset, which divide by zero: a
    // stopping seek is ended there instead.
    const auto no_data = [this] {
        if (!refilling_ && hook_.stops())
            throw seek_stopped();
        return traits_type::eof();
    };
    // Past bytes that changed under the checks nothing is served, not even
    // zeros: LASzip may still be reading the structure, which zeros can
    // send into a loop. It fails at once instead.
    const stream_hook::serving serving = hook_.serves();
    if (serving == stream_hook::serving::nothing)
        return no_data();
    if ((!refilling_ && hook_.zeros_onward()) || serving == stream_hook::serving::zeros) {
        serve_zeros();
        if (!refilling_ && hook_.stops())
            throw seek_stopped();
        return 0;
    }
    if (failed())
        return no_data();
    // Read on up to the view's end: the data ends there.
    if (!refilling_ && gptr() != nullptr && gptr() == egptr() &&
        hook_.ends_at(origin_, chunk_at_ + (egptr() - eback())))
        return no_data();
    const std::int64_t start = next_at_;
    const bool read = guarded(
        [this] {
            // A repositioning's refill and the first read follow this
            // buffer's own tell(); every other refill may follow the
            // caller's code, which can have moved the file object.
            if (!refilling_ && gptr() != nullptr)
                put_back();
            read_buffer_.clear();
            read_chunk();
            return true;
        },
        [this] {
            fail(true);
            return false;
        });
    if (!read)
        return no_data();
    chunk_at_ = start;
    const std::size_t visible = expose(0);
    if (visible == 0) {
        // (A repositioning that lands at the end is no read that failed.)
        if (!refilling_)
            hook_.ended(origin_, chunk_at_);
        return no_data();
    }
    return traits_type::to_int_type(*gptr());
}

// The chunk read already (by the structure checks) is shown as the hook
// shows it now, the get area standing where it stood.
void python_istreambuf::reshow() {
    if (gptr() == nullptr || eback() != read_buffer_.data())
        return;
    expose(gptr() - eback());
}

void python_istreambuf::serve_zeros() {
    // Zeros in the data's place: positions are no longer counted.
    positions_known_ = false;
    read_buffer_.assign(chunk_size, '\0');
    setg(read_buffer_.data(), read_buffer_.data(), read_buffer_.data() + read_buffer_.size());
}

// Loads the chunk at the file object's position for a repositioning, which
// is the stream's own work, not a byte the library takes.
python_istreambuf::int_type python_istreambuf::refill() {
    refilling_ = true;
    const int_type result = underflow();
    refilling_ = false;
    return result;
}

std::streamsize python_istreambuf::showmanyc() {
    if (traits_type::eq_int_type(underflow(), traits_type::eof()))
        return -1;
    return egptr() - gptr();
}

python_istreambuf::pos_type python_istreambuf::seekoff(off_type offset,
                                                       std::ios_base::seekdir direction,
                                                       std::ios_base::openmode) {
    const pos_type invalid(off_type(-1));
    if (failed() || hook_.serves() == stream_hook::serving::nothing)
        return invalid;
    if (gptr() == nullptr && traits_type::eq_int_type(refill(), traits_type::eof()))
        return invalid;

    const bool query = direction == std::ios_base::cur && offset == 0;
    int whence = 0;
    if (direction == std::ios_base::beg) {
        whence = 0;
    } else if (direction == std::ios_base::cur) {
        // The file object stands past the unread part of the chunk, once
        // put back there (put_back, below).
        whence = 1;
        offset -= (egptr() - gptr()) + static_cast<off_type>(withheld_);
    } else if (direction == std::ios_base::end) {
        whence = 2;
    } else {
        return invalid;
    }

    const bool first = !failed();
    const std::int64_t position = guarded(
        [&] {
            if (whence == 1)
                put_back();
            call_seek(static_cast<std::int64_t>(offset), whence);
            const std::int64_t told = call_tell();
            // A file object placed elsewhere than sought (by a seek or a
            // tell that does not do what it says) would serve other bytes
            // than those asked for. From the end, where it stands is
            // tell()'s to say.
            std::int64_t sought = offset;
            if (whence == 1 && __builtin_add_overflow(next_at_, offset, &sought))
                sought = -1;
            if (whence != 2)
                check_sought(told, sought, offset, whence);
            return told;
        },
        [this, first] {
            fail(first);
            return std::int64_t{-1};
        });
    if (failed())
        return invalid;
    if (query && hook_.fenced(position)) {
        // The file object stands at the logical position: reading on from
        // there stays in step.
        drop_chunk();
        throw seek_stopped();
    }
    next_at_ = position;
    positions_known_ = true;
    withheld_ = 0;
    if (!query)
        origin_ = position;
    refill();
    if (query && hook_.serves() == stream_hook::serving::data && !failed()) {
        if (const std::size_t wanted = hook_.wanted(position);
            wanted > static_cast<std::size_t>(egptr() - gptr()))
            read_ahead(wanted);
    }
    mark_ = gptr();
    if (failed())
        return invalid;
    if (query && hook_.serves() == stream_hook::serving::data &&
        hook_.queried(position, gptr(), static_cast<std::size_t>(egptr() - gptr()))) {
        serve_zeros();
        if (hook_.stops())
            throw seek_stopped();
    }
    return pos_type(off_type(position));
}

// Reads on until `wanted` bytes stand in the get area (or the data ends), for
// a check that must see more than one read gives.
void python_istreambuf::read_ahead(std::size_t wanted) {
    const auto at = gptr() - eback();
    const bool first = !failed();
    bool more = true;
    while (more && read_buffer_.size() - static_cast<std::size_t>(at) < wanted)
        more = guarded([this] { return read_chunk(); },
                       [this, first] {
                           fail(first);
                           return false;
                       });
    if (failed())
        return;
    // The string may have moved.
    expose(at);
}

python_istreambuf::pos_type python_istreambuf::seekpos(pos_type position,
                                                       std::ios_base::openmode mode) {
    return seekoff(off_type(position), std::ios_base::beg, mode);
}

int python_istreambuf::sync() {
    if (failed())
        return -1;
    if (gptr() == nullptr)
        return 0;
    const off_type unread = (egptr() - gptr()) + static_cast<off_type>(withheld_);
    if (unread <= 0)
        return 0;
    const bool first = !failed();
    const bool sought = guarded(
        [&] {
            put_back();
            call_seek(static_cast<std::int64_t>(-unread), 1);
            return true;
        },
        [this, first] {
            fail(first);
            return false;
        });
    if (!sought)
        return -1;
    // The file object now stands at the logical position, so the unread
    // bytes lie ahead of it again: serving them and then refilling would
    // deliver them twice.
    setg(eback(), gptr(), gptr());
    next_at_ -= unread;
    withheld_ = 0;
    return 0;
}
