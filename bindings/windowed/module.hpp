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
#include <utility>

namespace vexa::windowed {

namespace nb = nanobind;

template <class T> using Table = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Ids = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// An (n, c) table as the c x n matrix over its storage (never written).
template <class E, class T> arma::Mat<E> by_line(const Table<T>& t) {
    static_assert(sizeof(E) == sizeof(T));
    return arma::Mat<E>(reinterpret_cast<E*>(const_cast<T*>(t.data())), t.shape(1), t.shape(0),
                        false, true);
}

// Ids as a vector over the array's storage (never written).
inline vexa::LineIds ids(const Ids& a) {
    return vexa::LineIds(const_cast<std::int64_t*>(a.data()), a.shape(0), false, true);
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
