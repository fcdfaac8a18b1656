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

#include <laszip/laszip_api.h>

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>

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

class laszip_handle {
public:
    // `latch` is the owning Python object's; a record of this handle given to
    // another object is refused while it is set. `owner`, if given, is what
    // owner_object() gives back for a record of this handle.
    explicit laszip_handle(const call_latch &latch, void *owner = nullptr) noexcept
        : latch_(&latch), owner_(owner) {}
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
    void check(laszip_I32 result) {
        if (result != 0)
            fail();
    }

    // Opening and closing go through the owner, so that it knows what is
    // open. A failed open is cleaned up here; its text is kept for check().
    laszip_I32 open_reader(std::istream &in, laszip_BOOL *compressed);
    laszip_I32 open_reader(const char *file_name, laszip_BOOL *compressed);
    // Both check the header for writing first (throwing what is wrong).
    laszip_I32 open_writer(std::ostream &out, bool compress, bool no_header);
    laszip_I32 open_writer(const char *file_name, bool compress);
    // A reader whose close fails stays open (LASzip keeps it).
    laszip_I32 close_reader() noexcept;
    // A writer is never closed twice, whatever its close returned: LASzip
    // leaves a failed writer half torn down, and a second close crashes.
    laszip_I32 close_writer() noexcept;

    // laszip_update_inventory; the inventory it allocates is freed only by
    // closing a writer (laszip_destroy's test for it is inverted), so the
    // owner closes a writer of its own at the end if none was closed since.
    void update_inventory() {
        inventory_ = true;
        check(laszip_update_inventory(handle_));
    }

    // Checks `source` (any header record: a handle's, or one Python made)
    // and hands it to laszip_set_header; `what` names the call for errors.
    void set_header(const laszip_header &source, const char *what);
    // Refuses a point record of a handle whose owner is inside a call.
    void check_point_source(const laszip_point &source, const char *what) const;

    // The handle's header as LASzip will write it: the checks that
    // open_writer makes, for a caller that wants them earlier.
    // A record length of 0 passes only where no record can be written
    // (LasZipper's compress() returns at once for it).
    void check_for_writing(const char *what, bool zero_length_allowed = false) const;

    // The VLR count LASzip built the handle's list with.
    laszip_U32 vlr_count() const noexcept { return vlr_count_; }

    // The handle whose header or point record `record` is, or null.
    static const laszip_handle *owner_of(const void *record) noexcept;
    // The owner given at construction of the handle whose record `record`
    // is, or null.
    static void *owner_object(const void *record) noexcept {
        const laszip_handle *handle = owner_of(record);
        return handle != nullptr ? handle->owner_ : nullptr;
    }
    // Whether `record` is a handle's whose owner is inside a call: LASzip may
    // be in the middle of reading it, by counts Python must not change.
    static bool in_call(const void *record) noexcept {
        const laszip_handle *owner = owner_of(record);
        return owner != nullptr && owner->latch_->busy();
    }

private:
    // One open of a reader or a writer by `call`, with what comes before and
    // after it.
    template <typename Open> laszip_I32 open(bool reader, Open &&call);
    [[noreturn]] void fail();
    void keep_facts() noexcept;
    void restore_facts() noexcept;
    void before_open() noexcept;
    // Frees the header's VLR list, as laszip_clean does, while nothing is open.
    void free_vlrs() noexcept;
    laszip_I32 after_open(laszip_I32 result, const laszip_vlr *list_before) noexcept;
    void clean_after_failed_open() noexcept;
    void free_inventory() noexcept;
    void link() noexcept;
    void unlink() noexcept;

    const call_latch *latch_;
    void *owner_;
    laszip_POINTER handle_ = nullptr;
    laszip_header *header_ = nullptr;
    laszip_point *point_ = nullptr;
    bool reader_open_ = false;
    bool writer_open_ = false;
    // Set while an inventory may be allocated.
    bool inventory_ = false;

    // Kept whenever LASzip has built the header's list and user data.
    laszip_U32 vlr_count_ = 0;
    laszip_U32 user_data_size_ = 0;
    // The text of the last failed open, which the clean-up wipes from the
    // handle; empty otherwise.
    std::string open_error_;

    // Every live handle, so that a record can be traced to its owner. The
    // interpreter lock guards the list.
    static inline laszip_handle *first_ = nullptr;
    laszip_handle *prev_ = nullptr;
    laszip_handle *next_ = nullptr;
};
