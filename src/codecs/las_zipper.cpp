#include "module/vantorix.h"

void register_las_zipper(py::module_ &) {}
