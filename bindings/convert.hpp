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

// Parameter kinds: float64, C-contiguous, on the CPU. A NumPy array that
// already matches is read in place; anything else goes through nanobind's
// ndarray conversion (other dtypes, orders, DLPack and buffer objects), whose
// rendered type the parameter keeps.
template <int N> class ArrayIn {
  public:
    using nanobind_type = nb::ndarray<double, nb::ndim<N>, nb::c_contig, nb::device::cpu>;
    ArrayIn() = default;
    // A NumPy array read in place.
    ArrayIn(nb::object owner, const double* data, const std::size_t* shape)
        : owner_(std::move(owner)), data_(data) {
        for (int i = 0; i < N; ++i) shape_[i] = shape[i];
    }
    // The result of nanobind's conversion.
    explicit ArrayIn(nanobind_type converted) : converted_(std::move(converted)) {
        data_ = converted_.data();
        for (int i = 0; i < N; ++i) shape_[i] = converted_.shape(i);
    }
    const double* data() const { return data_; }
    std::size_t shape(std::size_t i) const { return shape_[i]; }
    std::size_t size() const {
        std::size_t n = 1;
        for (int i = 0; i < N; ++i) n *= shape_[i];
        return n;
    }

  private:
    nb::object owner_;        // the NumPy array read in place, or
    nanobind_type converted_; // nanobind's converted array
    const double* data_ = nullptr;
    std::size_t shape_[N] = {};
};
using Array2 = ArrayIn<2>;
using Array1 = ArrayIn<1>;

// Result kinds: new NumPy arrays, created through NumPy's C API around a
// buffer owned by a capsule.
template <class T, int N> struct NumpyOut { nb::object array; };
using NumpyArray2 = NumpyOut<double, 2>;
using NumpyArray1 = NumpyOut<double, 1>;
using NumpyIntArray2 = NumpyOut<std::int64_t, 2>;

// Imports NumPy's C API; called once by the module body.
void init_numpy();

// Fills `out` when `o` is a NumPy float64 array with `ndim` dimensions that is
// C-contiguous, aligned, writable and in native byte order.
bool numpy_exact(PyObject* o, int ndim, const double** data, std::size_t* shape);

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

NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)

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

NAMESPACE_END(detail)
NAMESPACE_END(NB_NAMESPACE)
