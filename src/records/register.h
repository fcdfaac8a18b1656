// The classes of this folder, registered by the module file.
#pragma once

#include "base/python.h"

void register_las_zip_dll(py::module_ &m);
void register_las_zip_header(py::module_ &m);
void register_las_zip_point(py::module_ &m);
