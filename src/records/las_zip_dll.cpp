#include "module/vantorix.h"

void register_las_zip_dll(py::module_ &) {}
