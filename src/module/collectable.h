// Garbage-collector support for bound classes whose native object holds
// Python objects: the file object's methods, and the exception a failed
// stream keeps.
//
// The kept exception's traceback holds the frame that called into the
// library, which holds the Python object that owns the stream: a cycle that
// runs through native members the collector cannot see, so every object
// dropped after a failure of its file object leaked, with its handles and
// the file object. With these slots the collector sees the members and can
// break such a cycle.
#pragma once

#include "module/vantorix.h"

// T provides `int traverse(visitproc, void *) const` (Py_VISIT on every
// Python object it holds) and `void clear_references() noexcept` (lets go of
// them, leaving the object safe to destroy and to call, though failed).
template <typename T>
py::custom_type_setup collectable() {
    return py::custom_type_setup([](PyHeapTypeObject *heap_type) {
        PyTypeObject *type = &heap_type->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject *self, visitproc visit, void *arg) -> int {
            Py_VISIT(Py_TYPE(self));
            // The native object exists only once __init__ has built it; the
            // collector can run while the constructor calls the file object.
            const auto held =
                reinterpret_cast<py::detail::instance *>(self)->get_value_and_holder();
            if (!held.holder_constructed())
                return 0;
            return held.value_ptr<T>()->traverse(visit, arg);
        };
        type->tp_clear = [](PyObject *self) -> int {
            const auto held =
                reinterpret_cast<py::detail::instance *>(self)->get_value_and_holder();
            if (held.holder_constructed())
                held.value_ptr<T>()->clear_references();
            return 0;
        };
    });
}
