#include "module/vantorix.h"

#include "module/laszip_error.h"

laszip_error::laszip_error(const char *message) : std::runtime_error(message) {}

namespace {
std::string error_text(laszip_POINTER handle) {
    laszip_CHAR *text = nullptr;
    laszip_get_error(handle, &text);
    return text != nullptr ? std::string(text) : std::string();
}
} // namespace

laszip_error::laszip_error(laszip_POINTER handle) : std::runtime_error(error_text(handle)) {}

void laszip_handle::create(const char *create_failure) {
    reset();
    vlr_count_ = 0;
    if (laszip_create(&handle_) != 0 || handle_ == nullptr) {
        handle_ = nullptr;
        throw laszip_error(create_failure);
    }
}

namespace {
// Created once per process from the module's __name__ and kept for the
// process's life: the translator raises this stored type, whatever the
// module attribute is rebound to later.
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::object> storage;
} // namespace

void raise_laszip_error_from(py::error_already_set &cause, const std::string &message) {
    py::raise_from(cause, storage.get_stored().ptr(), message.c_str());
    throw py::error_already_set();
}

void register_laszip_error(py::module_ &m) {
    storage.call_once_and_store_result(
        [&]() { return py::object(py::exception<laszip_error>(m, "LaszipError")); });

    // At the front of the global list, ahead of pybind11's own mapping, which
    // would turn a std::runtime_error into RuntimeError.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p)
                std::rethrow_exception(p);
        } catch (const laszip_error &e) {
            PyErr_SetString(storage.get_stored().ptr(), e.what());
        }
    });
}
