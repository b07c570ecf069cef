// Planar parametric polynomial curves: polynomial bases, least-squares
// fitting with degree selection, evaluation and derivatives, and distances
// between curves.
//
// Coefficient vector: c_0 ... c_(L-1), the power series
//   P(t) = c_0 + c_1 t + ... + c_(L-1) t^(L-1)
// in the raw parameter t (not centred, not scaled), lowest power first; an
// empty vector is the zero polynomial. A curve is a pair (x, y) of such
// vectors, possibly of different lengths. Every evaluation of a coefficient
// vector follows one rule: the terms are added in increasing order of j from
// a sum of 0.0, and the power of t is carried from term to term by one
// multiplication starting from 1.0 (so t^0 is exactly 1.0 even for t = 0,
// +-inf or NaN). No Horner scheme and no pow().
//
// Orthogonal basis of degree d over fitting values t_1 ... t_n: the monic
// polynomials
//   pi_0 = 1,  pi_1 = t - alpha[0],
//   pi_k = (t - alpha[k-1]) pi_(k-1) - (norm2[k] / norm2[k-1]) pi_(k-2),
// with alpha[k] the mean of t weighted by pi_k(t_i)^2 and
// norm2 = (1, sum pi_0^2, ..., sum pi_d^2) (so norm2[1] = n), normalised to
// P_k = pi_k / sqrt(norm2[k+1]): unit norm over the fitting values, mutually
// orthogonal and orthogonal to the constant (the basis R's poly() builds,
// with the same alpha and norm2). alpha and norm2 describe the basis fully,
// so it can be evaluated at any other t.
#pragma once

#include "numerics/linalg.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vexa {

// ---------------------------------------------------------------------------
// Polynomial bases (internal; used by the curve fit)

// Entry (i, j) = t_i^j for j = 0 ... d (n x (d+1)), each power one
// multiplication from the previous, column 0 exactly 1.0. Requires d >= 0.
arma::mat power_basis(const arma::vec& t, int d);

// Modified Gram-Schmidt, one column at a time: A (n x m) = Q U with Q's
// columns orthonormal and U upper triangular. Returns false, leaving Q and U
// unspecified, as soon as a residual column norm is <= 1e-12 (an absolute
// threshold; a NaN norm does not trigger it).
bool gram_schmidt_qr(const arma::mat& A, arma::mat& Q, arma::mat& U);

// P_1 ... P_d at the given t (n x d), by the three-term recurrence on the
// uncentred t. alpha needs d entries, norm2 d + 2. Requires d >= 0.
arma::mat orthogonal_poly_eval(const arma::vec& t, int d, const arma::vec& alpha,
                               const arma::vec& norm2);

// The orthogonal basis of degree d >= 1 at its fitting values t (n x d);
// writes alpha (d entries) and norm2 (d + 2 entries).
// Throws std::invalid_argument "orthogonal polynomial degree must be less
// than number of unique time points." when d is not below the number of
// distinct values of t, or when the centred powers are numerically dependent;
// std::logic_error "unique(): detected NaN" when t holds a NaN.
arma::mat orthogonal_poly_basis(const arma::vec& t, int d, arma::vec& alpha, arma::vec& norm2);

// K ((d+1) x (d+1), upper triangular): column 0 is the constant 1, column
// k >= 1 the power-series coefficients of P_k. For coefficients b on the
// columns (1, P_1, ..., P_d), K b is the same function as a power series.
arma::mat orthogonal_to_power(int d, const arma::vec& alpha, const arma::vec& norm2);

// Least-squares design matrix X (n x (d+1)): a column of ones, then
// P_1 ... P_d ("orthogonal") or t, ..., t^d ("raw", no checks at all).
// Writes alpha, norm2 (empty for "raw") and the conversion matrix K
// (identity for "raw"). d >= 1. Any other basis name throws
// std::invalid_argument "basis must be 'orthogonal' or 'raw'."; the
// orthogonal basis throws as orthogonal_poly_basis does.
arma::mat poly_design_matrix(const arma::vec& t, int d, const std::string& basis, arma::vec& alpha,
                             arma::vec& norm2, arma::mat& K);

// ---------------------------------------------------------------------------
// Curve fitting

// The inverse of a square matrix, or its Moore-Penrose pseudo-inverse
// (default tolerance) when LU inversion reports it singular. Throws
// std::runtime_error "pinv(): svd failed" when both fail.
arma::mat inverse_or_pinv(const arma::mat& A);

struct PolyCurveFit {
    int degree = 1;
    arma::vec coeffs_x;
    arma::vec coeffs_y;
    std::string basis = "orthogonal";
    arma::vec basis_alpha;
    arma::vec basis_norm2;
    double cv_error = 0.0;
    double aic = 0.0;
    arma::vec t;
    arma::mat fitted_points;
};

// Fits x(t) = column 0 and y(t) = column 1 of `points` (n x k, k >= 2, n >= 2;
// further columns are ignored) by ordinary least squares on one polynomial
// design and returns both as power-series coefficient vectors.
//
// t: used as given when it has exactly n values; otherwise (none, or another
// length) n evenly spaced values 0 ... 1 (the last exactly 1.0).
// Candidate degrees: fixed_degree >= 1 alone when fixed_degree <= n - 1;
// with fixed_degree <= 0, 1 ... min(max(n - 2, 1), max_degree). Without a
// candidate the record keeps its initial values (degree 1, empty arrays,
// basis "orthogonal", criteria 0.0) and the basis name is not checked.
// Each candidate is scored by the PRESS sum of both coordinates (leverages
// clamped to [0, 0.9999]) or, for criterion "aic" exactly, by
//   n ln(max(v, 1e-12)) + 4 (d + 1),  v = mean squared residual of both;
// the first candidate is taken, then any with a strictly lower score.
// Any failure at any candidate fails the whole call:
//   std::invalid_argument "fit_poly_loocv2d requires at least 2 points and 2 columns."
//   and the basis errors of poly_design_matrix; std::runtime_error
//   "pinv(): svd failed". NaN and infinite coordinates propagate.
// Cancellable: throws vexa::cancelled when the cancellation hook asks to stop.
PolyCurveFit fit_poly_loocv2d(const arma::mat& points, const std::optional<arma::vec>& t,
                              int max_degree, int fixed_degree, const std::string& criterion,
                              const std::string& basis);

// ---------------------------------------------------------------------------
// Evaluation and derivatives. Never throw; any lengths, m >= 0.

// m x 2: row i is (P_x(t_i), P_y(t_i)).
arma::mat eval_curve(const arma::vec& coeffs_x, const arma::vec& coeffs_y, const arma::vec& t_eval);

struct CurveDerivatives {
    arma::vec t, vx, vy, speed, ax, ay, heading_rate, curvature;
};

// First (vx, vy) and second (ax, ay) derivatives at every t_i, the speed
// s = sqrt(vx^2 + vy^2), the heading rate h = ay vx - ax vy (not divided by
// s^2) and the signed curvature h / s^3, which is 0.0 where s^3 <= 1e-12 or
// s is NaN. `t` is a copy of t_eval.
CurveDerivatives eval_derivatives(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                                  const arma::vec& t_eval);

// ---------------------------------------------------------------------------
// Distances between curves, by one 32-point Gauss-Legendre rule.

struct GaussLegendreRule {
    std::array<double, 32> nodes;   // ascending, in (-1, 1)
    std::array<double, 32> weights; // sum to 2
};

// The rule on [-1, 1], built on first use (Golub-Welsch) and read-only after.
// Safe against concurrent first use.
const GaussLegendreRule& gauss_legendre_32();

// Integral over [t_start, t_end] of the distance between curve A at t and
// curve B at t (not its mean). 0.0 when t_start >= t_end. NaN bounds or
// coefficients give NaN.
double integrated_distance(const arma::vec& coeffs_ax, const arma::vec& coeffs_ay,
                           const arma::vec& coeffs_bx, const arma::vec& coeffs_by, double t_start,
                           double t_end);

// Mean over t in [lag, 1] of the distance between the follower at t and the
// leader at t - lag. 0.0 for a lag outside [0, 0.999) or NaN.
double lagged_distance(const arma::vec& coeffs_fol_x, const arma::vec& coeffs_fol_y,
                       const arma::vec& coeffs_ldr_x, const arma::vec& coeffs_ldr_y, double lag);

} // namespace vexa

// Following between time-stamped point trajectories, and the agreement of
// two sets of pairwise distances.
//
// Turn lags. A trajectory is a point array (one row per point, column 0 x,
// column 1 y, further columns ignored) and a time vector with one time stamp
// per point row; only the first n_rows entries of the time vector are read,
// a longer vector is allowed and a shorter one is rejected. For a signed lag
// delta, every point j of A is paired with its partner in B: the partner is
// what this literal scan finds,
//
//     target = times_a[j] - double(delta)
//     k = 0; while (k < n_b && target >= times_b[k]) ++k;
//     partner = k - 1 (none when k == 0),
//
// that is, for ascending B times the latest B point stamped at or before the
// target. A NaN target has no partner; a NaN B time ends the scan at that
// entry; unsorted B times stop the scan at the first time above the target.
// Each pair contributes the planar distance sqrt(dx*dx + dy*dy), summed in
// the order of j; the mean is sum / count, and 0.0 when no point found a
// partner. A positive lag means A trails B.
//
// Distance-distance correlation. The Pearson correlation of the Euclidean
// distances between every pair of rows of X and of Y (rows are items, the
// column counts may differ).
namespace vexa {

struct TurnLagResult {
    double mean_distance = 0.0;
    int valid_count = 0; // number of A points that found a partner
};

struct TurnLagSweep {
    int best_lag = 0;
    double min_mean_distance = 0.0;
    // One entry per lag -L ... +L, in increasing order.
    arma::Col<std::int64_t> lags;
    arma::vec mean_distances;
    arma::Col<std::int64_t> valid_counts;
};

// Mean distance between the points of A and their partners in B at lag
// `delta`, with the number of A points that found a partner. Empty pts_a or
// pts_b: {0.0, 0}.
// Throws std::invalid_argument when a time vector has fewer entries than its
// point array has rows, std::length_error when a point array has more than
// 2^31 - 1 rows, and std::out_of_range "Mat::operator(): index out of bounds"
// when a pair is found while either point array has fewer than two columns.
TurnLagResult signed_turn_lag(const arma::mat& pts_a, const arma::mat& pts_b,
                              const arma::vec& times_a, const arma::vec& times_b, int delta);

// signed_turn_lag at every lag -L ... +L with L = max(max_lag, 1) (so 0 and
// negative values give the three lags -1, 0, 1). best_lag is the lag with the
// smallest mean distance among lags with at least one pair, the most negative
// one on ties; a NaN or infinite mean never wins. When no lag qualifies (no
// pairs at all), best_lag is 0 and min_mean_distance 0.0.
// Same failures as signed_turn_lag, and before any allocation:
// std::overflow_error when 2L + 1 exceeds 2^31 - 1, and std::bad_alloc (with
// a message naming the lag count) when the results cannot be allocated.
// Cancellable: throws vexa::cancelled when the cancellation hook asks to stop.
TurnLagSweep sweep_signed_turn_lags(const arma::mat& pts_a, const arma::mat& pts_b,
                                    const arma::vec& times_a, const arma::vec& times_b,
                                    int max_lag);

// Pearson correlation between the n(n-1)/2 distances of the rows of X and
// those of Y, pair by pair. 0.0 when the row counts differ, n < 3, or either
// distance list has a centred sum of squares <= 1e-12 (constant distances,
// zero columns). A NaN or infinite coordinate gives NaN (unless the other
// set's distances are constant, which gives 0.0). Symmetric in X and Y;
// within [-1, 1] up to rounding.
// Cancellable: throws vexa::cancelled when the cancellation hook asks to stop.
double dist_dist_correlation(const arma::mat& X, const arma::mat& Y);

} // namespace vexa
