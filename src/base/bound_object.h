// The one way from `self` to the native object, and the type slots of the
// bound classes: refusing instances whose native object does not exist yet,
// and garbage-collector support for the classes whose native object holds
// Python objects.
//
// Every method, special method and property reaches its native object
// through self_of<T> (a pybind11 argument) or native_of<T>: the type first
// (a method called through the class can be handed any object, and
// pybind11 takes None for a null `this`), then "initialised". The calls that
// must not overlap (LASzip's, and a record write while its owner is in one)
// then enter the object's call_latch.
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

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace bound_slots {

// The Python type each native class was registered as, set when pybind11
// builds the type (before any instance exists).
template <typename T> struct bound_type {
    static inline PyTypeObject *type = nullptr;
};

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
    auto *instance = reinterpret_cast<py::detail::instance *>(self);
    // A record Python made owns itself; only one handed out by a handle has
    // an owner.
    if (instance->owned || !laszip_handle::in_call(instance->get_value_and_holder().value_ptr()))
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
        bound_slots::bound_type<T>::type = &heap_type->ht_type;
        bound_slots::attribute_slots<T, true>::install(&heap_type->ht_type);
    });
}

// T provides `int traverse(visitproc, void *) const` (Py_VISIT on every
// Python object it holds) and `void clear_references() noexcept` (lets go of
// them, leaving the object safe to destroy and to call, though failed).
template <typename T> py::custom_type_setup collectable() {
    return py::custom_type_setup([](PyHeapTypeObject *heap_type) {
        PyTypeObject *type = &heap_type->ht_type;
        bound_slots::bound_type<T>::type = type;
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

// The native object behind `self`, or null with the Python error set:
// TypeError for an object of another type (a method called through the
// class), ValueError for an instance whose __init__ has not run or not
// finished. `what` names the member for the TypeError.
template <typename T> T *native_of(PyObject *self, const char *what) noexcept {
    PyTypeObject *type = bound_slots::bound_type<T>::type;
    if (type == nullptr || !PyObject_TypeCheck(self, type)) {
        PyErr_Format(PyExc_TypeError, "%s needs a %s as self, not %s", what,
                     type != nullptr ? type->tp_name : "vantorix object", Py_TYPE(self)->tp_name);
        return nullptr;
    }
    if (!bound_slots::initialised(self)) {
        bound_slots::refuse_uninitialised(self);
        return nullptr;
    }
    return reinterpret_cast<py::detail::instance *>(self)
        ->get_value_and_holder()
        .template value_ptr<T>();
}

// `self` of a bound function, as an argument: a method, a special method or
// a property accessor takes self_of<T> where pybind11 would take T& (or T*,
// which takes None as null).
template <typename T> class self_of {
public:
    self_of() = default;
    self_of(T *native, py::handle object) noexcept : native_(native), object_(object) {}
    T &operator*() const noexcept { return *native_; }
    T *operator->() const noexcept { return native_; }
    // The Python object, for a result that keeps it alive.
    py::handle object() const noexcept { return object_; }

private:
    T *native_ = nullptr;
    py::handle object_;
};

namespace pybind11::detail {
template <typename T> class type_caster<self_of<T>> {
public:
    // Signatures show the class, as for T&.
    static constexpr auto name = make_caster<T>::name;

    bool load(handle source, bool) {
        // Another type is pybind11's "incompatible function arguments",
        // which names the member and the type it takes.
        PyTypeObject *type = bound_slots::bound_type<T>::type;
        if (type == nullptr || !PyObject_TypeCheck(source.ptr(), type))
            return false;
        if (!bound_slots::initialised(source.ptr())) {
            bound_slots::refuse_uninitialised(source.ptr());
            throw error_already_set();
        }
        value_ = self_of<T>(reinterpret_cast<instance *>(source.ptr())
                                ->get_value_and_holder()
                                .template value_ptr<T>(),
                            source);
        return true;
    }

    template <typename> using cast_op_type = self_of<T>;
    explicit operator self_of<T>() const noexcept { return value_; }

private:
    self_of<T> value_;
};
} // namespace pybind11::detail

// A member function of T as a bound function whose self is self_of<T>:
// `.def("close", method<&las_unzipper::close>)`. (A noexcept member matches
// these too.)
template <auto member> struct method_of;
template <typename C, typename R, typename... A, R (C::*member)(A...)> struct method_of<member> {
    static R call(self_of<C> self, A... args) {
        return ((*self).*member)(std::forward<A>(args)...);
    }
};
template <typename C, typename R, typename... A, R (C::*member)(A...) const>
struct method_of<member> {
    static R call(self_of<C> self, A... args) {
        return ((*self).*member)(std::forward<A>(args)...);
    }
};
template <auto member> constexpr auto method = &method_of<member>::call;

// The repr of `self` by `repr`, or a plain text for an instance whose
// __init__ has not run; TypeError for an object of another type.
template <typename T, typename Repr> std::string repr_of(const py::object &self, Repr repr) {
    PyTypeObject *type = bound_slots::bound_type<T>::type;
    if (type != nullptr && PyObject_TypeCheck(self.ptr(), type) &&
        !bound_slots::initialised(self.ptr()))
        return std::string("<") + Py_TYPE(self.ptr())->tp_name + " (not initialised)>";
    T *native = native_of<T>(self.ptr(), "__repr__");
    if (native == nullptr)
        throw py::error_already_set();
    return repr(*native);
}

// The docstrings of with_block_and_repr's members, which each class's
// registration gives.
struct with_block_docs {
    const char *enter;
    const char *exit;
    const char *repr;
};

// __enter__, __exit__ and __repr__ of a class: the object itself; its
// exit(clean) (clean: no exception left the block), whose result, None,
// lets an exception go on; its repr(), or a plain text for an instance whose
// __init__ has not run (a repr never raises for that).
template <typename T, typename Bound>
void with_block_and_repr(Bound &bound, const with_block_docs &docs) {
    bound
        .def(
            "__enter__",
            [](self_of<T> self) { return py::reinterpret_borrow<py::object>(self.object()); },
            docs.enter)
        .def(
            "__exit__",
            [](self_of<T> self, const py::object &type, const py::object &, const py::object &) {
                (*self).exit(type.is_none());
            },
            docs.exit)
        .def(
            "__repr__",
            [](const py::object &self) {
                return repr_of<T>(self, [](const T &native) { return native.repr(); });
            },
            docs.repr);
}

// __repr__ alone, for the record classes.
template <typename T, typename Bound> void repr_only(Bound &bound, const char *doc) {
    using record = typename T::record;
    bound.def(
        "__repr__",
        [](const py::object &self) {
            return repr_of<record>(self, [](const record &native) { return T::repr(native); });
        },
        doc);
}

// __init__ from `make` (which returns the native object) for a class whose
// constructor calls the file object. pybind11 ignores an __init__ of an
// instance that is built already, but not one that runs while the first is
// still inside its constructor (from the file object's methods, or from
// another thread while they let the lock go): both would take the instance,
// and its deallocation then aborts the process. The __init__ that finishes
// second raises; the instance keeps what the first one built.
template <typename... Args, typename Bound, typename Make, typename... Extra>
void init_once(Bound &bound, Make make, const Extra &...extra) {
    using T = typename Bound::type;
    bound.def(
        "__init__",
        [make](py::detail::value_and_holder &held, Args... args) {
            std::unique_ptr<T> made = make(std::forward<Args>(args)...);
            if (held.value_ptr() != nullptr)
                throw std::runtime_error(
                    std::string(Py_TYPE(reinterpret_cast<PyObject *>(held.inst))->tp_name) +
                    ".__init__ ran again while this one was running (from the file object's "
                    "methods or another thread): the object keeps what that __init__ built");
            py::detail::initimpl::construct<Bound>(held, std::move(made), false);
        },
        py::detail::is_new_style_constructor(), extra...);
}
