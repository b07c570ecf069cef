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

// m itself when it is NaN, else `value` (a result computed from m). When both
// operands of m +- h are NaN the processor returns the first one's payload and
// sign, but the compiler may swap the operands of a sum; this fixes the NaN
// that comes out as m's.
double nan_first(double m, double value) {
    return m != m ? m : value;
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

namespace {

// Column j of a row-major matrix into `buf`, sized on first use: only the
// rare columns that need a second look are gathered.
void gather_column(const RowMajorView& x, arma::uword j, workspace<double>& buf) {
    buf.resize(x.n_rows());
    for (arma::uword k = 0; k < x.n_rows(); ++k) buf[k] = x.row(k)[j];
}

// Column means of a row-major n x d matrix (n >= 1), each exactly as
// column_mean computes it: rows at even positions summed into one
// accumulator and rows at odd positions into another, walking the rows in
// order so that the d sums of a row advance together over contiguous
// memory. A column whose quotient is not finite is redone by column_mean on
// a gathered copy.
void column_means(const RowMajorView& x, double* means, workspace<double>& scratch) {
    const arma::uword n = x.n_rows(), d = x.n_cols();
    const arma::vec sums =
        two_accumulator_sum(n, arma::vec(d, arma::fill::zeros), [&](arma::vec& acc, arma::uword i) {
            double* a = acc.memptr();
            const double* r = x.row(i);
            for (arma::uword j = 0; j < d; ++j) a[j] += r[j];
        });
    for (arma::uword j = 0; j < d; ++j) {
        means[j] = sums[j] / double(n);
        if (!std::isfinite(means[j])) {
            gather_column(x, j, scratch);
            means[j] = column_mean(scratch.data(), n);
        }
    }
}

// Sample standard deviations of the columns of a row-major n x d matrix
// (n >= 2) with the given means, each exactly as column_sd computes it:
// the two-pass sums advance over pairs of rows, and a column whose variance
// is not finite is redone by column_sd on a gathered copy.
void column_sds(const RowMajorView& x, const double* means, double* sds,
                workspace<double>& scratch) {
    const arma::uword n = x.n_rows(), d = x.n_cols();
    workspace<double> acc3(d, 0.0);
    double* acc2 = sds;
    std::fill(acc2, acc2 + d, 0.0);
    arma::uword i = 0, k = 1;
    for (; k < n; i += 2, k += 2) {
        const double* a = x.row(i);
        const double* b = x.row(k);
        for (arma::uword j = 0; j < d; ++j) {
            const double ti = means[j] - a[j];
            const double tj = means[j] - b[j];
            acc2[j] += ti * ti + tj * tj;
            acc3[j] += ti + tj;
        }
    }
    if (i < n) {
        const double* a = x.row(i);
        for (arma::uword j = 0; j < d; ++j) {
            const double ti = means[j] - a[j];
            acc2[j] += ti * ti;
            acc3[j] += ti;
        }
    }
    for (arma::uword j = 0; j < d; ++j) {
        if (!std::isfinite(means[j])) {
            sds[j] = kNaN;
            continue;
        }
        const double var = (acc2[j] - acc3[j] * acc3[j] / double(n)) / double(n - 1);
        if (std::isfinite(var)) {
            sds[j] = std::sqrt(var);
        } else {
            gather_column(x, j, scratch);
            sds[j] = column_sd(scratch.data(), n, means[j]);
        }
    }
}

// Columns gathered together for the quartiles: one pass over the rows
// fills kGather column buffers, so each cache line of the row-major input
// is read once rather than once per column.
constexpr arma::uword kGather = 8;

} // namespace

RowMajor center_points(const RowMajorView& values) {
    const arma::uword n = values.n_rows(), d = values.n_cols();
    if (n == 0) {
        // No row of means exists to subtract; report it as Armadillo's
        // each_row size check does.
        const std::string cols = std::to_string(d);
        throw std::logic_error("each_row(): incompatible size; expected 1x" + cols + ", got 0x" +
                               cols);
    }
    RowMajor out(n, d);
    if (d == 0) return out;
    // Result, means, one accumulator row and one gathered column.
    // Result; means, and the three accumulator rows of column_means; one
    // gathered column.
    require_memory(
        add_bytes(bytes_of<double>(values.n_elem()), bytes_of<double>(4 * d), bytes_of<double>(n)));
    workspace<double> means(d), scratch;
    column_means(values, means.data(), scratch);
    for (arma::uword i = 0; i < n; ++i) {
        const double* x = values.row(i);
        double* o = out.row(i);
        for (arma::uword j = 0; j < d; ++j) o[j] = x[j] - means[j];
    }
    return out;
}

arma::mat mean_ci(const RowMajorView& points, double conf_level) {
    const arma::uword n = points.n_rows(), d = points.n_cols();
    arma::mat out(d, 3);
    out.fill(kNaN);
    if (n == 0 || d == 0) return out;
    // Result (3 per column); means, sds, the accumulator rows of
    // column_means (3) and column_sds (1); one gathered column.
    require_memory(
        add_bytes(bytes_of<double>(3 * d), bytes_of<double>(6 * d), bytes_of<double>(n)));
    // Degrees of freedom n - 1 as a double (exact for any realistic n).
    const double q = t_quantile(1.0 - (1.0 - conf_level) * 0.5, double(n) - 1.0);
    const double sqrt_n = std::sqrt(double(n));
    workspace<double> means(d), sds(d), scratch;
    column_means(points, means.data(), scratch);
    if (n >= 2) column_sds(points, means.data(), sds.data(), scratch);
    for (arma::uword j = 0; j < d; ++j) {
        const double m = means[j];
        out(j, 0) = m;
        if (n == 1) {
            out(j, 1) = -kInf;
            out(j, 2) = kInf;
            continue;
        }
        const double h = (sds[j] / sqrt_n) * q;
        out(j, 1) = nan_first(m, m - h);
        out(j, 2) = nan_first(m, m + h);
    }
    return out;
}

double interquartile_range(const arma::vec& column) {
    if (column.n_elem == 0) return kNaN;
    require_memory(bytes_of<double>(column.n_elem));
    workspace<double> scratch(column.n_elem);
    return iqr_of(column.memptr(), column.n_elem, scratch.data());
}

arma::mat outlier_ci(const RowMajorView& points, double iqr_factor) {
    const arma::uword n = points.n_rows(), d = points.n_cols();
    arma::mat out(d, 2, arma::fill::zeros);
    if (n == 0) {
        out.fill(kNaN);
        return out;
    }
    if (d == 0) return out;
    // Tall inputs gather fewer columns at a time, so that the buffers stay
    // within about 1 MiB (and never below one column).
    const arma::uword group = std::max<arma::uword>(
        1, std::min<arma::uword>(kGather, (std::size_t(1) << 20) / bytes_of<double>(n)));
    require_memory(add_bytes(bytes_of<double>(2 * d), bytes_of<double>(group * n)));
    workspace<double> columns(group * n);
    for (arma::uword j0 = 0; j0 < d; j0 += group) {
        const arma::uword g = std::min(group, d - j0);
        for (arma::uword i = 0; i < n; ++i) {
            const double* x = points.row(i) + j0;
            for (arma::uword q = 0; q < g; ++q) columns[q * n + i] = x[q];
        }
        for (arma::uword q = 0; q < g; ++q) {
            // The gathered column is its own scratch: it is not needed again.
            double* col = columns.data() + q * n;
            const double b = iqr_of(col, n, col) * iqr_factor;
            out(j0 + q, 0) = -b;
            out(j0 + q, 1) = b;
        }
    }
    return out;
}

GroupStats group_stats(const RowMajorView& g1, const RowMajorView& g2) {
    const arma::uword n1 = g1.n_rows(), n2 = g2.n_rows(), d = g1.n_cols();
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
    // The result (13 values per column), and each group's column gathered
    // once in row order and once more to be sorted.
    require_memory(add_bytes(bytes_of<double>(13 * d), bytes_of<double>(2 * std::size_t(n1)),
                             bytes_of<double>(2 * std::size_t(n2))));
    workspace<double> cx, cy, xs(n1), ys(n2);
    work_meter meter;
    for (arma::uword j = 0; j < d; ++j) {
        meter.add(8 * (n1 + n2)); // two sorts, a rank merge and four passes
        if (j >= g2.n_cols()) throw std::out_of_range("Mat::col(): index out of bounds");
        gather_column(g1, j, cx);
        gather_column(g2, j, cy);
        const double* x = cx.data();
        const double* y = cy.data();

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
