#include "module/vantorix.h"

void register_las_zip_point(py::module_ &) {}
