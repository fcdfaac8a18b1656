// The extra bytes of a point record: storage that the library, not the record, owns.
#pragma once

#include "base/python.h"

#include <laszip/laszip_api.h>

// The object to serve as base of a numpy view on the extra bytes of `record`,
// the record of the Python object `point`. For the point of a LasZipDll's
// handle it keeps the storage alive past a reopen of the handle, as well as
// `point` (and so the LasZipDll); for any other record it is `point` itself.
py::object extra_bytes_owner(py::handle point, const laszip_point &record);
