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

#include "base/python.h"

#include "base/attribute_notes.h"
#include "base/laszip_error.h"
#include "base/laszip_handle.h"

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
        const int result = set(self, name, value);
        if constexpr (record)
            if (result != 0 && value != nullptr && PyErr_ExceptionMatches(PyExc_TypeError))
                note_refused(self, name, value);
        return result;
    }
    // "LasZipPoint.user_data takes an int from 0 to 255, not 256". The
    // TypeError is set aside while the note is made, and raised as it was.
    static void note_refused(PyObject *self, PyObject *name, PyObject *value) {
        PyObject *raised = PyErr_GetRaisedException();
        const char *text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
        if (const std::string *takes =
                text != nullptr ? attribute_notes<T>::find(text) : nullptr) {
            std::string shown = "?";
            if (PyObject *r = PyObject_Repr(value)) {
                if (const char *utf8 = PyUnicode_AsUTF8(r))
                    shown = utf8;
                Py_DECREF(r);
            }
            if (shown.size() > 60)
                shown = shown.substr(0, 57) + "...";
            add_note(raised, std::string(Py_TYPE(self)->tp_name) + "." + text + " takes " +
                                 *takes + ", not " + shown);
        }
        PyErr_Clear();
        PyErr_SetRaisedException(raised);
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

// The native object behind `self`, for the special methods, which the
// attribute slots let through (pybind11 would hand them the storage of an
// instance whose __init__ has not run): ValueError for such an instance.
template <typename T> T &native(const py::object &self) {
    if (!bound_slots::initialised(self.ptr())) {
        bound_slots::refuse_uninitialised(self.ptr());
        throw py::error_already_set();
    }
    return *reinterpret_cast<py::detail::instance *>(self.ptr())
                ->get_value_and_holder()
                .template value_ptr<T>();
}

// A repr that never raises: `repr()` of the native object, or a plain text
// for an instance whose __init__ has not run.
template <typename Repr> auto repr_method(Repr repr) {
    return [repr](const py::object &self) {
        if (!bound_slots::initialised(self.ptr()))
            return std::string("<") + Py_TYPE(self.ptr())->tp_name + " (not initialised)>";
        return repr(self);
    };
}

// __enter__, __exit__ and __repr__ of a class: the object itself; its
// exit(clean) (clean: no exception left the block), whose result, None,
// lets an exception go on; its repr().
template <typename T, typename Bound> void with_block_and_repr(Bound &bound) {
    bound
        .def("__enter__",
             [](const py::object &self) {
                 native<T>(self);
                 return self;
             })
        .def("__exit__", [](const py::object &self, const py::object &type, const py::object &,
                            const py::object &) { native<T>(self).exit(type.is_none()); })
        .def("__repr__",
             repr_method([](const py::object &self) { return native<T>(self).repr(); }));
}

// __repr__ alone, for the record classes.
template <typename T, typename Bound> void repr_only(Bound &bound) {
    bound.def("__repr__", repr_method([](const py::object &self) {
                  return T::repr(native<typename T::record>(self));
              }));
}
