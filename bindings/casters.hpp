// nanobind type casters for the array parameter and result kinds of
// bindings/arrays.hpp.
#pragma once

#include "bindings/arrays.hpp"
#include "bindings/names.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstddef>
#include <cstdint>
#include <utility>

NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)

// An array parameter: a matching NumPy array is read in place, anything else
// is left to nanobind's ndarray caster, whose rendered type it keeps.
template <int N> struct type_caster<vexa::py::ArrayIn<N>> {
    using Fallback = typename vexa::py::ArrayIn<N>::nanobind_type;
    NB_TYPE_CASTER(vexa::py::ArrayIn<N>, make_caster<Fallback>::Name)

    bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
        const double* data = nullptr;
        std::size_t shape[N];
        if (vexa::py::numpy_exact(src.ptr(), N, &data, shape)) {
            value = vexa::py::ArrayIn<N>(borrow(src), data, shape);
            return true;
        }
        make_caster<Fallback> fallback;
        if (!fallback.from_python(src, flags, cleanup)) return false;
        value = vexa::py::ArrayIn<N>(std::move(fallback.value));
        return true;
    }
};

// An array result: hands the NumPy array over; rendered as a NumPy ndarray.
template <class T, int N> struct type_caster<vexa::py::NumpyOut<T, N>> {
    using Rendered = ndarray<numpy, T, ndim<N>>;
    using Out = vexa::py::NumpyOut<T, N>;
    NB_TYPE_CASTER(Out, make_caster<Rendered>::Name)

    bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
    static handle from_cpp(const Out& v, rv_policy, cleanup_list*) noexcept {
        return v.array.inc_ref();
    }
    static handle from_cpp(Out&& v, rv_policy, cleanup_list*) noexcept { return v.array.release(); }
};

// A list of str result, rendered as the list of str it is.
template <> struct type_caster<vexa::py::StrList> {
    using Out = vexa::py::StrList;
    NB_TYPE_CASTER(Out, make_caster<std::vector<std::string>>::Name)

    bool from_python(handle, uint8_t, cleanup_list*) noexcept { return false; }
    static handle from_cpp(Out&& v, rv_policy, cleanup_list*) noexcept { return v.list.release(); }
};

NAMESPACE_END(detail)
NAMESPACE_END(NB_NAMESPACE)
