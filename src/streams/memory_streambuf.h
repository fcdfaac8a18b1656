// Stream buffers over bytes the caller owns, for the codecs' staging handles.
//
// The codecs turn raw records into LASzip points and back through a second
// handle on an in-memory stream. A std::stringstream there keeps a copy of
// every batch (as large as the largest batch, until the object goes) and
// costs a copy in and out; these buffers instead read from the caller's
// source and write into the caller's destination, one batch at a time.
//
// Areas: the owner sets an area before a batch and empties it after, on every
// exit (memory_area_scope): a buffer never points at the caller's memory once
// the call that lent it has returned. Outside an area both buffers are empty:
// reads report end of file, writes fail, seeks return the invalid position.
// (The kept blocks of memory_ostreambuf point into the destination until the
// call that made them restores or forgets them.)
//
// Positions count from the start of the current area, as they did in the
// string stream the codecs rewound before each batch.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ios>
#include <memory>
#include <new>
#include <streambuf>
#include <vector>

// LASzip writes and reads a record item by item, a few bytes each, through
// virtual calls: items of 4 to 32 bytes (every item of every point format
// but the extra bytes) are copied by two moves of a fixed size that overlap,
// a few instructions where a call of memcpy costs a few dozen, and the
// buffers' fast paths call nothing, so they save no registers.
constexpr std::size_t small_item_min = 4;
constexpr std::size_t small_item_max = 32;

inline bool small_item(std::size_t count) noexcept {
    return count - small_item_min <= small_item_max - small_item_min;
}

template <std::size_t part>
inline void copy_overlapping(char *to, const char *from, std::size_t count) noexcept {
    char head[part], tail[part];
    std::memcpy(head, from, part);
    std::memcpy(tail, from + count - part, part);
    std::memcpy(to, head, part);
    std::memcpy(to + count - part, tail, part);
}

// For a count that small_item() accepts.
inline void copy_small_item(char *to, const char *from, std::size_t count) noexcept {
    if (count >= 16)
        copy_overlapping<16>(to, from, count);
    else if (count >= 8)
        copy_overlapping<8>(to, from, count);
    else
        copy_overlapping<4>(to, from, count);
}

// The put area is the destination of one batch. Writing past its end fails
// (the std::ostream turns bad, so LASzip's write reports failure): nothing is
// ever written beyond it.
//
// A failing call must leave the destination as it was, so the bytes a batch
// overwrites are kept, block by block, just before the first write into each
// block: a block of zeros (what a new numpy, bytearray or mmap buffer holds)
// only as a mark, any other block as a copy. restore() puts them all back;
// forget() drops them once the records stand. The put area ends where the
// kept blocks end, so the check costs one branch per write and one scan per
// block, and a destination of zeros costs no memory at all.
class memory_ostreambuf : public std::streambuf {
public:
    memory_ostreambuf() = default;
    ~memory_ostreambuf() override = default;
    memory_ostreambuf(const memory_ostreambuf &) = delete;
    memory_ostreambuf &operator=(const memory_ostreambuf &) = delete;

    void set_area(unsigned char *begin, std::size_t size) noexcept {
        char *start = reinterpret_cast<char *>(begin);
        // Empty up to the first kept block: the first write keeps it.
        setp(start, start);
        limit_ = start + size;
    }
    void clear_area() noexcept {
        setp(nullptr, nullptr);
        limit_ = nullptr;
    }
    bool full() const noexcept { return pptr() == limit_; }
    // Set when keeping a block failed for want of memory (the write then
    // failed, unwritten).
    bool out_of_memory() const noexcept { return out_of_memory_; }

    // Puts back every block kept since the last forget(), in any area.
    void restore() noexcept {
        for (const kept_block &block : kept_) {
            if (block.copy)
                std::memcpy(block.at, block.copy.get(), block.size);
            else
                std::memset(block.at, 0, block.size);
        }
        forget();
    }
    void forget() noexcept {
        kept_.clear();
        kept_.shrink_to_fit();
        out_of_memory_ = false;
    }

protected:
    // Called for every item of every record: the path that keeps blocks is
    // out of line, so this one needs no registers saved.
    std::streamsize xsputn(const char *bytes, std::streamsize count) override {
        // A negative count turns huge and goes the slow way, which refuses it.
        const auto size = static_cast<std::size_t>(count);
        if (!small_item(size) || size > static_cast<std::size_t>(epptr() - pptr()))
            return put_other(bytes, count);
        copy_small_item(pptr(), bytes, size);
        pbump(static_cast<int>(count));
        return count;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof()) || !keep(1))
            return traits_type::eof();
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }

private:
    static constexpr std::size_t block_size = 64 * 1024;

    [[gnu::noinline]] std::streamsize put_other(const char *bytes,
                                                std::streamsize count) noexcept {
        if (count <= 0 ||
            (static_cast<std::size_t>(count) > static_cast<std::size_t>(epptr() - pptr()) &&
             !keep(count)))
            return 0;
        std::memcpy(pptr(), bytes, static_cast<std::size_t>(count));
        // An area holds at most 2**31 - 1 bytes, so any count fitting it is an int.
        pbump(static_cast<int>(count));
        return count;
    }

    struct kept_block {
        unsigned char *at;
        std::size_t size;
        // Null when the block held zeros.
        std::unique_ptr<unsigned char[]> copy;
    };

    // Keeps blocks after the put area until `count` more bytes fit in it;
    // false when the area's end comes first or memory runs out.
    [[gnu::noinline]] bool keep(std::streamsize count) noexcept {
        if (count > limit_ - pptr())
            return false;
        char *end = epptr();
        try {
            while (count > end - pptr()) {
                const auto size = std::min(block_size, static_cast<std::size_t>(limit_ - end));
                auto *at = reinterpret_cast<unsigned char *>(end);
                // Zeros, tested as the block's first byte and the block
                // equal to itself shifted by one.
                const bool zeros = at[0] == 0 && std::memcmp(at, at + 1, size - 1) == 0;
                std::unique_ptr<unsigned char[]> copy;
                if (!zeros) {
                    copy.reset(new unsigned char[size]);
                    std::memcpy(copy.get(), at, size);
                }
                kept_.push_back(kept_block{at, size, std::move(copy)});
                end += size;
            }
        } catch (const std::bad_alloc &) {
            out_of_memory_ = true;
            setp(pptr(), end);
            return false;
        }
        // The put area restarts at the current position, up to the kept end.
        setp(pptr(), end);
        return true;
    }

    char *limit_ = nullptr;
    std::vector<kept_block> kept_;
    bool out_of_memory_ = false;
};

// The get area is first the header bytes a reader handle opens on, then the
// source records of one batch at a time. Seeks stay inside the area.
class memory_istreambuf : public std::streambuf {
public:
    void set_area(const unsigned char *begin, std::size_t size) noexcept {
        // Never written through: putting back a different byte fails
        // (pbackfail is not overridden), the same byte only moves back.
        char *start = const_cast<char *>(reinterpret_cast<const char *>(begin));
        setg(start, start, start + size);
    }
    void clear_area() noexcept { setg(nullptr, nullptr, nullptr); }

protected:
    // Called for every item of every record.
    std::streamsize xsgetn(char *bytes, std::streamsize count) override {
        const auto size = static_cast<std::size_t>(count);
        if (!small_item(size) || size > static_cast<std::size_t>(egptr() - gptr()))
            return get_other(bytes, count);
        copy_small_item(bytes, gptr(), size);
        gbump(static_cast<int>(count));
        return count;
    }
    // The default underflow() reports end of file past the area.

private:
    [[gnu::noinline]] std::streamsize get_other(char *bytes, std::streamsize count) noexcept {
        const std::streamsize available = egptr() - gptr();
        if (count > available)
            count = available;
        if (count <= 0)
            return 0;
        std::memcpy(bytes, gptr(), static_cast<std::size_t>(count));
        // An area holds at most 2**31 - 1 bytes, so any count within it is an int.
        gbump(static_cast<int>(count));
        return count;
    }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode mode) override {
        if ((mode & std::ios_base::in) == 0)
            return pos_type(off_type(-1));
        const off_type size = egptr() - eback();
        off_type base = 0;
        if (direction == std::ios_base::cur)
            base = gptr() - eback();
        else if (direction == std::ios_base::end)
            base = size;
        // Within the area or at its end, as std::stringbuf allows.
        if (offset < -base || offset > size - base)
            return pos_type(off_type(-1));
        setg(eback(), eback() + (base + offset), egptr());
        return pos_type(base + offset);
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode mode) override {
        return seekoff(off_type(position), std::ios_base::beg, mode);
    }
};

// Lends the caller's bytes to a stream buffer for one batch: sets the area,
// clears the stream's state (a failed batch leaves it bad), and empties the
// area again on every exit, exceptions included.
template <typename Buffer, typename Bytes> class memory_area_scope {
public:
    memory_area_scope(Buffer &buffer, std::ios &stream, Bytes *begin, std::size_t size) noexcept
        : buffer_(buffer) {
        stream.clear();
        buffer_.set_area(begin, size);
    }
    ~memory_area_scope() { buffer_.clear_area(); }
    memory_area_scope(const memory_area_scope &) = delete;
    memory_area_scope &operator=(const memory_area_scope &) = delete;

private:
    Buffer &buffer_;
};

using destination_scope = memory_area_scope<memory_ostreambuf, unsigned char>;
using source_scope = memory_area_scope<memory_istreambuf, const unsigned char>;
