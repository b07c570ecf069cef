// Array arguments and results: copies between NumPy arrays and Armadillo
// storage with the same (row, column) indexing.
//
// An array argument is copied once into Armadillo storage, or, for operations
// that work on row-major matrices, read in place. An array result becomes a
// new NumPy array that owns its buffer through a capsule: a vector, a
// row-major result (or a one-row or one-column matrix) moves into that
// capsule without a copy, any other matrix is copied once into a new
// row-major buffer.
#pragma once

#include "numerics/linalg.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace vexa::py {

namespace nb = nanobind;

// Parameter kinds: float64, C-contiguous, on the CPU. A NumPy array that
// already matches is read in place; anything else goes through nanobind's
// ndarray conversion (other dtypes, orders, DLPack and buffer objects), whose
// rendered type the parameter keeps. The in-place path exists for speed: the
// stock ndarray conversion costs about 950 ns per array argument, the direct
// check of a NumPy array (numpy_exact) about 200 ns.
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
template <class T, int N> struct NumpyOut {
    nb::object array;
};
using NumpyArray2 = NumpyOut<double, 2>;
using NumpyArray1 = NumpyOut<double, 1>;
using NumpyIntArray2 = NumpyOut<std::int64_t, 2>;

// Imports NumPy's C API; called once by the module body.
void init_numpy();

// True, with `*data` and shape[0 .. ndim) filled, when `o` is a NumPy float64
// array with `ndim` dimensions that is C-contiguous, aligned, writable and in
// native byte order; false (nothing written) otherwise.
bool numpy_exact(PyObject* o, int ndim, const double** data, std::size_t* shape);

arma::mat array_to_mat(const Array2& a);
// The array read in place as a row-major matrix (no copy of its elements).
RowMajorView array_to_view(const Array2& a);
// 1-D arrays are read in place: the vector aliases the array's memory for
// the duration of the call (library operations only read their vectors).
arma::vec array_to_vec(const Array1& a);
arma::rowvec array_to_rowvec(const Array1& a);

// Results. A matrix is copied into a new row-major buffer; a vector (or a
// matrix with one row or one column, whose storage is already row-major) is
// handed to NumPy without a copy: the Armadillo object itself moves into the
// capsule that owns the array.
NumpyArray2 mat_to_array(arma::mat&& m);
// A row-major result: its storage moves into the capsule, no copy.
NumpyArray2 rows_to_array(RowMajor&& m);
NumpyIntArray2 rows_to_array(RowMajorI64&& m);
NumpyIntArray2 int_mat_to_array(imat64&& m);
NumpyArray1 vec_to_array(arma::vec&& v);
NumpyArray1 vec_to_array(arma::rowvec&& v);
// An integer vector as a float64 array: each element rounded to the nearest
// double (as a cast does) in place, in its own storage, which then moves into
// the capsule: no second buffer.
NumpyArray1 int_vec_to_float_array(arma::Col<std::int64_t>&& v);

} // namespace vexa::py
