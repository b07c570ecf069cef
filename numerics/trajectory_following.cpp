#include "numerics/trajectory_following.hpp"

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
// LeVeque ("Algorithms for computing the sample variance: analysis and
// recommendations", The American Statistician 37 (1983) 242-247):
//   mean  += delta * b / N'
//   S     += S_block + delta_x * delta_y * N * b / N'
// which keeps the accuracy of a two-pass computation over the whole list
// while memory stays linear in n. Infinite or NaN distances make the block
// sums NaN and the result NaN.
double dist_dist_correlation(const arma::mat& X, const arma::mat& Y) {
    const arma::uword n = X.n_rows;
    if (Y.n_rows != n || n < 3) return 0.0;
    // Without columns every distance is 0: a centred sum of squares of 0,
    // hence 0.0, known without the O(n^2) pass.
    if (X.n_cols == 0 || Y.n_cols == 0) return 0.0;

    require_memory(bytes_of<double>(2 * std::size_t(n)));
    workspace<double> dx(n), dy(n);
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
