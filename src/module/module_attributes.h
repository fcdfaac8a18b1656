// The module's own attributes: the selective-decompression constants and get_version.
#pragma once

#include "base/python.h"

void register_constants(py::module_ &m);
void register_get_version(py::module_ &m);
