// The one header every source of the module includes first.
//
// Each class of the module registers itself through one function below; the
// module file calls them in the order the module's attributes appear.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

void register_laszip_error(py::module_ &m);
void register_constants(py::module_ &m);
void register_las_unzipper(py::module_ &m);
void register_las_zipper(py::module_ &m);
void register_las_zip_dll(py::module_ &m);
void register_las_zip_header(py::module_ &m);
void register_las_zip_point(py::module_ &m);
void register_get_version(py::module_ &m);
