// What the source files of vexa._windowed share: the array types they take,
// the views over them, the conversion of results, and the function through
// which each file registers its functions in the module (one call each in
// module.cpp).
//
// Tables arrive as row-major (lines, codes) arrays and are read in place as
// matrices with one column per line; a k x m result leaves as an (m, k)
// NumPy array over the same storage. No element is copied either way.
#pragma once

#include "bindings/extension.hpp"
#include "numerics/connections.hpp"
#include "numerics/factorize.hpp"
#include "numerics/linalg.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace vexa::windowed {

namespace nb = nanobind;

template <class T> using Table = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Ids = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// A rows x cols matrix of E over `data` (never written) when the storage is
// aligned for E; otherwise an aligned copy of it. Arrays rebuilt by pickle or
// Arrow (on Dask workers) may start at any byte, and the numerics read them
// as E.
template <class M> M view_or_copy(const void* data, arma::uword rows, arma::uword cols) {
    using E = typename M::elem_type;
    if (reinterpret_cast<std::uintptr_t>(data) % alignof(E) == 0) {
        E* view = static_cast<E*>(const_cast<void*>(data));
        if constexpr (M::is_col)
            return M(view, rows, false, true);
        else
            return M(view, rows, cols, false, true);
    }
    M copy(rows, cols, arma::fill::none);
    if (copy.n_elem != 0) std::memcpy(copy.memptr(), data, copy.n_elem * sizeof(E));
    return copy;
}

// An (n, c) table as the c x n matrix over its storage (or an aligned copy).
template <class E, class T> arma::Mat<E> by_line(const Table<T>& t) {
    static_assert(sizeof(E) == sizeof(T));
    return view_or_copy<arma::Mat<E>>(t.data(), t.shape(1), t.shape(0));
}

// Ids as a vector over the array's storage (or an aligned copy).
inline vexa::LineIds ids(const Ids& a) {
    return view_or_copy<vexa::LineIds>(a.data(), a.shape(0), 1);
}

// An array over the storage of `m`, moved into the capsule that owns it.
template <class T, class M, std::size_t N>
nb::ndarray<nb::numpy, T, nb::ndim<N>> adopt(M&& m, const std::size_t (&shape)[N]) {
    static_assert(sizeof(typename M::elem_type) == sizeof(T));
    py::Adopted<M> a = py::adopt_storage(std::move(m));
    return nb::ndarray<nb::numpy, T, nb::ndim<N>>(reinterpret_cast<T*>(a.owned->memptr()), N, shape,
                                                  std::move(a.owner));
}

// Ids (or other int64 values) as a 1-D array.
inline auto id_column(vexa::LineIds&& v) {
    const std::size_t shape[1] = {v.n_elem};
    return adopt<std::int64_t>(std::move(v), shape);
}

// A k x m matrix as an (m, k) array.
template <class T, class E> auto rows(arma::Mat<E>&& m) {
    const std::size_t shape[2] = {m.n_cols, m.n_rows};
    return adopt<T>(std::move(m), shape);
}

// The connection kind of an `ordered` flag.
inline vexa::ConnectionKind kind(bool ordered) {
    return ordered ? vexa::ConnectionKind::ordered : vexa::ConnectionKind::undirected;
}

// Registration of each file's functions in the module.
void bind_networks(nb::module_& m);
void bind_paths(nb::module_& m);  // paths.cpp: vexa.paths and vexa.following
void bind_labels(nb::module_& m); // labels.cpp: text labels

} // namespace vexa::windowed
