// The classes of this folder, registered by the module file.
#pragma once

#include "base/python.h"

void register_las_unzipper(py::module_ &m);
void register_las_zipper(py::module_ &m);
void register_chunk_table(py::module_ &m);
