#include "base/python.h"

#include "base/laszip_error.h"
#include "codecs/register.h"
#include "module/module_attributes.h"
#include "records/register.h"

// pybind11 3.x's PYBIND11_MODULE is multi-phase: a create step that reuses the
// interpreter's cached module, an exec step that runs this body once per
// interpreter, the major.minor version check, and a slot declaring that
// several interpreters are not supported (no Py_mod_gil slot).
PYBIND11_MODULE(vantorix, m) {
    // The order here is the order of the module's attributes.
    register_laszip_error(m);
    register_constants(m);
    register_las_unzipper(m);
    register_las_zipper(m);
    register_las_zip_dll(m);
    register_las_zip_header(m);
    register_las_zip_point(m);
    register_get_version(m);
    register_chunk_table(m);
}
