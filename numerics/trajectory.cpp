#include "numerics/trajectory.hpp"

#include "numerics/cancel.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <new>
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

GaussLegendreRule build_gauss_legendre_32() {
    // Golub-Welsch: the nodes are the eigenvalues of the Jacobi matrix of the
    // Legendre polynomials (zero diagonal, off-diagonal i / sqrt(4 i^2 - 1)),
    // the weights 2 v_k(0)^2 from the first components of its unit
    // eigenvectors (2 being the integral of 1 over [-1, 1]).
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

} // namespace

// ---------------------------------------------------------------------------
// Polynomial bases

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
// Curve fitting

arma::mat inverse_or_pinv(const arma::mat& A) {
    arma::mat out;
    if (arma::inv(out, A)) return out;
    if (arma::pinv(out, A)) return out;
    throw std::runtime_error("pinv(): svd failed");
}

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
        const arma::mat Gi = inverse_or_pinv(X.t() * X);
        const arma::vec bx = Gi * (X.t() * x);
        const arma::vec by = Gi * (X.t() * y);
        arma::vec fx = X * bx;
        arma::vec fy = X * by;
        const arma::vec rx = x - fx;
        const arma::vec ry = y - fy;

        // Leverage h_i = X(i,:) Gi X(i,:)^T, the diagonal of the hat matrix.
        const arma::vec h = arma::sum((X * Gi) % X, 1);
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

const GaussLegendreRule& gauss_legendre_32() {
    // Function-local static: initialised once, thread-safe (C++11); a failed
    // build throws and is retried on the next call.
    static const GaussLegendreRule rule = build_gauss_legendre_32();
    return rule;
}

double integrated_distance(const arma::vec& coeffs_ax, const arma::vec& coeffs_ay,
                           const arma::vec& coeffs_bx, const arma::vec& coeffs_by, double t_start,
                           double t_end) {
    if (t_start >= t_end) return 0.0;
    const GaussLegendreRule& rule = gauss_legendre_32();
    // Map [-1, 1] onto [t_start, t_end]: t = half x + mid, dt = half dx.
    const double half = (t_end - t_start) * 0.5;
    const double mid = (t_start + t_end) * 0.5;
    double sum = 0.0;
    for (arma::uword k = 0; k < kGaussLegendrePoints; ++k) {
        const double t = half * rule.nodes[k] + mid;
        const double dx = poly_value(coeffs_ax.memptr(), coeffs_ax.n_elem, t) -
                          poly_value(coeffs_bx.memptr(), coeffs_bx.n_elem, t);
        const double dy = poly_value(coeffs_ay.memptr(), coeffs_ay.n_elem, t) -
                          poly_value(coeffs_by.memptr(), coeffs_by.n_elem, t);
        sum += rule.weights[k] * std::sqrt(dy * dy + dx * dx);
    }
    return sum * half;
}

double lagged_distance(const arma::vec& coeffs_fol_x, const arma::vec& coeffs_fol_y,
                       const arma::vec& coeffs_ldr_x, const arma::vec& coeffs_ldr_y, double lag) {
    if (!(lag >= 0.0 && lag < kMaxCurveLag)) return 0.0; // NaN fails the test too
    const GaussLegendreRule& rule = gauss_legendre_32();
    // Follower at t in [lag, 1] against the leader at u = t - lag in [0, 1 - lag].
    const double span = 1.0 - lag;
    const double half = span * 0.5;
    const double mid = (lag + 1.0) * 0.5;
    double sum = 0.0;
    for (arma::uword k = 0; k < kGaussLegendrePoints; ++k) {
        const double t = half * rule.nodes[k] + mid;
        const double u = t - lag;
        const double dx = poly_value(coeffs_fol_x.memptr(), coeffs_fol_x.n_elem, t) -
                          poly_value(coeffs_ldr_x.memptr(), coeffs_ldr_x.n_elem, u);
        const double dy = poly_value(coeffs_fol_y.memptr(), coeffs_fol_y.n_elem, t) -
                          poly_value(coeffs_ldr_y.memptr(), coeffs_ldr_y.n_elem, u);
        sum += rule.weights[k] * std::sqrt(dy * dy + dx * dx);
    }
    return (sum * half) / span;
}

} // namespace vexa

// ---- following between trajectories, distance-distance correlation ----

namespace vexa {
namespace {

constexpr arma::uword kInt32Max = arma::uword(std::numeric_limits<std::int32_t>::max());

// Largest max_lag whose 2 * max_lag + 1 lags still fit a 32-bit int.
constexpr std::int64_t kMaxSweepLag = (std::numeric_limits<std::int32_t>::max() - 1) / 2;

// Lag counts from this size on are checked against the allocator before the
// result vectors are made (below it the results take less than 64 MiB). The
// three vectors are asked for as one block: each alone may fit the machine
// while all three do not, and filling them would then exhaust memory instead
// of failing cleanly.
constexpr std::int64_t kProbeLags = std::int64_t(1) << 20;

// 8-byte elements per lag in the result: lags, mean_distances, valid_counts.
constexpr std::size_t kResultWordsPerLag = 3;

// Centred sums of squares at or below this absolute level count as constant
// distance lists.
constexpr double kMinCentredSumSquares = 1e-12;

// std::bad_alloc whose message says what could not be allocated.
class lag_alloc_error : public std::bad_alloc {
  public:
    explicit lag_alloc_error(std::int64_t n_lags) {
        std::snprintf(msg_, sizeof msg_,
                      "sweep_signed_turn_lags: cannot allocate the results for %lld lags "
                      "(2 * max_lag + 1)",
                      static_cast<long long>(n_lags));
    }
    const char* what() const noexcept override { return msg_; }

  private:
    char msg_[128];
};

// Checks the shapes of a turn-lag call; `what` names the operation.
void check_trajectories(const char* what, const arma::mat& pts_a, const arma::mat& pts_b,
                        const arma::vec& times_a, const arma::vec& times_b) {
    const auto check_one = [what](const char* pts, const arma::mat& p, const char* times,
                                  const arma::vec& t) {
        if (p.n_rows > kInt32Max) {
            throw std::length_error(std::string(what) + ": " + pts + " has " +
                                    std::to_string(p.n_rows) +
                                    " rows; at most 2147483647 are supported");
        }
        if (t.n_elem < p.n_rows) {
            throw std::invalid_argument(std::string(what) + ": " + times + " has " +
                                        std::to_string(t.n_elem) + " entries but " + pts + " has " +
                                        std::to_string(p.n_rows) +
                                        " rows; one time per point is needed");
        }
    };
    check_one("pts_a", pts_a, "times_a", times_a);
    check_one("pts_b", pts_b, "times_b", times_b);
}

// Partner search over B's times, exact for the literal scan of the header.
//
// Before B's first NaN time the scan stops at the first k with
// times_b[k] > target, which is the first k where the running maximum of
// times_b[0..k] exceeds the target. The running maximum is sorted, so that
// index is an upper bound search over it. At or past the first NaN the scan
// always stops, so the search is limited to the entries before it.
class PartnerIndex {
  public:
    PartnerIndex(const arma::vec& times_b, arma::uword n_b) {
        const double* t = times_b.memptr();
        while (limit_ < n_b && !std::isnan(t[limit_])) ++limit_;
        // kWindow trailing +inf entries let stop() read a whole window from
        // any start up to limit_; they sort last, so no search ends past them.
        run_max_.assign(limit_ + kWindow, std::numeric_limits<double>::infinity());
        double m = -std::numeric_limits<double>::infinity();
        for (arma::uword k = 0; k < limit_; ++k) run_max_[k] = m = std::max(m, t[k]);
    }

    bool empty() const { return limit_ == 0; }
    double first() const { return run_max_[0]; }
    double last() const { return run_max_[limit_ - 1]; }

    // Stop index of the scan for a target with first() <= target (so not
    // NaN): the partner is stop - 1 >= 0. `hint` is the stop index of an
    // earlier target `hint_target` (not NaN). For a target at or after it
    // (A's times ascending) the stop is usually within a few entries of the
    // hint: counted without branches over one window, else found by
    // galloping forward. An earlier target gallops backward.
    arma::uword stop(double target, arma::uword hint, double hint_target) const {
        const double* rm = run_max_.data();
        arma::uword lo = 0, hi = limit_;
        if (target >= hint_target) {
            // rm[i] <= hint_target <= target for every i < hint, and rm is
            // sorted, so the entries <= target in the window are its prefix.
            arma::uword c = 0;
            for (arma::uword i = 0; i < kWindow; ++i) c += rm[hint + i] <= target;
            if (c < kWindow) return std::min(hint + c, limit_);
            lo = std::min(hint + kWindow, limit_);
            for (arma::uword step = 1; step <= limit_ - lo; step *= 2) {
                const arma::uword p = lo + step - 1;
                if (rm[p] > target) {
                    hi = p;
                    break;
                }
                lo = p + 1;
            }
        } else {
            // rm[i] > hint_target > target for every i >= hint.
            hi = hint;
            for (arma::uword step = 1; step <= hi; step *= 2) {
                const arma::uword p = hi - step;
                if (rm[p] <= target) {
                    lo = p + 1;
                    break;
                }
                hi = p;
            }
        }
        return arma::uword(std::upper_bound(rm + lo, rm + hi, target) - rm);
    }

    // Stop index without a hint.
    arma::uword stop(double target) const {
        const double* rm = run_max_.data();
        return arma::uword(std::upper_bound(rm, rm + limit_, target) - rm);
    }

  private:
    static constexpr arma::uword kWindow = 8;
    arma::uword limit_ = 0; // entries before B's first NaN time
    std::vector<double> run_max_;
};

// The inputs of one turn-lag call, checked by check_trajectories.
struct Trajectories {
    const arma::mat& pts_a;
    const arma::mat& pts_b;
    const double* times_a;
    PartnerIndex partners;
};

// signed_turn_lag for one lag, with B's partner index built. B is non-empty.
TurnLagResult one_lag(const Trajectories& tr, double delta) {
    TurnLagResult out;
    if (tr.partners.empty()) return out;
    const arma::uword n_a = tr.pts_a.n_rows;
    const bool two_cols = tr.pts_a.n_cols >= 2 && tr.pts_b.n_cols >= 2;
    const double* ax = two_cols ? tr.pts_a.colptr(0) : nullptr;
    const double* ay = two_cols ? tr.pts_a.colptr(1) : nullptr;
    const double* bx = two_cols ? tr.pts_b.colptr(0) : nullptr;
    const double* by = two_cols ? tr.pts_b.colptr(1) : nullptr;
    const double first = tr.partners.first();

    double sum = 0.0;
    std::int64_t count = 0;
    bool have_hint = false;
    arma::uword hint = 0;
    double hint_target = 0.0;
    for (arma::uword j = 0; j < n_a; ++j) {
        const double target = tr.times_a[j] - delta;
        // NaN, or before B's first time: the scan fails at k = 0.
        if (!(target >= first)) continue;
        const arma::uword s =
            have_hint ? tr.partners.stop(target, hint, hint_target) : tr.partners.stop(target);
        have_hint = true;
        hint = s;
        hint_target = target;
        if (!two_cols) throw std::out_of_range("Mat::operator(): index out of bounds");
        const arma::uword k = s - 1;
        const double dx = ax[j] - bx[k];
        const double dy = ay[j] - by[k];
        sum += std::sqrt(dx * dx + dy * dy);
        ++count;
    }
    out.valid_count = static_cast<int>(count);
    out.mean_distance = count > 0 ? sum / double(count) : 0.0;
    return out;
}

} // namespace

TurnLagResult signed_turn_lag(const arma::mat& pts_a, const arma::mat& pts_b,
                              const arma::vec& times_a, const arma::vec& times_b, int delta) {
    check_trajectories("signed_turn_lag", pts_a, pts_b, times_a, times_b);
    if (pts_a.n_rows == 0 || pts_b.n_rows == 0) return {};
    const Trajectories tr{pts_a, pts_b, times_a.memptr(), PartnerIndex(times_b, pts_b.n_rows)};
    return one_lag(tr, double(delta));
}

// Every lag runs the search of one_lag, with one shortcut that keeps large
// lag ranges cheap without changing any result. Subtracting a lag is
// monotone in both operands even after rounding, so:
//  - when (largest A time - lag) is below B's first time, no A point finds a
//    partner at this lag (nor at any larger one);
//  - when (smallest A time - lag) reaches the running maximum of B's times,
//    every A point with a time pairs with B's last point before its first NaN
//    time, the same pairs at this lag and every smaller one: computed once.
TurnLagSweep sweep_signed_turn_lags(const arma::mat& pts_a, const arma::mat& pts_b,
                                    const arma::vec& times_a, const arma::vec& times_b,
                                    int max_lag) {
    check_trajectories("sweep_signed_turn_lags", pts_a, pts_b, times_a, times_b);
    const std::int64_t L = std::max<std::int64_t>(max_lag, 1);
    if (L > kMaxSweepLag) {
        throw std::overflow_error("sweep_signed_turn_lags: max_lag " + std::to_string(L) +
                                  " is too large; 2 * max_lag + 1 lags must fit a 32-bit int "
                                  "(max_lag <= 1073741823)");
    }
    const std::int64_t m = 2 * L + 1;
    if (m >= kProbeLags) {
        void* probe = mem_alloc(std::size_t(m) * kResultWordsPerLag * sizeof(double));
        if (probe == nullptr) throw lag_alloc_error(m);
        mem_free(probe);
    }

    TurnLagSweep out;
    out.lags.set_size(arma::uword(m));
    out.mean_distances.zeros(arma::uword(m));
    out.valid_counts.zeros(arma::uword(m));
    for (std::int64_t i = 0; i < m; ++i) out.lags[i] = i - L;
    if (pts_a.n_rows == 0 || pts_b.n_rows == 0) return out;

    const Trajectories tr{pts_a, pts_b, times_a.memptr(), PartnerIndex(times_b, pts_b.n_rows)};
    if (tr.partners.empty()) return out;

    // Range of A's times (NaN times never pair).
    double ta_min = std::numeric_limits<double>::infinity();
    double ta_max = -ta_min;
    bool any_time = false;
    for (arma::uword j = 0; j < pts_a.n_rows; ++j) {
        const double t = tr.times_a[j];
        if (std::isnan(t)) continue;
        any_time = true;
        ta_min = std::min(ta_min, t);
        ta_max = std::max(ta_max, t);
    }
    if (!any_time) return out;

    double best = std::numeric_limits<double>::infinity();
    std::optional<TurnLagResult> all_last; // the result when every A point pairs with B's last
    work_meter meter;
    for (std::int64_t i = 0; i < m; ++i) {
        meter.add(pts_a.n_rows);
        const double lag = double(out.lags[i]);
        TurnLagResult r;
        if (ta_max - lag < tr.partners.first()) {
            // no partners
        } else if (ta_min - lag >= tr.partners.last()) {
            if (!all_last) all_last = one_lag(tr, lag);
            r = *all_last;
        } else {
            r = one_lag(tr, lag);
        }
        out.mean_distances[i] = r.mean_distance;
        out.valid_counts[i] = r.valid_count;
        if (r.valid_count > 0 && best > r.mean_distance) {
            best = r.mean_distance;
            out.best_lag = static_cast<int>(out.lags[i]);
        }
    }
    out.min_mean_distance = std::isinf(best) ? 0.0 : best;
    return out;
}

namespace {

// Squared Euclidean distances from row i of x to rows i+1 ... n-1, into
// d[0 .. n-i-2]. Column by column, so every pass reads a contiguous stretch
// of a column; the squares are summed over the columns in their order.
void row_squared_distances(const arma::mat& x, arma::uword i, double* d) {
    const arma::uword b = x.n_rows - 1 - i;
    if (x.n_cols == 0) {
        std::fill(d, d + b, 0.0);
        return;
    }
    for (arma::uword c = 0; c < x.n_cols; ++c) {
        const double* col = x.colptr(c) + i;
        const double xi = col[0];
        if (c == 0) {
            for (arma::uword k = 0; k < b; ++k) d[k] = (col[k + 1] - xi) * (col[k + 1] - xi);
        } else {
            for (arma::uword k = 0; k < b; ++k) d[k] += (col[k + 1] - xi) * (col[k + 1] - xi);
        }
    }
}

// Replaces d[0 .. n-1] by their square roots and returns their sum.
double root_sum(double* d, arma::uword n) {
    double sum = 0.0;
    for (arma::uword k = 0; k < n; ++k) {
        d[k] = std::sqrt(d[k]);
        sum += d[k];
    }
    return sum;
}

} // namespace

// The distance lists are consumed one row block at a time (the pairs of row
// i with the later rows) and never stored whole: each block's means and
// centred sums are computed exactly by two passes over the block, then merged
// into the running totals with the pairwise update of Chan, Golub and
// LeVeque:
//   mean  += delta * b / N'
//   S     += S_block + delta_x * delta_y * N * b / N'
// which keeps the accuracy of a two-pass computation over the whole list
// while memory stays linear in n. Infinite or NaN distances make the block
// sums NaN and the result NaN.
double dist_dist_correlation(const arma::mat& X, const arma::mat& Y) {
    const arma::uword n = X.n_rows;
    if (Y.n_rows != n || n < 3) return 0.0;

    std::vector<double> dx(n), dy(n);
    double count = 0.0, mean_x = 0.0, mean_y = 0.0;
    double sxx = 0.0, syy = 0.0, sxy = 0.0;
    work_meter meter;
    for (arma::uword i = 0; i + 1 < n; ++i) {
        const arma::uword b = n - 1 - i;
        meter.add(b * (X.n_cols + Y.n_cols + 4));
        row_squared_distances(X, i, dx.data());
        row_squared_distances(Y, i, dy.data());

        const double nb = double(b);
        const double bx = root_sum(dx.data(), b) / nb, by = root_sum(dy.data(), b) / nb;
        double bxx = 0.0, byy = 0.0, bxy = 0.0;
        for (arma::uword k = 0; k < b; ++k) {
            const double ex = dx[k] - bx, ey = dy[k] - by;
            bxx += ex * ex;
            byy += ey * ey;
            bxy += ex * ey;
        }

        const double total = count + nb;
        const double delta_x = bx - mean_x, delta_y = by - mean_y;
        const double w = count * nb / total;
        mean_x += delta_x * (nb / total);
        mean_y += delta_y * (nb / total);
        sxx += bxx + delta_x * delta_x * w;
        syy += byy + delta_y * delta_y * w;
        sxy += bxy + delta_x * delta_y * w;
        count = total;
    }

    if (sxx <= kMinCentredSumSquares || syy <= kMinCentredSumSquares) return 0.0;
    // sqrt(syy * sxx) is exact for X == Y (the result is then exactly 1); the
    // product overflows for distances of order 1e77 and more, where the roots
    // are taken separately instead.
    const double product = syy * sxx;
    if (std::isinf(product) && std::isfinite(syy) && std::isfinite(sxx)) {
        return sxy / (std::sqrt(syy) * std::sqrt(sxx));
    }
    return sxy / std::sqrt(product);
}

} // namespace vexa
