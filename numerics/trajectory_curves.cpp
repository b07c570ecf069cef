#include "numerics/trajectory_curves.hpp"

#include "numerics/cancel.hpp"
#include "numerics/least_squares.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa {
namespace {

constexpr const char* kDegreeMessage =
    "orthogonal polynomial degree must be less than number of unique time points.";
constexpr const char* kBasisMessage = "basis must be 'orthogonal' or 'raw'.";
constexpr const char* kSizeMessage = "fit_poly_loocv2d requires at least 2 points and 2 columns.";

// A residual column of modified Gram-Schmidt at or below this norm counts as
// dependent on the earlier ones (absolute, not scaled by the column size).
constexpr double kGramSchmidtTolerance = 1e-12;

// Leverages are clamped to [0, kMaxLeverage] so that 1 - h >= 1e-4 in the
// leave-one-out residual r / (1 - h).
constexpr double kMaxLeverage = 0.9999;

// Floor of the mean squared residual in the information criterion, so that
// an exact fit gives a finite value.
constexpr double kMinResidualVariance = 1e-12;

// Curvature h / s^3 is reported as 0.0 where s^3 is at or below this.
constexpr double kMinSpeedCubed = 1e-12;

// lagged_distance accepts lags in [0, kMaxCurveLag).
constexpr double kMaxCurveLag = 0.999;

constexpr arma::uword kGaussLegendrePoints = 32;

// P(t) by the evaluation rule: sum from 0.0 upwards in j, power of t carried
// by one multiplication per term from 1.0.
inline double poly_value(const double* c, arma::uword n, double t) {
    double sum = 0.0;
    double power = 1.0;
    for (arma::uword j = 0; j < n; ++j) {
        sum = sum + power * c[j];
        power = power * t;
    }
    return sum;
}

// out[i] = P(t[i]) for i < m, by the same rule as poly_value (same
// operations in the same order for each i, so the same bits). Works on
// blocks of t so that the inner loop runs over independent values.
void poly_values(const double* c, arma::uword n, const double* t, arma::uword m, double* out) {
    constexpr arma::uword kBlock = 256;
    double power[kBlock];
    for (arma::uword i0 = 0; i0 < m; i0 += kBlock) {
        const arma::uword nb = std::min(kBlock, m - i0);
        const double* tb = t + i0;
        double* ob = out + i0;
        for (arma::uword i = 0; i < nb; ++i) {
            ob[i] = 0.0;
            power[i] = 1.0;
        }
        for (arma::uword j = 0; j < n; ++j) {
            const double cj = c[j];
            for (arma::uword i = 0; i < nb; ++i) {
                ob[i] = ob[i] + power[i] * cj;
                power[i] = power[i] * tb[i];
            }
        }
    }
}

// Coefficients of the k-th derivative with the falling factorial applied,
// lowest power first: entry i = (j (j-1) ... (j-k+1)) * c_j with j = i + k.
// The integer factor is formed exactly, then converted to float64. Evaluating
// this vector by the rule gives the derivative sums term for term.
std::vector<double> derivative_coeffs(const arma::vec& c, arma::uword k) {
    if (c.n_elem <= k) return {};
    std::vector<double> out(c.n_elem - k);
    for (arma::uword j = k; j < c.n_elem; ++j) {
        std::uint64_t factor = 1;
        for (arma::uword q = 0; q < k; ++q) factor *= static_cast<std::uint64_t>(j - q);
        out[j - k] = static_cast<double>(factor) * c[j];
    }
    return out;
}

// ---------------------------------------------------------------------------
// Polynomial bases (used by the curve fit)

// Entry (i, j) = t_i^j for j = 0 ... d (n x (d+1)), each power one
// multiplication from the previous, column 0 exactly 1.0. Requires d >= 0.
arma::mat power_basis(const arma::vec& t, int d) {
    if (d < 0) throw std::invalid_argument("power_basis: degree must be non-negative.");
    const arma::uword n = t.n_elem, cols = static_cast<arma::uword>(d) + 1;
    arma::mat P(n, cols, arma::fill::none);
    if (n == 0) return P; // colptr() of an empty matrix is not to be formed
    P.col(0).ones();
    for (arma::uword j = 1; j < cols; ++j) {
        const double* prev = P.colptr(j - 1);
        double* cur = P.colptr(j);
        for (arma::uword i = 0; i < n; ++i) cur[i] = prev[i] * t[i];
    }
    return P;
}

// Modified Gram-Schmidt, one column at a time: A (n x m) = Q U with Q's
// columns orthonormal and U upper triangular. Returns false, leaving Q and U
// unspecified, as soon as a residual column norm is <= 1e-12 (an absolute
// threshold; a NaN norm does not trigger it).
bool gram_schmidt_qr(const arma::mat& A, arma::mat& Q, arma::mat& U) {
    const arma::uword n = A.n_rows, m = A.n_cols;
    Q.zeros(n, m);
    U.zeros(m, m);
    arma::vec v(n);
    for (arma::uword i = 0; i < m; ++i) {
        v = A.col(i);
        // Modified Gram-Schmidt: each projection uses v as already reduced by
        // the earlier columns, which keeps Q orthogonal for ill-conditioned A.
        for (arma::uword j = 0; j < i; ++j) {
            const double r = arma::dot(Q.col(j), v);
            U(j, i) = r;
            v -= r * Q.col(j);
        }
        const double r = std::sqrt(arma::dot(v, v));
        if (r <= kGramSchmidtTolerance) return false;
        U(i, i) = r;
        Q.col(i) = v / r;
    }
    return true;
}

// P_1 ... P_d at the given t (n x d), by the three-term recurrence on the
// uncentred t. alpha needs d entries, norm2 d + 2. Requires d >= 0.
arma::mat orthogonal_poly_eval(const arma::vec& t, int d, const arma::vec& alpha,
                               const arma::vec& norm2) {
    if (d < 0) throw std::invalid_argument("orthogonal_poly_eval: degree must be non-negative.");
    const arma::uword n = t.n_elem, D = static_cast<arma::uword>(d);
    // Column k of W is pi_k, built by the three-term recurrence; the
    // accessors below are bounds-checked, so short alpha/norm2 throw.
    arma::mat W(n, D + 1, arma::fill::ones);
    if (n == 0) return arma::mat(0, D);
    if (D >= 1) W.col(1) = t - alpha(0);
    for (arma::uword k = 2; k <= D; ++k) {
        const double a = alpha(k - 1);
        const double ratio = norm2(k) / norm2(k - 1);
        const double* w1 = W.colptr(k - 1);
        const double* w2 = W.colptr(k - 2);
        double* w = W.colptr(k);
        for (arma::uword i = 0; i < n; ++i) w[i] = (t[i] - a) * w1[i] - ratio * w2[i];
    }
    for (arma::uword k = 0; k <= D; ++k) W.col(k) /= std::sqrt(norm2(k + 1));
    if (D == 0) return arma::mat(n, 0);
    return W.cols(1, D);
}

// The orthogonal basis of degree d >= 1 at its fitting values t (n x d);
// writes alpha (d entries) and norm2 (d + 2 entries).
// Throws std::invalid_argument "orthogonal polynomial degree must be less
// than number of unique time points." when d is not below the number of
// distinct values of t, or when the centred powers are numerically dependent;
// std::logic_error "unique(): detected NaN" when t holds a NaN.
arma::mat orthogonal_poly_basis(const arma::vec& t, int d, arma::vec& alpha, arma::vec& norm2) {
    // Armadillo's unique() compares exactly (-0.0 == 0.0) and throws
    // "unique(): detected NaN" first.
    const arma::uword n_distinct = arma::vec(arma::unique(t)).n_elem;
    if (d < 0 || static_cast<arma::uword>(d) >= n_distinct) {
        throw std::invalid_argument(kDegreeMessage);
    }
    const arma::uword D = static_cast<arma::uword>(d);

    // Orthogonalise the powers of the centred values: column j of Q scaled by
    // U(j, j) is the monic pi_j at the fitting values.
    const double m = arma::mean(t);
    const arma::vec xc = t - m;
    arma::mat Q, U;
    if (!gram_schmidt_qr(power_basis(xc, d), Q, U)) throw std::invalid_argument(kDegreeMessage);

    arma::vec s(D + 1);
    alpha.set_size(D);
    for (arma::uword j = 0; j <= D; ++j) {
        const arma::vec z = Q.col(j) * U(j, j);
        s(j) = arma::dot(z, z);
        // alpha_j: mean of t weighted by pi_j^2, computed on the centred
        // values and shifted back.
        if (j < D) alpha(j) = arma::dot(xc, z % z) / s(j) + m;
    }
    norm2.set_size(D + 2);
    norm2(0) = 1.0;
    norm2.tail(D + 1) = s;
    // Basis values from the recurrence on the uncentred t, as at any other t.
    return orthogonal_poly_eval(t, d, alpha, norm2);
}

// K ((d+1) x (d+1), upper triangular): column 0 is the constant 1, column
// k >= 1 the power-series coefficients of P_k. For coefficients b on the
// columns (1, P_1, ..., P_d), K b is the same function as a power series.
arma::mat orthogonal_to_power(int d, const arma::vec& alpha, const arma::vec& norm2) {
    if (d < 0) throw std::invalid_argument("orthogonal_to_power: degree must be non-negative.");
    const arma::uword D = static_cast<arma::uword>(d);
    arma::mat K(D + 1, D + 1, arma::fill::zeros);
    K(0, 0) = 1.0;
    if (D == 0) return K;
    K(0, 1) = -alpha(0) / std::sqrt(norm2(2));
    K(1, 1) = 1.0 / std::sqrt(norm2(2));
    // Power-series coefficients of pi_(k-2) and pi_(k-1), lowest power first.
    std::vector<double> prev{1.0};
    std::vector<double> cur{-alpha(0), 1.0};
    for (arma::uword k = 2; k <= D; ++k) {
        const double a = alpha(k - 1);
        const double ratio = norm2(k) / norm2(k - 1);
        // (t - a) * cur
        std::vector<double> next(cur.size() + 1, 0.0);
        for (std::size_t j = 0; j < next.size(); ++j) {
            const double shifted = j >= 1 ? cur[j - 1] : 0.0;
            const double kept = j < cur.size() ? cur[j] : 0.0;
            next[j] = shifted - a * kept;
        }
        for (std::size_t j = 0; j < prev.size(); ++j) next[j] -= ratio * prev[j];
        const double scale = std::sqrt(norm2(k + 1));
        for (arma::uword j = 0; j <= k; ++j) K(j, k) = next[j] / scale;
        prev = std::move(cur);
        cur = std::move(next);
    }
    return K;
}

// Least-squares design matrix X (n x (d+1)): a column of ones, then
// P_1 ... P_d ("orthogonal") or t, ..., t^d ("raw", no checks at all).
// Writes alpha, norm2 (empty for "raw") and the conversion matrix K
// (identity for "raw"). d >= 1. Any other basis name throws
// std::invalid_argument "basis must be 'orthogonal' or 'raw'."; the
// orthogonal basis throws as orthogonal_poly_basis does.
arma::mat poly_design_matrix(const arma::vec& t, int d, const std::string& basis, arma::vec& alpha,
                             arma::vec& norm2, arma::mat& K) {
    if (basis == "orthogonal") {
        const arma::mat B = orthogonal_poly_basis(t, d, alpha, norm2);
        arma::mat X(t.n_elem, B.n_cols + 1, arma::fill::none);
        X.col(0).ones();
        X.tail_cols(B.n_cols) = B;
        K = orthogonal_to_power(d, alpha, norm2);
        return X;
    }
    if (basis == "raw") {
        arma::mat X = power_basis(t, d);
        alpha.reset();
        norm2.reset();
        K.eye(X.n_cols, X.n_cols);
        return X;
    }
    throw std::invalid_argument(kBasisMessage);
}

// ---------------------------------------------------------------------------
// Least squares

// The inverse of a square matrix, or its Moore-Penrose pseudo-inverse
// (default tolerance) when LU inversion reports it singular. Throws
// std::runtime_error "pinv(): svd failed" when both fail.
arma::mat inverse_or_pinv(const arma::mat& A) {
    arma::mat out;
    if (arma::inv(out, A)) return out;
    if (arma::pinv(out, A)) return out;
    throw std::runtime_error("pinv(): svd failed");
}

// ---------------------------------------------------------------------------
// The 32-point Gauss-Legendre rule

struct GaussLegendreRule {
    std::array<double, 32> nodes;   // ascending, in (-1, 1)
    std::array<double, 32> weights; // sum to 2
};

GaussLegendreRule build_gauss_legendre_32() {
    // Golub-Welsch (G. H. Golub and J. H. Welsch, "Calculation of Gauss
    // quadrature rules", Math. Comp. 23 (1969) 221-230): the nodes are the
    // eigenvalues of the Jacobi matrix of the Legendre polynomials (zero
    // diagonal, off-diagonal i / sqrt(4 i^2 - 1)), the weights 2 v_k(0)^2 from
    // the first components of its unit eigenvectors (2 being the integral of 1
    // over [-1, 1]).
    const arma::uword n = kGaussLegendrePoints;
    arma::mat J(n, n, arma::fill::zeros);
    for (arma::uword i = 1; i < n; ++i) {
        const double id = static_cast<double>(i);
        const double b = id / std::sqrt(4.0 * id * id - 1.0);
        J(i - 1, i) = b;
        J(i, i - 1) = b;
    }
    arma::vec values;
    arma::mat vectors;
    if (!arma::eig_sym(values, vectors, J, "dc")) {
        throw std::runtime_error("gauss_legendre_32: eigen-decomposition failed");
    }
    GaussLegendreRule rule{};
    for (arma::uword k = 0; k < n; ++k) {
        rule.nodes[k] = values(k);
        rule.weights[k] = 2.0 * vectors(0, k) * vectors(0, k);
    }
    return rule;
}

// The rule on [-1, 1], built on first use and read-only after. Safe against
// concurrent first use.
const GaussLegendreRule& gauss_legendre_32() {
    // Function-local static: initialised once, thread-safe (C++11); a failed
    // build throws and is retried on the next call.
    static const GaussLegendreRule rule = build_gauss_legendre_32();
    return rule;
}

// Integral of f over [mid - half, mid + half] by the rule:
// half * sum_k w_k f(half x_k + mid), the terms added in node order.
template <class F> double gauss_legendre_integral(double half, double mid, F f) {
    const GaussLegendreRule& rule = gauss_legendre_32();
    double sum = 0.0;
    for (arma::uword k = 0; k < kGaussLegendrePoints; ++k) {
        sum += rule.weights[k] * f(half * rule.nodes[k] + mid);
    }
    return sum * half;
}

// Distance between curve A at t and curve B at u.
double curve_distance(const arma::vec& ax, const arma::vec& ay, const arma::vec& bx,
                      const arma::vec& by, double t, double u) {
    const double dx = poly_value(ax.memptr(), ax.n_elem, t) - poly_value(bx.memptr(), bx.n_elem, u);
    const double dy = poly_value(ay.memptr(), ay.n_elem, t) - poly_value(by.memptr(), by.n_elem, u);
    return std::sqrt(dy * dy + dx * dx);
}

} // namespace

// ---------------------------------------------------------------------------
// Curve fitting

PolyCurveFit fit_poly_loocv2d(const arma::mat& points, const std::optional<arma::vec>& t_given,
                              int max_degree, int fixed_degree, const std::string& criterion,
                              const std::string& basis) {
    const arma::uword n = points.n_rows;
    if (n < 2 || points.n_cols < 2) throw std::invalid_argument(kSizeMessage);

    arma::vec t;
    if (t_given && t_given->n_elem == n) {
        t = *t_given;
    } else {
        t.set_size(n);
        const double step = 1.0 / static_cast<double>(n - 1);
        for (arma::uword i = 0; i + 1 < n; ++i) t[i] = static_cast<double>(i) * step;
        t[n - 1] = 1.0;
    }

    // Candidate degrees lo ... hi (none when lo > hi), in 64 bits so that no
    // bound near the 32-bit limit wraps.
    const std::int64_t n64 = static_cast<std::int64_t>(n);
    std::int64_t lo = 1, hi = 0;
    if (fixed_degree >= 1) {
        if (fixed_degree <= n64 - 1) lo = hi = fixed_degree;
    } else {
        hi = std::min<std::int64_t>(std::max<std::int64_t>(n64 - 2, 1), max_degree);
    }

    const arma::vec x = points.col(0);
    const arma::vec y = points.col(1);
    const bool by_aic = criterion == "aic";
    const double nd = static_cast<double>(n);

    PolyCurveFit fit;
    double best = 0.0;
    work_meter meter;
    for (std::int64_t d = lo; d <= hi; ++d) {
        const int deg = static_cast<int>(d);
        // The design matrix, its Gram matrix and the hat diagonal: n (d + 1)^2.
        meter.add(n * arma::uword(d + 1) * arma::uword(d + 1));
        arma::vec alpha, norm2;
        arma::mat K;
        const arma::mat X = poly_design_matrix(t, deg, basis, alpha, norm2, K);
        // The orthogonal design has X^T X = diag(n, 1, ..., 1), so its normal
        // equations are exact; a raw power design is factored instead (its
        // Gram matrix squares a condition number that reaches 1e15 and more).
        // A raw design holding NaN or inf has no factorisation and takes the
        // normal equations, which carry the NaN into every result.
        arma::vec bx, by, h;
        if (basis == "raw" && X.is_finite()) {
            const LeastSquaresFit ls = least_squares(X, arma::join_rows(x, y));
            bx = ls.coeffs.col(0);
            by = ls.coeffs.col(1);
            h = ls.leverage;
        } else {
            const arma::mat Gi = inverse_or_pinv(X.t() * X);
            bx = Gi * (X.t() * x);
            by = Gi * (X.t() * y);
            // Leverage h_i = X(i,:) Gi X(i,:)^T, the diagonal of the hat matrix.
            h = arma::sum((X * Gi) % X, 1);
        }
        arma::vec fx = X * bx;
        arma::vec fy = X * by;
        const arma::vec rx = x - fx;
        const arma::vec ry = y - fy;

        double cv = 0.0;
        for (arma::uword i = 0; i < n; ++i) {
            double hi_ = h[i] > 0.0 ? h[i] : 0.0; // negative, zero and NaN give 0
            hi_ = std::min(hi_, kMaxLeverage);
            const double ey = ry[i] / (1.0 - hi_);
            const double ex = rx[i] / (1.0 - hi_);
            cv += ey * ey + ex * ex;
        }
        const double v = (arma::dot(rx, rx) + arma::dot(ry, ry)) / (2.0 * nd);
        const double v_floor = v > kMinResidualVariance ? v : kMinResidualVariance; // NaN too
        const double aic = nd * std::log(v_floor) + 4.0 * static_cast<double>(d + 1);
        const double score = by_aic ? aic : cv;

        // Strictly lower wins: ties keep the lower degree, and a NaN score
        // neither replaces nor is replaced.
        if (d == lo || best > score) {
            fit.degree = deg;
            fit.coeffs_x = K * bx;
            fit.coeffs_y = K * by;
            fit.basis = basis;
            fit.basis_alpha = std::move(alpha);
            fit.basis_norm2 = std::move(norm2);
            fit.cv_error = cv;
            fit.aic = aic;
            fit.t = t;
            fit.fitted_points = arma::join_rows(fx, fy);
            best = score;
        }
    }
    return fit;
}

// ---------------------------------------------------------------------------
// Evaluation and derivatives

arma::mat eval_curve(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                     const arma::vec& t_eval) {
    const arma::uword m = t_eval.n_elem;
    arma::mat out(m, 2, arma::fill::none);
    if (m == 0) return out; // no columns to point into
    poly_values(coeffs_x.memptr(), coeffs_x.n_elem, t_eval.memptr(), m, out.colptr(0));
    poly_values(coeffs_y.memptr(), coeffs_y.n_elem, t_eval.memptr(), m, out.colptr(1));
    return out;
}

CurveDerivatives eval_derivatives(const arma::vec& coeffs_x, const arma::vec& coeffs_y,
                                  const arma::vec& t_eval) {
    const arma::uword m = t_eval.n_elem;
    const double* t = t_eval.memptr();
    CurveDerivatives r;
    r.t = t_eval;
    r.vx.set_size(m);
    r.vy.set_size(m);
    r.ax.set_size(m);
    r.ay.set_size(m);
    r.speed.set_size(m);
    r.heading_rate.set_size(m);
    r.curvature.set_size(m);

    // sum_j (j c_j) t^(j-1) and sum_j (j (j-1) c_j) t^(j-2), each by the
    // evaluation rule on the scaled coefficients (0.0 when too short).
    const std::vector<double> dx = derivative_coeffs(coeffs_x, 1);
    const std::vector<double> dy = derivative_coeffs(coeffs_y, 1);
    const std::vector<double> ddx = derivative_coeffs(coeffs_x, 2);
    const std::vector<double> ddy = derivative_coeffs(coeffs_y, 2);
    poly_values(dx.data(), dx.size(), t, m, r.vx.memptr());
    poly_values(dy.data(), dy.size(), t, m, r.vy.memptr());
    poly_values(ddx.data(), ddx.size(), t, m, r.ax.memptr());
    poly_values(ddy.data(), ddy.size(), t, m, r.ay.memptr());

    for (arma::uword i = 0; i < m; ++i) {
        const double vx = r.vx[i], vy = r.vy[i], ax = r.ax[i], ay = r.ay[i];
        const double s = std::sqrt(vx * vx + vy * vy);
        // Cross product of velocity and acceleration: heading rate times s^2.
        const double h = ay * vx - ax * vy;
        const double s3 = s * s * s;
        r.speed[i] = s;
        r.heading_rate[i] = h;
        r.curvature[i] = s3 > kMinSpeedCubed ? h / s3 : 0.0; // 0.0 for NaN s as well
    }
    return r;
}

// ---------------------------------------------------------------------------
// Distances between curves

double integrated_distance(const arma::vec& coeffs_ax, const arma::vec& coeffs_ay,
                           const arma::vec& coeffs_bx, const arma::vec& coeffs_by, double t_start,
                           double t_end) {
    if (t_start >= t_end) return 0.0;
    // Map [-1, 1] onto [t_start, t_end]: t = half x + mid, dt = half dx.
    const double half = (t_end - t_start) * 0.5;
    const double mid = (t_start + t_end) * 0.5;
    return gauss_legendre_integral(half, mid, [&](double t) {
        return curve_distance(coeffs_ax, coeffs_ay, coeffs_bx, coeffs_by, t, t);
    });
}

double lagged_distance(const arma::vec& coeffs_fol_x, const arma::vec& coeffs_fol_y,
                       const arma::vec& coeffs_ldr_x, const arma::vec& coeffs_ldr_y, double lag) {
    if (!(lag >= 0.0 && lag < kMaxCurveLag)) return 0.0; // NaN fails the test too
    // Follower at t in [lag, 1] against the leader at u = t - lag in [0, 1 - lag].
    const double span = 1.0 - lag;
    const double half = span * 0.5;
    const double mid = (lag + 1.0) * 0.5;
    const double integral = gauss_legendre_integral(half, mid, [&](double t) {
        return curve_distance(coeffs_fol_x, coeffs_fol_y, coeffs_ldr_x, coeffs_ldr_y, t, t - lag);
    });
    return integral / span;
}

} // namespace vexa
