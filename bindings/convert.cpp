#include "bindings/convert.hpp"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL vexa_numpy_api
#include <numpy/arrayobject.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace vexa::py {
namespace {

// Tile edge for the transposing copies: a 32 x 32 tile of 8-byte elements
// (8 KiB read, 8 KiB written) stays in L1 while both sides are walked.
constexpr std::size_t kTile = 32;

// Rows s0..s3 at columns j, j + 1 into columns j, j + 1 of the destination
// (column length `ld`), starting at row i: a 4 x 2 block. With SSE2 the
// block moves through registers in 64-bit lanes, so every element's bits are
// copied unchanged (NaN payloads included).
template <class T>
inline void move_4x2(const T* s0, const T* s1, const T* s2, const T* s3, T* d0, std::size_t ld) {
    T* d1 = d0 + ld;
#if defined(__SSE2__)
    const auto load = [](const T* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    const auto store = [](T* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); };
    const __m128i a = load(s0), b = load(s1), c = load(s2), d = load(s3);
    store(d0, _mm_unpacklo_epi64(a, b));
    store(d0 + 2, _mm_unpacklo_epi64(c, d));
    store(d1, _mm_unpackhi_epi64(a, b));
    store(d1 + 2, _mm_unpackhi_epi64(c, d));
#else
    d0[0] = s0[0], d0[1] = s1[0], d0[2] = s2[0], d0[3] = s3[0];
    d1[0] = s0[1], d1[1] = s1[1], d1[2] = s2[1], d1[3] = s3[1];
#endif
}

// dst[j * rows + i] = src[i * cols + j]: a rows x cols row-major block copied
// into column-major order (or, read the other way, column-major into
// row-major). Tiled so that neither side is walked with a large stride.
template <class T> void transpose_copy(const T* src, std::size_t rows, std::size_t cols, T* dst) {
    static_assert(sizeof(T) == 8, "8-byte elements");
    if (rows == 1 || cols == 1) {
        std::memcpy(dst, src, rows * cols * sizeof(T));
        return;
    }
    for (std::size_t i0 = 0; i0 < rows; i0 += kTile) {
        const std::size_t i1 = std::min(rows, i0 + kTile);
        for (std::size_t j0 = 0; j0 < cols; j0 += kTile) {
            const std::size_t j1 = std::min(cols, j0 + kTile);
            std::size_t i = i0;
            for (; i + 4 <= i1; i += 4) {
                const T* s0 = src + i * cols;
                const T* s1 = s0 + cols;
                const T* s2 = s1 + cols;
                const T* s3 = s2 + cols;
                std::size_t j = j0;
                for (; j + 2 <= j1; j += 2)
                    move_4x2(s0 + j, s1 + j, s2 + j, s3 + j, dst + j * rows + i, rows);
                for (; j < j1; ++j) {
                    T* d0 = dst + j * rows + i;
                    d0[0] = s0[j];
                    d0[1] = s1[j];
                    d0[2] = s2[j];
                    d0[3] = s3[j];
                }
            }
            for (; i < i1; ++i)
                for (std::size_t j = j0; j < j1; ++j) dst[j * rows + i] = src[i * cols + j];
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

template <class T> constexpr int numpy_type() {
    return std::is_same_v<T, double> ? NPY_FLOAT64 : NPY_INT64;
}

// A NumPy array of T over `data` (row-major, n0 x n1, or n0 elements when
// ndim == 1) that keeps `owner` alive as its base object.
template <class T>
nb::object numpy_array(void* data, int ndim, std::size_t n0, std::size_t n1, nb::capsule owner) {
    npy_intp dims[2] = {static_cast<npy_intp>(n0), static_cast<npy_intp>(n1)};
    PyObject* arr = PyArray_New(&PyArray_Type, ndim, dims, numpy_type<T>(), nullptr, data, 0,
                                NPY_ARRAY_CARRAY, nullptr);
    if (arr == nullptr) throw nb::python_error();
    nb::object result = nb::steal(arr);
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(arr), owner.release().ptr()) != 0)
        throw nb::python_error();
    return result;
}

// Wraps `buf` in a NumPy array that frees it through a capsule when the last
// reference goes away.
template <class T> NumpyOut<T, 2> wrap(buffer_ptr buf, std::size_t n0, std::size_t n1) {
    void* data = buf.get();
    nb::capsule owner(data, [](void* p) noexcept { vexa::mem_free(p); });
    buf.release(); // the capsule owns it now
    return {numpy_array<T>(data, 2, n0, n1, std::move(owner))};
}

// Moves `obj` to the heap and wraps its storage in a NumPy array whose capsule
// owns the object: no element is copied.
template <class M>
NumpyOut<typename M::elem_type, 2> adopt(M&& obj, int ndim, std::size_t n0, std::size_t n1) {
    auto held = std::make_unique<M>(std::move(obj));
    nb::capsule owner(held.get(), [](void* p) noexcept { delete static_cast<M*>(p); });
    M* m = held.release(); // the capsule owns it now
    return {numpy_array<typename M::elem_type>(m->memptr(), ndim, n0, n1, std::move(owner))};
}

template <class T> NumpyOut<T, 2> matrix_to_array(const arma::Mat<T>& m) {
    const std::size_t rows = m.n_rows, cols = m.n_cols;
    buffer_ptr buf = new_buffer<T>(rows * cols);
    transpose_copy(m.memptr(), cols, rows, static_cast<T*>(buf.get()));
    return wrap<T>(std::move(buf), rows, cols);
}

template <class T> NumpyOut<T, 2> matrix_to_array(arma::Mat<T>&& m) {
    const std::size_t rows = m.n_rows, cols = m.n_cols;
    if (rows == 1 || cols == 1) return adopt(std::move(m), 2, rows, cols);
    return matrix_to_array<T>(static_cast<const arma::Mat<T>&>(m));
}

template <class V> NumpyArray1 vector_to_array(V&& v) {
    const std::size_t n = v.n_elem;
    return {adopt(std::move(v), 1, n, 0).array};
}

template <class V> V array_to_vector(const Array1& a) {
    V v(a.shape(0), arma::fill::none);
    if (v.n_elem != 0) std::memcpy(v.memptr(), a.data(), v.n_elem * sizeof(double));
    return v;
}

} // namespace

void init_numpy() {
    if (_import_array() < 0) throw nb::python_error();
}

bool numpy_exact(PyObject* o, int ndim, const double** data, std::size_t* shape) {
    if (!PyArray_Check(o)) return false;
    PyArrayObject* a = reinterpret_cast<PyArrayObject*>(o);
    constexpr int required = NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED | NPY_ARRAY_WRITEABLE;
    if (PyArray_NDIM(a) != ndim || PyArray_TYPE(a) != NPY_FLOAT64 ||
        !PyArray_ISNBO(PyArray_DESCR(a)->byteorder) || !PyArray_CHKFLAGS(a, required))
        return false;
    *data = static_cast<const double*>(PyArray_DATA(a));
    for (int i = 0; i < ndim; ++i) shape[i] = static_cast<std::size_t>(PyArray_DIM(a, i));
    return true;
}

arma::mat array_to_mat(const Array2& a) {
    const std::size_t rows = a.shape(0), cols = a.shape(1);
    arma::mat m(rows, cols, arma::fill::none);
    if (m.n_elem == 0) return m;
    const double* src = a.data();
    std::unique_ptr<double[]> aligned;
    if (reinterpret_cast<std::uintptr_t>(src) % alignof(double) != 0) {
        // An exporter may hand over unaligned memory (nanobind accepts it as
        // is): move the bytes to aligned storage before reading doubles.
        aligned.reset(new double[m.n_elem]);
        std::memcpy(aligned.get(), static_cast<const void*>(src), m.n_elem * sizeof(double));
        src = aligned.get();
    }
    transpose_copy(src, rows, cols, m.memptr());
    return m;
}

arma::vec array_to_vec(const Array1& a) {
    return array_to_vector<arma::vec>(a);
}
arma::rowvec array_to_rowvec(const Array1& a) {
    return array_to_vector<arma::rowvec>(a);
}

NumpyArray2 mat_to_array(arma::mat&& m) {
    return matrix_to_array(std::move(m));
}
NumpyIntArray2 int_mat_to_array(imat64&& m) {
    return matrix_to_array(std::move(m));
}
NumpyArray1 vec_to_array(arma::vec&& v) {
    return vector_to_array(std::move(v));
}
NumpyArray1 vec_to_array(arma::rowvec&& v) {
    return vector_to_array(std::move(v));
}
NumpyArray2 mat_to_array(const arma::mat& m) {
    return matrix_to_array(m);
}
NumpyIntArray2 int_mat_to_array(const imat64& m) {
    return matrix_to_array(m);
}
NumpyArray1 vec_to_array(const arma::vec& v) {
    return vec_to_array(arma::vec(v));
}
NumpyArray1 vec_to_array(const arma::rowvec& v) {
    return vec_to_array(arma::rowvec(v));
}

} // namespace vexa::py
