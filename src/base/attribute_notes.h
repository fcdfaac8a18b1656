// What each writable field of a record class takes, for the note (PEP 678)
// added to a refused assignment. pybind11's refusal names neither the
// property nor its range ("(): incompatible function arguments"), and an
// integer one above the range reads like a type error.
#pragma once

#include "base/python.h"

#include <limits>
#include <string>
#include <type_traits>
#include <unordered_map>

template <typename Record> struct attribute_notes {
    static std::unordered_map<std::string, std::string> &table() {
        static std::unordered_map<std::string, std::string> notes;
        return notes;
    }
    static void add(const char *name, std::string takes) { table()[name] = std::move(takes); }
    static const std::string *find(const char *name) {
        const auto &notes = table();
        const auto found = notes.find(name);
        return found != notes.end() ? &found->second : nullptr;
    }
};

template <typename T> std::string accepted_values() {
    if constexpr (std::is_floating_point_v<T>)
        return "a number (float or int)";
    else
        return "an int from " + std::to_string(+std::numeric_limits<T>::min()) + " to " +
               std::to_string(+std::numeric_limits<T>::max());
}

// For def_readwrite: notes what the member takes and hands it on.
template <typename Record, typename T> T Record::*noted(const char *name, T Record::*member) {
    attribute_notes<Record>::add(name, accepted_values<T>());
    return member;
}

// For def_property: notes what the property takes and hands its name on.
template <typename Record> const char *noted(const char *name, std::string takes) {
    attribute_notes<Record>::add(name, std::move(takes));
    return name;
}

// A read-write property of a record member under its own name, with its
// note and its docstring; self goes through the checked accessor
// (base/bound_object.h).
#define VANTORIX_FIELD(record, field, doc)                                                        \
    def_property(                                                                                 \
        noted<record>(#field, accepted_values<decltype(record::field)>()),                        \
        [](self_of<record> r) { return (*r).field; },                                             \
        [](self_of<record> r, decltype(record::field) value) { (*r).field = value; }, doc)
