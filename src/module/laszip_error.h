// The library's failures, and the handle type every owner of a LASzip handle uses.
#pragma once

#include <laszip/laszip_api.h>

#include <stdexcept>

// Thrown for every failing LASzip call; reaches Python as LaszipError.
class laszip_error : public std::runtime_error {
public:
    // A fixed text, for when there is no handle to ask (laszip_create failed).
    explicit laszip_error(const char *message);
    // The handle's current error text, copied now: later calls on the handle
    // overwrite the library's buffer.
    explicit laszip_error(laszip_POINTER handle);
};

// Owns one handle from laszip_create. Destroying it never throws and never
// reports: the library's clean-up results are not examined.
class laszip_handle {
public:
    laszip_handle() = default;
    laszip_handle(const laszip_handle &) = delete;
    laszip_handle &operator=(const laszip_handle &) = delete;
    ~laszip_handle() { reset(); }

    // Creates the handle; failure throws laszip_error(create_failure).
    void create(const char *create_failure);
    void reset() noexcept {
        if (handle_ != nullptr) {
            restore_vlr_count();
            laszip_destroy(handle_);
            handle_ = nullptr;
            header_ = nullptr;
        }
    }

    // LASzip frees the VLR list of a handle's header entry by entry, up to
    // the header's count, when the handle is destroyed or opens a reader or
    // writer again, and LasZipHeader lets Python rewrite that count: a larger
    // one frees wild pointers. The owner keeps the count whenever the library
    // has built the list; it is put back before the library looks at it, and
    // by reset() in any case.
    void keep_vlr_count() noexcept {
        if (header_ == nullptr && laszip_get_header_pointer(handle_, &header_) != 0)
            header_ = nullptr;
        if (header_ != nullptr)
            vlr_count_ = header_->number_of_variable_length_records;
    }
    void restore_vlr_count() const noexcept {
        if (header_ != nullptr)
            header_->number_of_variable_length_records = vlr_count_;
    }
    laszip_U32 vlr_count() const noexcept { return vlr_count_; }
    laszip_POINTER get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }

    // The rule after every call on the handle: a nonzero result throws the
    // handle's own error text.
    void check(laszip_I32 result) const {
        if (result != 0)
            throw laszip_error(handle_);
    }

private:
    laszip_POINTER handle_ = nullptr;
    // Set by keep_vlr_count(): the handle's header and the count kept.
    laszip_header *header_ = nullptr;
    laszip_U32 vlr_count_ = 0;
};

#include <pybind11/pybind11.h>

#include <string>

// Raises LaszipError with the given text, chained (as __cause__) to the
// Python exception a file object raised underneath the library.
[[noreturn]] void raise_laszip_error_from(pybind11::error_already_set &cause,
                                          const std::string &message);

// Raises the exception a stream buffer kept from its file object: as
// LaszipError "<what>: <Type>: <message>" chained to it, except
// KeyboardInterrupt and SystemExit, which are no failure of the file and,
// turned into LaszipError, would be swallowed by handlers of LaszipError.
// A None failure (the buffer's references were collected) raises plain text.
[[noreturn]] void raise_file_object_failure(const pybind11::object &failure,
                                            const std::string &what);
