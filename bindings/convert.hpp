// Conversions between Python objects and the numerics' types, and the
// adapter that turns a library operation into a Python-callable binding.
//
// Every array argument is copied once into Armadillo storage (same (row,
// column) indexing) and every array result is copied once into a new NumPy
// array that owns its buffer through a capsule.
#pragma once

#include "numerics/linalg.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace vexa::py {

namespace nb = nanobind;

// Parameter kinds: float64, C-contiguous, on the CPU. Non-const element type
// so that the rendered signature carries no read-only marker.
using Array2 = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Array1 = nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Result kinds: new NumPy arrays.
using NumpyArray2 = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using NumpyArray1 = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using NumpyIntArray2 = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<2>>;

arma::mat array_to_mat(const Array2& a);
arma::vec array_to_vec(const Array1& a);
arma::rowvec array_to_rowvec(const Array1& a);

// Results. A matrix is copied into a new row-major buffer; a vector (or a
// matrix with one row or one column, whose storage is already row-major) is
// handed to NumPy without a copy: the Armadillo object itself moves into the
// capsule that owns the array.
NumpyArray2 mat_to_array(arma::mat&& m);
NumpyIntArray2 int_mat_to_array(imat64&& m);
NumpyArray1 vec_to_array(arma::vec&& v);
NumpyArray1 vec_to_array(arma::rowvec&& v);
// The same from objects the caller keeps: always a copy.
NumpyArray2 mat_to_array(const arma::mat& m);
NumpyIntArray2 int_mat_to_array(const imat64& m);
NumpyArray1 vec_to_array(const arma::vec& v);
NumpyArray1 vec_to_array(const arma::rowvec& v);

// conv<T>: how a library type crosses the boundary. `py` is the type nanobind
// sees for a parameter of library type T; `in` copies it in, `out` converts a
// library result. Types without a specialization pass through unchanged
// (numbers, bool, strings, vectors of them).
template <class T> struct conv {
    using py = T;
    static T in(T v) { return v; }
    static T out(T v) { return v; }
};
template <> struct conv<arma::mat> {
    using py = Array2;
    static arma::mat in(const Array2& a) { return array_to_mat(a); }
    static NumpyArray2 out(arma::mat&& m) { return mat_to_array(std::move(m)); }
};
template <> struct conv<arma::vec> {
    using py = Array1;
    static arma::vec in(const Array1& a) { return array_to_vec(a); }
    static NumpyArray1 out(arma::vec&& v) { return vec_to_array(std::move(v)); }
};
template <> struct conv<arma::rowvec> {
    using py = Array1;
    static arma::rowvec in(const Array1& a) { return array_to_rowvec(a); }
    static NumpyArray1 out(arma::rowvec&& v) { return vec_to_array(std::move(v)); }
};
template <> struct conv<imat64> {
    static NumpyIntArray2 out(imat64&& m) { return int_mat_to_array(std::move(m)); }
};
template <> struct conv<std::optional<arma::vec>> {
    using py = std::optional<Array1>;
    static std::optional<arma::vec> in(const std::optional<Array1>& a) {
        if (!a) return std::nullopt;
        return array_to_vec(*a);
    }
};

template <class T> using py_param_t = typename conv<std::decay_t<T>>::py;

// binding<F>::call: the Python-visible function of library operation F.
// Converts every argument, calls F once and converts its result.
template <auto F> struct binding;
template <class R, class... A, R (*F)(A...)> struct binding<F> {
    static auto call(py_param_t<A>... args) {
        return conv<std::decay_t<R>>::out(F(conv<std::decay_t<A>>::in(std::move(args))...));
    }
};

// Registers library operation F in module `m` under `name`.
template <auto F, class... Extra>
void def(nb::module_& m, const char* name, const Extra&... extra) {
    m.def(name, &binding<F>::call, extra...);
}

} // namespace vexa::py
