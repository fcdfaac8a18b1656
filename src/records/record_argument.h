// A header or point record given as an argument (set_header, set_point),
// refused when its Python object's __init__ has not run or not finished:
// pybind11 would hand over storage that holds no record, and LASzip would
// copy from whatever it holds.
#pragma once

#include "base/bound_object.h"
#include "base/python.h"

#include <string>

template <typename T> struct record_argument {
    const T *record = nullptr;
    const T &get() const noexcept { return *record; }
};

namespace pybind11::detail {

template <typename T> class type_caster<record_argument<T>> {
public:
    static constexpr auto name = make_caster<T>::name;

    bool load(handle source, bool convert) {
        // pybind11 takes None for a null pointer; a record is required.
        if (source.is_none() || !base_.load(source, convert))
            return false;
        if (!bound_slots::initialised(source.ptr()))
            throw value_error(std::string(Py_TYPE(source.ptr())->tp_name) +
                              " object is not initialised: its __init__ has not run, or has "
                              "not finished");
        value_.record = static_cast<const T *>(base_.value);
        return true;
    }

    template <typename> using cast_op_type = record_argument<T>;
    explicit operator record_argument<T>() const noexcept { return value_; }

private:
    type_caster_base<T> base_;
    record_argument<T> value_;
};

} // namespace pybind11::detail
