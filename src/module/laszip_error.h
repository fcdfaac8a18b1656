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
            laszip_destroy(handle_);
            handle_ = nullptr;
        }
    }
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
};

#include <pybind11/pybind11.h>

#include <string>

// Raises LaszipError with the given text, chained (as __cause__) to the
// Python exception a file object raised underneath the library.
[[noreturn]] void raise_laszip_error_from(pybind11::error_already_set &cause,
                                          const std::string &message);
