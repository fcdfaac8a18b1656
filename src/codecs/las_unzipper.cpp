#include "module/vantorix.h"

void register_las_unzipper(py::module_ &) {}
