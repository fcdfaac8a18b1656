// The one owner of a LASzip handle, which every class holding a handle uses.
//
// LASzip trusts every field of its records and every call order. The owner
// is where what it trusts is kept true: it knows which of the handle's reader
// and writer is open and closes them before destroying the handle; it keeps
// the facts of the handle's header that Python can rewrite through a
// LasZipHeader while LASzip relies on them (the VLR count it built the list
// with, the size of the user data behind header_size), and puts them back
// before LASzip looks; it cleans up after LASzip's failed opens, which leave
// the file and stream objects they made behind; and it checks a header
// record before LASzip copies it or writes a file from it.
//
// Re-entry is refused by call_latch, one per Python object: a file object's
// method can call back into the object that is calling it, or let another
// thread in while the interpreter lock is released, and neither LASzip's
// handles nor the streams they read tolerate a second call in the middle of
// one.
#pragma once

#include "base/python.h"

#include "base/laszip_error.h"

#include <laszip/laszip_api.h>

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

class call_latch {
public:
    class scope {
    public:
        explicit scope(call_latch &latch) noexcept : latch_(latch) { latch_.busy_ = true; }
        ~scope() { latch_.busy_ = false; }
        scope(const scope &) = delete;
        scope &operator=(const scope &) = delete;

    private:
        call_latch &latch_;
    };

    // Throws RuntimeError naming `what` (Class.method) when a call is in
    // progress; otherwise the returned scope marks one until it ends.
    [[nodiscard]] scope enter(const char *what);
    bool busy() const noexcept { return busy_; }

private:
    bool busy_ = false;
};

// What a file object's failure while a reader opens interrupted, for every
// owner of a reader on a file object.
inline constexpr const char *reading_header =
    "the file object failed while LASzip was reading the header";

// One VLR of a file as the structure checks read it: where its 54-byte
// header starts and its payload ends (as LASzip reads it), and whether it is
// LASzip's own, which LASzip reads into its own state instead of the list.
struct vlr_span {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool laszip = false;
};

// What a reader's open needs to free what a failed open left: the file's
// VLRs, and how many bytes of the stream LASzip had taken when its stream
// failed (-1: not known).
struct open_progress {
    std::vector<vlr_span> vlrs;
    std::function<std::int64_t()> consumed;
};

struct extra_bytes_storage;

class laszip_handle {
public:
    // `latch` is the owning Python object's; a record of this handle given to
    // another object is refused while it is set.
    explicit laszip_handle(const call_latch &latch) noexcept : latch_(&latch) {}
    laszip_handle(const laszip_handle &) = delete;
    laszip_handle &operator=(const laszip_handle &) = delete;
    ~laszip_handle() { reset(); }

    // Creates the handle; failure throws laszip_error(create_failure).
    void create(const char *create_failure);
    // Closes what is open (results ignored), puts the kept facts back and
    // destroys the handle. Never throws.
    void reset() noexcept;

    laszip_POINTER get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }
    laszip_header *header() const noexcept { return header_; }
    laszip_point *point() const noexcept { return point_; }
    bool reader_open() const noexcept { return reader_open_; }
    bool writer_open() const noexcept { return writer_open_; }

    // The rule after every call on the handle: a nonzero result throws the
    // handle's error text (for a failed open, the text saved before the
    // clean-up wiped it). Inline, for the calls made for every point.
    void check(laszip_I32 result) const {
        if (result != 0)
            fail();
    }

    // Opening and closing go through the owner, so that it knows what is
    // open. A failed open is cleaned up here; its text is kept for check().
    // `progress`, when given, lets a failed open free the VLRs LASzip filled
    // before its stream failed.
    laszip_I32 open_reader(std::istream &in, laszip_BOOL *compressed,
                           const open_progress *progress = nullptr);
    laszip_I32 open_reader(const char *file_name, laszip_BOOL *compressed);
    // The caller checks the header first (check_for_writing) where one is
    // written.
    laszip_I32 open_writer(std::ostream &out, bool compress, bool no_header);
    // A reader whose close fails stays open (LASzip keeps it).
    laszip_I32 close_reader() noexcept;
    // A writer is never closed twice, whatever its close returned: LASzip
    // leaves a failed writer half torn down, and a second close crashes.
    laszip_I32 close_writer() noexcept;

    // laszip_update_inventory, only while a writer is open: counted into no
    // writer, the points would be stated in the header of the next file the
    // handle writes, and the inventory it allocates is freed only by closing
    // a writer (laszip_destroy's test for it is inverted).
    void update_inventory() {
        if (!writer_open_)
            throw laszip_error("update_inventory: no writer is open");
        check(laszip_update_inventory(handle_));
    }

    // Checks `source` (any header record: a handle's, or one Python made)
    // and hands it to laszip_set_header; `what` names the call for errors.
    void set_header(const laszip_header &source, const char *what);
    // Checks `source` and hands it to laszip_set_point, which copies the
    // given point's count of extra bytes into the handle's storage, whatever
    // that storage's size.
    void set_point(const laszip_point &source, const char *what);

    // The base object of a numpy view on the extra bytes of this handle's
    // point, whose Python object is `point`. LASzip deletes the storage at
    // the next open and in laszip_destroy; the handle lets go of it before
    // either, and the last view (or the handle) frees it: a view read earlier
    // keeps the bytes of the last point it saw.
    py::object extra_bytes_base(py::handle point);

    // The handle's header as LASzip will write it: the checks that
    // open_writer makes, for a caller that wants them earlier.
    // A record length of 0 passes only where no record can be written
    // (LasZipper's compress() returns at once for it).
    void check_for_writing(const char *what, bool zero_length_allowed = false) const;

    // The VLR count LASzip built the handle's list with.
    laszip_U32 vlr_count() const noexcept { return vlr_count_; }

    // The handle whose header or point record `record` is, or null: one
    // lookup, however many handles live.
    static laszip_handle *owner_of(const void *record) noexcept;
    // Whether `record` is a handle's whose owner is inside a call: LASzip may
    // be in the middle of reading it, by counts Python must not change.
    static bool in_call(const void *record) noexcept {
        const laszip_handle *owner = owner_of(record);
        return owner != nullptr && owner->latch_->busy();
    }

private:
    // One open of a reader or a writer by `call`, with what comes before and
    // after it.
    template <typename Open>
    laszip_I32 open(bool reader, Open &&call, const open_progress *progress);
    [[noreturn]] void fail() const;
    void keep_facts() noexcept;
    void restore_facts() noexcept;
    void before_open() noexcept;
    // Frees the header's VLR list, as laszip_clean does, while nothing is open.
    void free_vlrs() noexcept;
    // Frees the header's VLR list and the payloads of its first `filled`
    // entries, whatever is open: also the list a failed open left.
    void free_vlr_list(laszip_U32 filled) noexcept;
    laszip_I32 after_open(laszip_I32 result, const laszip_vlr *list_before,
                          const open_progress *progress) noexcept;
    // The entries of a list that a failed open left which LASzip filled.
    laszip_U32 vlrs_filled(const open_progress *progress) const noexcept;
    // The point's extra-byte storage, let go of before an open (LASzip would
    // delete it) and settled after it.
    void release_extra_bytes() noexcept;
    void settle_extra_bytes(bool succeeded) noexcept;
    // The keeper of the storage the point has now; made once per storage.
    const std::shared_ptr<extra_bytes_storage> &extra_bytes_keeper();
    laszip_I32 extra_bytes_size() const noexcept;
    void clean_after_failed_open() noexcept;

    const call_latch *latch_;
    laszip_POINTER handle_ = nullptr;
    laszip_header *header_ = nullptr;
    laszip_point *point_ = nullptr;
    bool reader_open_ = false;
    bool writer_open_ = false;

    // Kept whenever LASzip has built the header's list and user data.
    laszip_U32 vlr_count_ = 0;
    laszip_U32 user_data_size_ = 0;
    // The text of the last failed open, which the clean-up wipes from the
    // handle; empty otherwise. Raised once.
    mutable std::string open_error_;
    // Set instead when the text could not be copied (memory exhausted).
    mutable bool open_error_lost_ = false;

    std::shared_ptr<extra_bytes_storage> extra_;
    std::shared_ptr<extra_bytes_storage> released_;
};

namespace checks_detail {
template <typename S, typename = void> struct has_failure : std::false_type {};
template <typename S>
struct has_failure<S, std::void_t<decltype(std::declval<const S &>().failed())>> : std::true_type {
};
template <typename S, typename = void> struct has_damage : std::false_type {};
template <typename S>
struct has_damage<S, std::void_t<decltype(std::declval<const S &>().damaged())>> : std::true_type {
};
} // namespace checks_detail

// Whether a library call whose stream is `stream` (one of our stream
// buffers, or null) went wrong in any of the ways check_call raises.
template <typename Stream> bool call_failed(laszip_I32 result, const Stream *stream) noexcept {
    if (result != 0)
        return true;
    if (stream == nullptr)
        return false;
    if constexpr (checks_detail::has_failure<Stream>::value)
        if (stream->failed())
            return true;
    if constexpr (checks_detail::has_damage<Stream>::value)
        if (stream->damaged())
            return true;
    return false;
}

// The rule after each library call on `handle` whose stream is `stream`: the
// file object's failure first, since LASzip can report success on bytes it
// never got; then damage the chunk checks found, since LASzip decoded zeros
// in its place; then LASzip's result. `what` says what the call was doing,
// for the file object's failure.
template <typename Stream>
void check_call(const laszip_handle &handle, laszip_I32 result, Stream *stream, const char *what) {
    if (stream != nullptr) {
        if constexpr (checks_detail::has_failure<Stream>::value)
            stream->throw_if_failed(what);
        if constexpr (checks_detail::has_damage<Stream>::value)
            if (stream->damaged())
                throw laszip_error(stream->damage().c_str());
    }
    handle.check(result);
}
