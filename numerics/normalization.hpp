// Row-wise L2 normalization and scaling of sets of network vectors
// (one network per row, one connection per column).
//
// The matrices are row-major (RowMajorView, RowMajor): every row is
// contiguous, so each norm and each division walks memory in order, and the
// result is built in the storage the caller receives.
//
// Row norm: the Euclidean norm as Armadillo's norm(row, 2) computes it, to
// the last bit wherever the plain sum of squares is exact enough. Squares are
// summed in two accumulators (even and odd positions) and added; when that
// sum is below n * 2^-1021 for a row of n elements (0 included: squares in
// gradual underflow lost their precision; Armadillo rescales only at 0), or
// its square root is infinite or NaN, the norm is recomputed with every
// element divided by the row's largest absolute value (0 when that value is
// 0). So tiny and huge rows get their true length to rounding, a row holding
// NaN has a NaN norm and a row holding an infinity a non-finite norm. A row
// without columns has norm 0.
//
// Memory: the result plus one double per row; a call whose total exceeds the
// available memory throws std::bad_alloc before allocating.
#pragma once

#include "numerics/linalg.hpp"

namespace vexa {

// Each row divided by its own norm. A row that takes the rescaled norm is
// divided by its largest absolute value first and then by the norm of the
// quotients, so that a row whose norm is subnormal ([5e-324, 5e-324]) or
// beyond the largest double ([1.7e308, 1.7e308]) still comes back with
// length 1 to rounding: every finite nonzero row does. Rows that are all
// zero or hold NaN or an infinity come back as zeros. Any shape, zero rows
// or columns included.
RowMajor normalize_networks(const RowMajorView& m);

// The whole matrix divided by the largest finite row norm; rows with
// non-finite norms take no part in the maximum but are divided too. When no
// row has a finite positive norm the values come back unchanged.
RowMajor scale_networks(const RowMajorView& m);

} // namespace vexa
