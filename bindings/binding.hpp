// The binding adapter: turns a library operation into a Python-callable
// function. conv<T> says how each library type crosses the boundary; def<F>
// registers operation F in one declarative line.
#pragma once

#include "bindings/arrays.hpp"
#include "bindings/casters.hpp"
#include "bindings/extension.hpp"
#include "numerics/adjacency.hpp"
#include "numerics/cancel.hpp"
#include "numerics/linalg.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace vexa::py {

// conv<T>: how a library type crosses the boundary. `py` is the type nanobind
// sees for a parameter of library type T; `in` copies it in, `out` converts a
// library result. Types without a specialization pass through unchanged
// (numbers, bool, strings, vectors of them). Result records are specialized
// in bindings/records.hpp (the second parameter selects them).
template <class T, class = void> struct conv {
    using py = T;
    static T in(T v) { return v; }
    static T out(T v) { return v; }
};
template <> struct conv<arma::mat> {
    using py = Array2;
    static arma::mat in(const Array2& a) { return array_to_mat(a); }
    static NumpyArray2 out(arma::mat&& m) { return mat_to_array(std::move(m)); }
};
// Operations on row-major matrices read the array in place and hand their
// result's storage to NumPy as it is.
template <> struct conv<RowMajorView> {
    using py = Array2;
    static RowMajorView in(const Array2& a) { return array_to_view(a); }
};
template <class T> struct conv<RowMajorOf<T>> {
    static auto out(RowMajorOf<T>&& m) { return rows_to_array(std::move(m)); }
};
template <> struct conv<PairNames> {
    static StrList out(PairNames&& n) { return pair_names_to_list(n); }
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
// Integer vectors (the lags and pair counts of a turn-lag sweep) reach Python
// as float64 arrays.
template <> struct conv<arma::Col<std::int64_t>> {
    static NumpyArray1 out(arma::Col<std::int64_t>&& v) {
        return int_vec_to_float_array(std::move(v));
    }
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
// nanobind's casters have already taken each argument (an array parameter
// holds a reference to its array). With the interpreter lock released, the
// arguments are copied into library storage (conv<T>::in touches no Python
// object) and F runs once; its result is converted after the lock is back.
// While F runs another thread may run Python code: the inputs are the
// caller's, held by reference, and are only read.
//
// Operations that do a few integer operations whatever their arguments set
// releases_lock<F> to false: releasing and taking back the lock costs about
// 100 ns, more than such a call, and leaves nothing to run in parallel.
template <auto F> constexpr bool releases_lock = true;

template <auto F> struct binding;
template <class R, class... A, R (*F)(A...)> struct binding<F> {
    static auto call(py_param_t<A>... args) {
        const auto compute = [&] { return F(conv<std::decay_t<A>>::in(std::move(args))...); };
        if constexpr (releases_lock<F>) {
            return conv<std::decay_t<R>>::out(run_unlocked(compute));
        } else {
            return conv<std::decay_t<R>>::out(compute());
        }
    }
};

// Registers library operation F in module `m` under `name`.
template <auto F, class... Extra>
void def(nb::module_& m, const char* name, const Extra&... extra) {
    m.def(name, &binding<F>::call, extra...);
}

} // namespace vexa::py
