// The library's failures as C++ and Python exceptions.
#pragma once

#include "base/python.h"

#include <laszip/laszip_api.h>

#include <cstdint>
#include <stdexcept>
#include <string>

// Thrown for every failing LASzip call; reaches Python as LaszipError.
class laszip_error : public std::runtime_error {
public:
    // A fixed text, for when there is no handle to ask (laszip_create failed).
    explicit laszip_error(const char *message);
    // The handle's current error text, copied now: later calls on the handle
    // overwrite the library's buffer.
    explicit laszip_error(laszip_POINTER handle);
    // A read that reached where an imperfect file's records end: records 0 to
    // intact - 1 of the `stated` the header states are intact. Python sees
    // the two as the LaszipError's intact_records and records_stated (None
    // on any other LaszipError), for a caller to read up to there.
    laszip_error(const std::string &message, std::uint64_t intact, std::uint64_t stated);

    bool ends_records() const noexcept { return ends_records_; }
    std::uint64_t intact() const noexcept { return intact_; }
    std::uint64_t stated() const noexcept { return stated_; }

private:
    bool ends_records_ = false;
    std::uint64_t intact_ = 0;
    std::uint64_t stated_ = 0;
};

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

// Raises LaszipError with the given text, chained (as __cause__) to the
// Python exception a file object raised underneath the library.
[[noreturn]] void raise_laszip_error_from(pybind11::error_already_set &cause,
                                          const std::string &message);

// Raises the exception a stream buffer kept from its file object: as
// LaszipError "<what>: <Type>: <message>" chained to it, except
// KeyboardInterrupt and SystemExit, which are no failure of the file and,
// turned into LaszipError, would be swallowed by handlers of LaszipError.
// A None failure (the buffer's references were collected) raises plain text.
// `note`, when not empty, is added to the LaszipError (PEP 678).
[[noreturn]] void raise_file_object_failure(const pybind11::object &failure,
                                            const std::string &what,
                                            const std::string &note = std::string());

// Adds a note (PEP 678) to a Python exception; a failure to add it is
// dropped, since the exception itself is what the caller must see.
void add_note(pybind11::handle exception, const std::string &note) noexcept;

// `text` as a Python str. LASzip's texts quote file names, whose bytes need
// not be UTF-8: those are shown as backslash escapes. Null, with the Python
// error set, when even that fails.
pybind11::object escaped_text(std::string_view text);

// Creates LaszipError in `m` and installs its translator.
void register_laszip_error(py::module_ &m);
