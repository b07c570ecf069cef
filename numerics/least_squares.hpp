// Linear least squares without the normal equations.
//
// Forming X^T X squares the condition number of the design: for a raw power
// basis of degree 10 (NIST's Filip) that is beyond double precision, and the
// inverse of X^T X returns coefficients without a single correct digit. Here
// the design is factored directly.
#pragma once

#include "numerics/linalg.hpp"

namespace vexa {

struct LeastSquaresFit {
    arma::mat coeffs;   // m x k: one column of coefficients per column of Y
    arma::vec leverage; // n: diagonal of the hat matrix X X^+
    arma::uword rank = 0;
};

// Minimises ||X b - y|| for each column y of Y (X: n x m, Y: n x k).
//
// Method: the columns of X are scaled to unit Euclidean norm (a zero column
// keeps scale 1): the scaling removes the spread of column sizes that makes
// a power basis look singular. The scaled design is factored by Householder
// QR (LAPACK dgeqrf through Armadillo), X D = Q T, and when T's diagonal
// shows it clearly of full rank (smallest |T_jj| above max(n, m) eps times
// the largest) b = D T^-1 Q^T y. Otherwise a singular value decomposition
// decides (dgesdd), X D = U S V^T, with rank r = the number of singular
// values above max(n, m) * s_max * eps (the pseudo-inverse's default
// tolerance): full rank gives b = D V S^-1 U^T y; a rank-deficient design
// (repeated t, degree near n) gives the minimum-norm solution pinv(X) y of
// the unscaled problem, as the pseudo-inverse of the Gram matrix did. No
// product X^T X is formed. A full-rank solution then takes two steps of
// iterative refinement of the augmented system, with residuals in long
// double, which recover the digits a large residual costs.
// Leverages are the squared row norms of Q (or of U's first r columns): an
// orthonormal basis of the column space, so they do not depend on the
// scaling.
//
// Errors: std::runtime_error "pinv(): svd failed" when a decomposition fails
// (X holding NaN or +-inf included: callers handle non-finite designs before
// calling). NaN or inf in Y propagates into the coefficients.
//
// Accuracy: NIST StRD polynomial fits in raw powers of x, LRE (-log10 of the
// relative error of the worst certified coefficient, capped at 15; the
// referee is NIST's certified values; tests/test_accuracy.py):
//
//   data set (degree)   this solver   numpy.polyfit
//   Norris (1)          14.1          12.2
//   Pontius (2)         13.5          12.7
//   Wampler1 (5)        13.3           8.9
//   Wampler2 (5)        13.2          13.2
//   Wampler3 (5)        14.4           9.3
//   Wampler4 (5)        13.8           8.2
//   Wampler5 (5)        13.1           6.2
//   Filip (10)           7.9           7.8
LeastSquaresFit least_squares(const arma::mat& X, const arma::mat& Y);

} // namespace vexa
