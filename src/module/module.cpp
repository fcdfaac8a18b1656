#include "base/python.h"

#include "base/laszip_error.h"
#include "codecs/register.h"
#include "module/module_attributes.h"
#include "records/register.h"

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace {

// The classes' type slots (base/bound_object.h), pybind11's registry of the
// bound types, LaszipError and the translator are process-wide, and numpy,
// which the array properties hand out, supports one interpreter only. An
// isolated subinterpreter is refused by CPython itself (the module declares
// no support for several interpreters); a legacy one is not, and importing
// there would rebind the process-wide types to that interpreter's classes,
// so that the first interpreter's objects fail their own type checks (or
// crash once the other interpreter is gone). So the first interpreter that
// imports the module is the only one: every other is refused here, before
// anything is registered.
void refuse_other_interpreters() {
    static std::atomic<std::int64_t> first{-1};
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id < 0)
        throw py::error_already_set();
    std::int64_t expected = -1;
    if (first.compare_exchange_strong(expected, id) || expected == id)
        return;
    throw std::runtime_error(
        "vantorix is loaded in another interpreter of this process already (interpreter " +
        std::to_string(expected) +
        "), and it supports one interpreter per process: its "
        "classes and LaszipError are shared process-wide, so it cannot be loaded in this one "
        "(interpreter " +
        std::to_string(id) +
        "); use vantorix from that interpreter, or "
        "from another process");
}

} // namespace

// pybind11 3.x's PYBIND11_MODULE is multi-phase: a create step that reuses the
// interpreter's cached module, an exec step that runs this body once per
// interpreter, the major.minor version check, and a slot declaring that
// several interpreters are not supported (no Py_mod_gil slot).
PYBIND11_MODULE(vantorix, m) {
    refuse_other_interpreters();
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
