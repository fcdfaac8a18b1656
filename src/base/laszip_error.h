// The library's failures as C++ and Python exceptions.
#pragma once

#include "base/python.h"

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

    // Which copy of the module threw it. A second copy of this module loaded
    // in the same process shares pybind11's list of translators (and, by
    // name, this type), so each copy's translator turns only its own
    // exceptions into its own LaszipError and passes the others on.
    const void *origin() const noexcept { return origin_; }

private:
    const void *origin_;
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
