// Planar parametric polynomial curves: least-squares fitting with degree
// selection (on an orthogonal or a power basis), evaluation and derivatives,
// and distances between curves.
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

#include <optional>
#include <string>

namespace vexa {

// ---------------------------------------------------------------------------
// Curve fitting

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
