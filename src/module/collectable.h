// Type slots for the bound classes: refusing instances whose native object
// does not exist yet, and garbage-collector support for the classes whose
// native object holds Python objects.
//
// pybind11 gives an instance made by __new__ alone, or still inside its
// __init__ (reachable from the file object's methods through
// gc.get_objects()), storage that holds no constructed object, and every
// method and property would work on it. The attribute slots refuse such an
// instance, except for its special (double-underscore) attributes, so that
// __init__ can still run.
//
// The kept exception of a failed stream has a traceback that holds the frame
// that called into the library, which holds the Python object that owns the
// stream: a cycle that runs through native members the collector cannot see,
// so every object dropped after a failure of its file object leaked, with its
// handles and the file object. With the collector slots it sees the members
// and can break such a cycle.
#pragma once

#include "module/vantorix.h"

#include "module/laszip_handle.h"

#include <string>

namespace bound_slots {

// A record handed out by reference has no holder of its own and is not
// owned; everything else is usable once its holder exists.
inline bool initialised(PyObject *self) {
    auto *instance = reinterpret_cast<py::detail::instance *>(self);
    const auto held = instance->get_value_and_holder();
    return held.value_ptr() != nullptr && (held.holder_constructed() || !instance->owned);
}

inline bool special(PyObject *name) {
    Py_ssize_t size = 0;
    const char *text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return false;
    }
    return size > 4 && text[0] == '_' && text[1] == '_';
}

inline void refuse_uninitialised(PyObject *self) {
    PyErr_SetString(PyExc_ValueError,
                    (std::string(Py_TYPE(self)->tp_name) +
                     " object is not initialised: its __init__ has not run, or has not finished")
                        .c_str());
}

// A record whose owner is inside a call: no field of it may change, since
// LASzip may be reading or filling it (a file object's method can run in the
// middle of that, and another thread with it).
inline bool refuse_change_in_call(PyObject *self) {
    const auto held = reinterpret_cast<py::detail::instance *>(self)->get_value_and_holder();
    if (!laszip_handle::in_call(held.value_ptr()))
        return false;
    PyErr_SetString(PyExc_RuntimeError,
                    (std::string(Py_TYPE(self)->tp_name) +
                     ": the object this record belongs to is inside a call; its fields cannot "
                     "change until the call returns")
                        .c_str());
    return true;
}

template <typename T, bool record = false> struct attribute_slots {
    static inline getattrofunc get = nullptr;
    static inline setattrofunc set = nullptr;

    static PyObject *getattro(PyObject *self, PyObject *name) {
        if (!initialised(self) && !special(name)) {
            refuse_uninitialised(self);
            return nullptr;
        }
        return get(self, name);
    }
    static int setattro(PyObject *self, PyObject *name, PyObject *value) {
        if (!initialised(self) && !special(name)) {
            refuse_uninitialised(self);
            return -1;
        }
        if (record && !special(name) && refuse_change_in_call(self))
            return -1;
        return set(self, name, value);
    }
    static void install(PyTypeObject *type) {
        get = type->tp_getattro != nullptr ? type->tp_getattro : PyObject_GenericGetAttr;
        set = type->tp_setattro != nullptr ? type->tp_setattro : PyObject_GenericSetAttr;
        type->tp_getattro = getattro;
        type->tp_setattro = setattro;
    }
};

} // namespace bound_slots

// For the record classes: only the attribute guard.
template <typename T> py::custom_type_setup initialised_only() {
    return py::custom_type_setup([](PyHeapTypeObject *heap_type) {
        bound_slots::attribute_slots<T, true>::install(&heap_type->ht_type);
    });
}

// T provides `int traverse(visitproc, void *) const` (Py_VISIT on every
// Python object it holds) and `void clear_references() noexcept` (lets go of
// them, leaving the object safe to destroy and to call, though failed).
template <typename T> py::custom_type_setup collectable() {
    return py::custom_type_setup([](PyHeapTypeObject *heap_type) {
        PyTypeObject *type = &heap_type->ht_type;
        bound_slots::attribute_slots<T>::install(type);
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
