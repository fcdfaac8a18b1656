// The one header every source of the module includes first.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;
