#include "numerics/modeling.hpp"

#include "numerics/cancel.hpp"
#include "numerics/summation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Continued fraction: floor for near-zero partial denominators (the smallest
// normal double divided by the machine epsilon, 2^-970), convergence test
// (the machine epsilon, 2^-52) and iteration limit.
constexpr double kFpMin = 1.0020841800044864e-292;
constexpr double kEps = 2.220446049250313e-16;
constexpr int kMaxFractionTerms = 200;

// t quantile: Newton/bisection limits, clamp of the start value, and the
// log-density below which the density counts as 0.
constexpr int kMaxQuantileSteps = 100;
constexpr double kQuantileStepTol = 1e-13;
constexpr double kStartMin = 1e-12;
constexpr double kStartMax = 0.999999999999;
constexpr double kLogDensityCutoff = -700.0;

// Acklam's normal quantile: break points and coefficients.
constexpr double kPLow = 0.02425;
constexpr double kPHigh = 0.97575;
constexpr double kA[] = {-39.69683028665376, 220.9460984245205,  -275.9285104469687,
                         138.357751867269,   -30.66479806614716, 2.506628277459239};
constexpr double kB[] = {-54.47609879822406, 161.5858368580409, -155.6989798598866,
                         66.80131188771972, -13.28068155288572};
constexpr double kC[] = {-0.007784894002430293, -0.3223964580411365, -2.400758277161838,
                         -2.549732539343734,    4.374664141464968,   2.938163982698783};
constexpr double kD[] = {0.007784695709041462, 0.3224671290700398, 2.445134137142996,
                         3.754408661907416};

// Tail rational function N2(q)/D2(q) of Acklam's approximation.
double acklam_tail(double q) {
    const double num = ((((kC[0] * q + kC[1]) * q + kC[2]) * q + kC[3]) * q + kC[4]) * q + kC[5];
    const double den = (((kD[0] * q + kD[1]) * q + kD[2]) * q + kD[3]) * q + 1.0;
    return num / den;
}

// Lentz's floor: values closer to 0 than kFpMin become +kFpMin; NaN stays.
double lentz_floor(double v) {
    return std::fabs(v) < kFpMin ? kFpMin : v;
}

// Column mean: Armadillo's two-accumulator sum divided by n; when all values
// are finite but the quotient is not (the sum overflowed), the running mean.
double column_mean(const double* x, arma::uword n) {
    const double sum =
        two_accumulator_sum(n, 0.0, [x](double& acc, arma::uword j) { acc += x[j]; });
    const double m = sum / double(n);
    if (std::isfinite(m)) return m;
    for (arma::uword k = 0; k < n; ++k) {
        if (!std::isfinite(x[k])) return m;
    }
    double r = 0.0;
    for (arma::uword k = 0; k < n; ++k) r += (x[k] - r) / double(k + 1);
    return r;
}

// Sample standard deviation (denominator n - 1) of a column with the given
// mean, as Armadillo's stddev computes it: the corrected two-pass formula,
// and Welford's running update when that is not finite. NaN when the mean is
// not finite (the column holds an infinity or NaN), 0 for n < 2. The sums
// follow Armadillo's var(), which adds each pair of consecutive terms first
// and then the pair into one accumulator: not two_accumulator_sum's order.
double column_sd(const double* x, arma::uword n, double mean) {
    if (!std::isfinite(mean)) return kNaN;
    if (n < 2) return 0.0;
    double acc2 = 0.0, acc3 = 0.0;
    arma::uword i = 0, j = 1;
    for (; j < n; i += 2, j += 2) {
        const double ti = mean - x[i];
        const double tj = mean - x[j];
        acc2 += ti * ti + tj * tj;
        acc3 += ti + tj;
    }
    if (i < n) {
        const double ti = mean - x[i];
        acc2 += ti * ti;
        acc3 += ti;
    }
    double var = (acc2 - acc3 * acc3 / double(n)) / double(n - 1);
    if (!std::isfinite(var)) {
        double r_mean = x[0];
        var = 0.0;
        for (arma::uword k = 1; k < n; ++k) {
            const double tmp = x[k] - r_mean;
            const double k1 = double(k + 1);
            var = double(k - 1) / double(k) * var + (tmp * tmp) / k1;
            r_mean = r_mean + tmp / k1;
        }
    }
    return std::sqrt(var);
}

// Copies x[0..n) to dst; true when a value is NaN. One pass for both.
bool copy_has_nan(const double* x, arma::uword n, double* dst) {
    bool nan = false;
    for (arma::uword k = 0; k < n; ++k) {
        dst[k] = x[k];
        nan |= std::isnan(x[k]);
    }
    return nan;
}

// Median of sorted values (n >= 1). For even n the two middle values a (upper)
// and b (lower) are averaged as a + (b - a)/2, Armadillo's overflow-safe form;
// when one of them is infinite that form gives inf - inf, so the plain
// (a + b)/2 is used instead (+inf for {1, +inf}, NaN for {-inf, +inf}).
double sorted_median(const double* s, arma::uword n) {
    const arma::uword half = n / 2;
    if (n % 2 == 1) return s[half];
    const double a = s[half], b = s[half - 1];
    if (std::isfinite(a) && std::isfinite(b)) return a + (b - a) / 2.0;
    return (a + b) / 2.0;
}

// Type-7 quantile of m >= 2 values at position h = (m - 1)p (p < 1): with
// j = floor(h), g = h - j and the order statistics lo = x[j], hi = x[j + 1],
// (1 - g) lo + g hi with both terms formed (so a zero weight on an infinite
// neighbour gives NaN).
arma::uword quantile_index(arma::uword m, double p) {
    return static_cast<arma::uword>(std::floor(double(m - 1) * p));
}
double type7_quantile(double lo, double hi, arma::uword m, double p) {
    const double h = double(m - 1) * p;
    const double g = h - double(quantile_index(m, p));
    return (1.0 - g) * lo + g * hi;
}

// IQR of x[0..m) using `scratch` (room for m values). NaN for m == 0 and for
// data holding NaN, which is never ordered: NaN breaks the ordering a
// comparison sort or selection relies on.
// Only the order statistics x[j] and x[j + 1] around each quartile are
// needed, so they are selected (nth_element, then the smallest value above
// it) instead of sorting the whole column: O(m) instead of O(m log m), same
// values.
double iqr_of(const double* x, arma::uword m, double* scratch) {
    if (m == 0) return kNaN;
    double* s = scratch;
    double* end = scratch + m;
    if (copy_has_nan(x, m, s)) return kNaN;
    if (m == 1) return x[0] - x[0];
    const arma::uword j25 = quantile_index(m, 0.25), j75 = quantile_index(m, 0.75);
    std::nth_element(s, s + j25, end);
    const double lo25 = s[j25], hi25 = *std::min_element(s + j25 + 1, end);
    double lo75 = lo25, hi75 = hi25;
    if (j75 != j25) {
        // Everything above position j25 is already right of it.
        std::nth_element(s + j25 + 1, s + j75, end);
        lo75 = s[j75];
        hi75 = *std::min_element(s + j75 + 1, end);
    }
    return type7_quantile(lo75, hi75, m, 0.75) - type7_quantile(lo25, hi25, m, 0.25);
}

// Rank-sum statistic of xs against ys, both sorted and free of NaN. Walks the
// merged order; each tie block (equal values from either group, -0.0 == +0.0,
// equal infinities tie) spanning 0-based positions start..end gets the
// average rank (start + end)/2 + 1. Returns R1 (rank sum of xs) and adds
// (t^2 - 1) t for every block of size t to `tie_total`.
double rank_sum(const double* xs, arma::uword n1, const double* ys, arma::uword n2,
                double& tie_total) {
    double r1 = 0.0;
    tie_total = 0.0;
    arma::uword i = 0, j = 0, pos = 0;
    while (i < n1 || j < n2) {
        const double v = (j >= n2 || (i < n1 && xs[i] <= ys[j])) ? xs[i] : ys[j];
        arma::uword c1 = 0, c2 = 0;
        while (i < n1 && xs[i] == v) ++i, ++c1;
        while (j < n2 && ys[j] == v) ++j, ++c2;
        const double t = double(c1 + c2);
        const double rank = (double(pos) + double(pos + c1 + c2 - 1)) / 2.0 + 1.0;
        r1 += double(c1) * rank;
        tie_total += (t * t - 1.0) * t;
        pos += c1 + c2;
    }
    return r1;
}

} // namespace

// Acklam's approximation: a rational function in (p - 0.5)^2 on the central
// range [0.02425, 0.97575], tail rational functions in sqrt(-2 ln p) outside.
// The upper branch also takes a NaN p (every comparison fails) and gives NaN.
double normal_quantile(double p) {
    if (p < kPLow) return acklam_tail(std::sqrt(-2.0 * std::log(p)));
    if (p <= kPHigh) {
        const double s = p - 0.5, r = s * s;
        const double num =
            (((((kA[0] * r + kA[1]) * r + kA[2]) * r + kA[3]) * r + kA[4]) * r + kA[5]) * s;
        const double den = ((((kB[0] * r + kB[1]) * r + kB[2]) * r + kB[3]) * r + kB[4]) * r + 1.0;
        return num / den;
    }
    return -acklam_tail(std::sqrt(-2.0 * std::log(1.0 - p)));
}

// Modified Lentz evaluation of the continued fraction for I_x(a, b):
// alternating even terms m(b - m)x / ((a + 2m - 1)(a + 2m)) and odd terms
// -(a + m)(a + b + m)x / ((a + 2m)(a + 2m + 1)). Converges quickly for
// x < (a + 1)/(a + b + 2); stops when a full step changes h by at most EPS.
double beta_continued_fraction(double a, double b, double x) {
    const double qab = a + b, qap = a + 1.0, qam = a - 1.0;
    double c = 1.0;
    double d = 1.0 / lentz_floor(1.0 - qab * x / qap);
    double h = d;
    for (int m = 1; m <= kMaxFractionTerms; ++m) {
        const double m2 = 2.0 * m;
        const double alpha = m * (b - m) * x / ((qam + m2) * (a + m2));
        d = 1.0 / lentz_floor(1.0 + alpha * d);
        c = lentz_floor(1.0 + alpha / c);
        h *= d * c;
        const double beta = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2));
        d = 1.0 / lentz_floor(1.0 + beta * d);
        c = lentz_floor(1.0 + beta / c);
        const double delta = d * c;
        h *= delta;
        if (std::fabs(delta - 1.0) <= kEps) break;
    }
    return h;
}

// I_x(a, b) = x^a (1-x)^b / (a B(a, b)) * CF(a, b, x) on the side where the
// fraction converges, and 1 - I_{1-x}(b, a) on the other.
double incomplete_beta(double a, double b, double x) {
    if (x <= 0.0) return 0.0;
    if (x >= 1.0) return 1.0;
    const double bt = std::exp(std::lgamma(a + b) - std::lgamma(a) - std::lgamma(b) +
                               a * std::log(x) + b * std::log(1.0 - x));
    if (x < (a + 1.0) / (a + b + 2.0)) return bt * beta_continued_fraction(a, b, x) / a;
    return 1.0 - bt * beta_continued_fraction(b, a, 1.0 - x) / b;
}

// P(|T| >= |t|) = I_{df/(df + t^2)}(df/2, 1/2).
double t_two_sided_pvalue(double t, double df) {
    // A NaN df would give NaN through the arithmetic, after 200 fraction terms.
    if (!std::isfinite(t) || !(df > 0.0)) return kNaN;
    return incomplete_beta(df / 2.0, 0.5, df / (t * t + df));
}

// Solves I_x(df/2, 1/2) = 2(1 - c) for x, c = max(p, 1 - p), by Newton steps
// on x kept inside a shrinking bracket (bisection otherwise), then
// q = sqrt(df (1 - x)/x). Start: Cornish-Fisher correction of the normal
// quantile. I_x(df/2, 1/2) increases with x; its derivative is the
// beta(df/2, 1/2) density.
double t_quantile(double p, double df) {
    if (p <= 0.0) return -kInf;
    if (p >= 1.0) return kInf;
    if (p == 0.5) return 0.0;
    // A NaN p or df has no quantile. Left to the iteration, a NaN would be
    // clamped away and a large finite number would come out.
    if (std::isnan(p)) return kNaN;
    if (df <= 0.0) return kInf;
    if (std::isnan(df)) return kNaN;

    const bool lower = p < 0.5;
    const double c = lower ? 1.0 - p : p;
    const double alpha2 = 2.0 * (1.0 - c);

    const double z = normal_quantile(c);
    const double t0 = (z * z * z + z) / (4.0 * df) + z;
    double x = df / (t0 * t0 + df);
    if (!(x < kStartMax)) x = kStartMax;
    x = std::max(x, kStartMin);

    const double e = df / 2.0;
    const double log_norm = std::lgamma(e + 0.5) - std::lgamma(e) - std::lgamma(0.5);
    double lo = 0.0, hi = 1.0;
    for (int it = 0; it < kMaxQuantileSteps; ++it) {
        const double r = incomplete_beta(e, 0.5, x) - alpha2;
        if (r < 0.0) {
            lo = x;
        } else {
            hi = x;
        }
        const double log_density = log_norm + (e - 1.0) * std::log(x) - 0.5 * std::log(1.0 - x);
        const double u = log_density > kLogDensityCutoff ? std::exp(log_density) : 0.0;
        double v = (hi + lo) / 2.0;
        if (u > 0.0) {
            const double newton = x - r / u;
            if (lo < newton && newton < hi) v = newton;
        }
        if (std::fabs(v - x) < kQuantileStepTol * x) break;
        x = v;
    }
    const double q = std::sqrt(df * (1.0 - x) / x);
    return lower ? -q : q;
}

arma::mat center_points(arma::mat values) {
    const arma::uword n = values.n_rows, d = values.n_cols;
    if (n == 0) {
        // No row of means exists to subtract; report it as Armadillo's
        // each_row size check does.
        const std::string cols = std::to_string(d);
        throw std::logic_error("each_row(): incompatible size; expected 1x" + cols + ", got 0x" +
                               cols);
    }
    // In place, one column at a time: the column is still in cache when its
    // mean is subtracted.
    for (arma::uword j = 0; j < d; ++j) {
        double* x = values.colptr(j);
        const double m = column_mean(x, n);
        for (arma::uword i = 0; i < n; ++i) x[i] -= m;
    }
    return values;
}

arma::mat mean_ci(const arma::mat& points, double conf_level) {
    const arma::uword n = points.n_rows, d = points.n_cols;
    arma::mat out(d, 3);
    out.fill(kNaN);
    if (n == 0) return out;
    // Degrees of freedom n - 1 as a double (exact for any realistic n).
    const double q = t_quantile(1.0 - (1.0 - conf_level) * 0.5, double(n) - 1.0);
    const double sqrt_n = std::sqrt(double(n));
    for (arma::uword j = 0; j < d; ++j) {
        const double* x = points.colptr(j);
        const double m = column_mean(x, n);
        out(j, 0) = m;
        if (n == 1) {
            out(j, 1) = -kInf;
            out(j, 2) = kInf;
            continue;
        }
        const double h = (column_sd(x, n, m) / sqrt_n) * q;
        out(j, 1) = m - h;
        out(j, 2) = m + h;
    }
    return out;
}

double interquartile_range(const arma::vec& column) {
    std::vector<double> scratch(column.n_elem);
    return iqr_of(column.memptr(), column.n_elem, scratch.data());
}

arma::mat outlier_ci(const arma::mat& points, double iqr_factor) {
    const arma::uword n = points.n_rows, d = points.n_cols;
    arma::mat out(d, 2, arma::fill::zeros);
    if (n == 0) {
        out.fill(kNaN);
        return out;
    }
    std::vector<double> scratch(n);
    for (arma::uword j = 0; j < d; ++j) {
        const double b = iqr_of(points.colptr(j), n, scratch.data()) * iqr_factor;
        out(j, 0) = -b;
        out(j, 1) = b;
    }
    return out;
}

GroupStats group_stats(const arma::mat& g1, const arma::mat& g2) {
    const arma::uword n1 = g1.n_rows, n2 = g2.n_rows, d = g1.n_cols;
    GroupStats r;
    r.n1 = static_cast<int>(n1);
    r.n2 = static_cast<int>(n2);
    for (arma::vec* v : {&r.t, &r.df, &r.pvalue_t, &r.cohens_d, &r.U, &r.pvalue_u, &r.effect_r}) {
        v->set_size(d);
        v->fill(kNaN);
    }
    for (arma::mat* m : {&r.means, &r.sds, &r.medians}) {
        m->set_size(2, d);
        m->fill(kNaN);
    }
    if (n1 == 0 || n2 == 0 || d == 0) return r;

    const double dn1 = double(n1), dn2 = double(n2), total = dn1 + dn2;
    std::vector<double> xs(n1), ys(n2);
    work_meter meter;
    for (arma::uword j = 0; j < d; ++j) {
        meter.add(8 * (n1 + n2)); // two sorts, a rank merge and four passes
        if (j >= g2.n_cols) throw std::out_of_range("Mat::col(): index out of bounds");
        const double* x = g1.colptr(j);
        const double* y = g2.colptr(j);

        const double m1 = column_mean(x, n1), m2 = column_mean(y, n2);
        r.means(0, j) = m1;
        r.means(1, j) = m2;

        // Medians need NaN-free data; the sorted copies also give the ranks.
        if (copy_has_nan(x, n1, xs.data()) || copy_has_nan(y, n2, ys.data())) {
            throw std::logic_error("median(): detected NaN");
        }
        std::sort(xs.begin(), xs.end());
        std::sort(ys.begin(), ys.end());
        r.medians(0, j) = sorted_median(xs.data(), n1);
        r.medians(1, j) = sorted_median(ys.data(), n2);

        const double s1 = n1 >= 2 ? column_sd(x, n1, m1) : kNaN;
        const double s2 = n2 >= 2 ? column_sd(y, n2, m2) : kNaN;
        r.sds(0, j) = s1;
        r.sds(1, j) = s2;

        // Welch's t-test with Welch-Satterthwaite degrees of freedom; both
        // groups constant (se == 0) leaves t, df and p NaN.
        const bool sds_ok = n1 >= 2 && n2 >= 2 && std::isfinite(s1) && std::isfinite(s2);
        if (sds_ok) {
            const double w1 = s1 * s1 / dn1, w2 = s2 * s2 / dn2;
            const double se = std::sqrt(w1 + w2);
            if (se > 0.0) {
                const double t = (m1 - m2) / se;
                const double df =
                    (w1 + w2) * (w1 + w2) / (w2 * w2 / (dn2 - 1.0) + w1 * w1 / (dn1 - 1.0));
                r.t(j) = t;
                r.df(j) = df;
                r.pvalue_t(j) = t_two_sided_pvalue(t, df);
            }
            // Cohen's d on the pooled sd; a pooled sd of 0 gives exactly 0.
            const double sp =
                std::sqrt(((dn2 - 1.0) * s2 * s2 + (dn1 - 1.0) * s1 * s1) / (total - 2.0));
            r.cohens_d(j) = sp > 0.0 ? (m1 - m2) / sp : 0.0;
        }

        // Wilcoxon rank-sum test, normal approximation with tie correction
        // and a continuity correction of 0.5 towards the mean.
        double tie_total = 0.0;
        const double r1 = rank_sum(xs.data(), n1, ys.data(), n2, tie_total);
        const double u = r1 - dn1 * (dn1 + 1.0) / 2.0;
        const double mu = dn1 * dn2 / 2.0;
        const double tau = total > 1.0 ? tie_total / ((total - 1.0) * total) : 0.0;
        double sigma2 = (dn2 * dn1 / 12.0) * (total + 1.0 - tau);
        if (sigma2 < 0.0) sigma2 = 0.0;
        double p;
        if (sigma2 != 0.0) {
            const double z = (std::fabs(u - mu) - 0.5) / std::sqrt(sigma2);
            p = std::min(1.0, std::erfc(std::max(0.0, z) / std::sqrt(2.0)));
        } else {
            p = (u == mu) ? 1.0 : 0.0;
        }
        r.U(j) = u;
        r.pvalue_u(j) = p;
        if (std::isfinite(u)) r.effect_r(j) = 1.0 - 2.0 * u / (dn2 * dn1);
    }
    return r;
}

} // namespace vexa
