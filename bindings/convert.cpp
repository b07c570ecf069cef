#include "bindings/convert.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace vexa::py {
namespace {

// Tile edge for the transposing copies: a 64 x 64 tile of doubles (32 KiB
// read, 32 KiB written) stays in L1/L2 while both sides are walked.
constexpr std::size_t kTile = 64;

// dst[j * rows + i] = src[i * cols + j]: a rows x cols row-major block copied
// into column-major order (or, read the other way, column-major into
// row-major). Tiled so that neither side is walked with a large stride.
template <class T> void transpose_copy(const T* src, std::size_t rows, std::size_t cols, T* dst) {
    if (rows == 1 || cols == 1) {
        std::memcpy(dst, src, rows * cols * sizeof(T));
        return;
    }
    for (std::size_t i0 = 0; i0 < rows; i0 += kTile) {
        const std::size_t i1 = std::min(rows, i0 + kTile);
        for (std::size_t j0 = 0; j0 < cols; j0 += kTile) {
            const std::size_t j1 = std::min(cols, j0 + kTile);
            for (std::size_t j = j0; j < j1; ++j) {
                T* d = dst + j * rows;
                for (std::size_t i = i0; i < i1; ++i) d[i] = src[i * cols + j];
            }
        }
    }
}

struct buffer_free {
    void operator()(void* p) const noexcept { vexa::mem_free(p); }
};
using buffer_ptr = std::unique_ptr<void, buffer_free>;

// A new buffer of n elements of T, from the huge-page-aware allocator.
// Sizes whose byte count overflows fail like any exhausted allocation.
template <class T> buffer_ptr new_buffer(std::size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    buffer_ptr p(vexa::mem_alloc(n * sizeof(T)));
    if (!p) throw std::bad_alloc();
    return p;
}

// Wraps `buf` (n0 x n1 row-major, or n0 elements when ndim == 1) in a NumPy
// array that frees it through a capsule when the last reference goes away.
template <class Array>
Array wrap(buffer_ptr buf, std::size_t ndim, std::size_t n0, std::size_t n1) {
    void* data = buf.get();
    nb::capsule owner(data, [](void* p) noexcept { vexa::mem_free(p); });
    buf.release(); // the capsule owns it now
    const std::size_t shape[2] = {n0, n1};
    return Array(data, ndim, shape, owner);
}

// Moves `obj` to the heap and wraps its storage in a NumPy array whose capsule
// owns the object: no element is copied.
template <class Array, class M>
Array adopt(M&& obj, std::size_t ndim, std::size_t n0, std::size_t n1) {
    auto held = std::make_unique<M>(std::move(obj));
    nb::capsule owner(held.get(), [](void* p) noexcept { delete static_cast<M*>(p); });
    M* m = held.release(); // the capsule owns it now
    const std::size_t shape[2] = {n0, n1};
    return Array(m->memptr(), ndim, shape, owner);
}

template <class T, class Array> Array matrix_to_array(const arma::Mat<T>& m) {
    const std::size_t rows = m.n_rows, cols = m.n_cols;
    buffer_ptr buf = new_buffer<T>(rows * cols);
    transpose_copy(m.memptr(), cols, rows, static_cast<T*>(buf.get()));
    return wrap<Array>(std::move(buf), 2, rows, cols);
}

template <class T, class Array> Array matrix_to_array(arma::Mat<T>&& m) {
    const std::size_t rows = m.n_rows, cols = m.n_cols;
    if (rows == 1 || cols == 1) return adopt<Array>(std::move(m), 2, rows, cols);
    return matrix_to_array<T, Array>(static_cast<const arma::Mat<T>&>(m));
}

template <class V> V array_to_vector(const Array1& a) {
    V v(a.shape(0), arma::fill::none);
    if (v.n_elem != 0) std::memcpy(v.memptr(), a.data(), v.n_elem * sizeof(double));
    return v;
}

} // namespace

arma::mat array_to_mat(const Array2& a) {
    const std::size_t rows = a.shape(0), cols = a.shape(1);
    arma::mat m(rows, cols, arma::fill::none);
    if (m.n_elem != 0) transpose_copy(a.data(), rows, cols, m.memptr());
    return m;
}

arma::vec array_to_vec(const Array1& a) {
    return array_to_vector<arma::vec>(a);
}
arma::rowvec array_to_rowvec(const Array1& a) {
    return array_to_vector<arma::rowvec>(a);
}

NumpyArray2 mat_to_array(arma::mat&& m) {
    return matrix_to_array<double, NumpyArray2>(std::move(m));
}
NumpyIntArray2 int_mat_to_array(imat64&& m) {
    return matrix_to_array<std::int64_t, NumpyIntArray2>(std::move(m));
}
NumpyArray1 vec_to_array(arma::vec&& v) {
    const std::size_t n = v.n_elem;
    return adopt<NumpyArray1>(std::move(v), 1, n, 0);
}
NumpyArray1 vec_to_array(arma::rowvec&& v) {
    const std::size_t n = v.n_elem;
    return adopt<NumpyArray1>(std::move(v), 1, n, 0);
}
NumpyArray2 mat_to_array(const arma::mat& m) {
    return matrix_to_array<double, NumpyArray2>(m);
}
NumpyIntArray2 int_mat_to_array(const imat64& m) {
    return matrix_to_array<std::int64_t, NumpyIntArray2>(m);
}
NumpyArray1 vec_to_array(const arma::vec& v) {
    return vec_to_array(arma::vec(v));
}
NumpyArray1 vec_to_array(const arma::rowvec& v) {
    return vec_to_array(arma::rowvec(v));
}

} // namespace vexa::py
