// Checks of a LAS/LAZ file's structure made before LASzip opens a reader on
// it: the few things LASzip 3.5 trusts without checking, where it crashes,
// hangs or allocates gigabytes instead of failing. Everything else is left
// to LASzip, so that no file LASzip reads correctly is refused; a file too
// short to check is LASzip's to refuse too.
//
// A check that finds a fault throws laszip_error saying what is wrong. The
// bytes are read through the stream the library will read, from where it
// stands, which is then put back where it stood.
#pragma once

#include "module/vantorix.h"

#include <istream>
#include <string>

class python_istreambuf;

// For a reader about to be opened on `in`, a stream over `buffer`. A failure
// of the file object stops the checks quietly and is left in the buffer, for
// the library to fail on at once and the owner to report as any other.
void check_input_structure(std::istream &in, const python_istreambuf &buffer);

// For a reader opened by file name; a file that cannot be opened is left to
// LASzip to report.
void check_input_structure(const std::string &file_name);
