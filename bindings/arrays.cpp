#include "bindings/arrays.hpp"
#include "bindings/extension.hpp"

#include "numerics/transpose.hpp"

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL vexa_numpy_api
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

namespace vexa::py {
namespace {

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

// Moves `obj` to the heap and wraps its storage in a NumPy array of T (by
// default its own element type) whose capsule owns the object: no element is
// copied.
template <class T = void, class M> auto adopt(M&& obj, int ndim, std::size_t n0, std::size_t n1) {
    using E = std::conditional_t<std::is_void_v<T>, typename M::elem_type, T>;
    static_assert(sizeof(E) == sizeof(typename M::elem_type), "same element size");
    Adopted<M> a = adopt_storage(std::move(obj));
    return NumpyOut<E, 2>{numpy_array<E>(a.owned->memptr(), ndim, n0, n1, std::move(a.owner))};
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

template <class T> NumpyOut<T, 2> row_major_to_array(RowMajorOf<T>&& m) {
    const std::size_t rows = m.n_rows(), cols = m.n_cols();
    // Empty results keep the form column-major results have always had.
    if (m.t.n_elem == 0 && rows != 1 && cols != 1) return wrap<T>(new_buffer<T>(0), rows, cols);
    return adopt(std::move(m.t), 2, rows, cols);
}

template <class V> NumpyArray1 vector_to_array(V&& v) {
    const std::size_t n = v.n_elem;
    return {adopt(std::move(v), 1, n, 0).array};
}

// A 1-D array as an Armadillo vector over the array's own memory: a strict
// alias, only ever read (every library operation takes vectors by const
// reference), built in the return statement so that it is never moved.
// Memory not aligned for doubles is copied to aligned storage first.
template <class V> V array_to_vector(const Array1& a) {
    const std::size_t n = a.shape(0);
    if (n == 0) return V();
    if (reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) != 0) {
        V v(n, arma::fill::none);
        std::memcpy(static_cast<void*>(v.memptr()), static_cast<const void*>(a.data()),
                    n * sizeof(double));
        return v;
    }
    return V(const_cast<double*>(a.data()), n, false, true);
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

RowMajorView array_to_view(const Array2& a) {
    return RowMajorView(a.data(), a.shape(0), a.shape(1));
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
NumpyArray2 rows_to_array(RowMajor&& m) {
    return row_major_to_array(std::move(m));
}
NumpyIntArray2 rows_to_array(RowMajorI64&& m) {
    return row_major_to_array(std::move(m));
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
NumpyArray1 int_vec_to_float_array(arma::Col<std::int64_t>&& v) {
    std::int64_t* p = v.memptr();
    for (arma::uword k = 0; k < v.n_elem; ++k) {
        const double d = static_cast<double>(p[k]);
        std::memcpy(p + k, &d, sizeof d); // the double's bits replace the integer's
    }
    const std::size_t n = v.n_elem;
    return {adopt<double>(std::move(v), 1, n, 0).array};
}

} // namespace vexa::py
