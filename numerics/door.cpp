#include "numerics/door.hpp"

#include "numerics/cancel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

// The row loops below choose between values with NaN tests (v == v). Under
// GCC's default trapping-math model such a choice stays a branch, which
// keeps the loops scalar; without it they become vector selects. No value
// changes: every operation still rounds as written, and no program state
// reads the floating-point exception flags.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("no-trapping-math")
#endif

namespace vexa {
namespace {

// Smallest EMA factor: a factor of 0 would freeze every segment at its first
// row, so values at or below this act as this.
constexpr double kAlphaMin = 1e-6;

bool segments_used(const std::vector<int>& ids, arma::uword n_rows) {
    return !ids.empty() && ids.size() >= n_rows;
}

// Window length m(i) = i - start(i) + 1 of every row, as a double: the run of
// rows with row i's segment id that ends at row i, cut to k rows.
workspace<double> window_lengths(arma::uword n_rows, arma::uword k, const std::vector<int>& ids) {
    const bool segmented = segments_used(ids, n_rows);
    workspace<double> len(n_rows);
    arma::uword run = 0;
    for (arma::uword i = 0; i < n_rows; ++i) {
        run = (i > 0 && !(segmented && ids[i] != ids[i - 1])) ? run + 1 : 1;
        len[i] = double(std::min(run, k));
    }
    return len;
}

// Whether the window sums of a block can be carried from row to row
// without changing a bit: every finite value is an integer and no sum, nor
// any intermediate of the running update in running_pool, can exceed 2^53
// (with K-row windows and weights up to K every magnitude stays below
// (K + 2)^2 * max|x|). Then every partial sum is an exact integer, so sums
// in any order, and hence a running window, equal the oldest-first sums of
// fresh_pool exactly. Infinities never qualify. NaN entries count as 0.
// `exact_row` checks one row against `bound` = 2^52 / (K + 2)^2.
constexpr double k2p52 = 4503599627370496.0;

double exact_bound(arma::uword K) {
    return k2p52 / ((double(K) + 2.0) * (double(K) + 2.0));
}

// Four doubles processed as one (GCC/Clang vector extension): two SSE2
// registers in the baseline build, one AVX register in the AVX2 build.
typedef double v4d __attribute__((vector_size(32)));
typedef long long v4i __attribute__((vector_size(32))); // comparison masks

bool exact_value(double v, double bound) {
    const double a = v == v ? std::fabs(v) : 0.0;
    // For 0 <= a <= 2^52, adding and removing 2^52 rounds a to an integer.
    return a <= bound && (a + k2p52) - k2p52 == a;
}

bool exact_row(const double* x, arma::uword n, double bound) {
    const v4d big = {k2p52, k2p52, k2p52, k2p52}, lim = {bound, bound, bound, bound};
    const v4d zero = {0.0, 0.0, 0.0, 0.0};
    v4i bad = {0, 0, 0, 0};
    arma::uword c = 0;
    for (; c + 4 <= n; c += 4) {
        v4d v;
        std::memcpy(&v, x + c, sizeof v);
        const v4d a = v == v ? (v < zero ? -v : v) : zero;
        bad |= ~(a <= lim) | ((a + big) - big != a);
    }
    if (bad[0] | bad[1] | bad[2] | bad[3]) return false;
    for (; c < n; ++c) {
        if (!exact_value(x[c], bound)) return false;
    }
    return true;
}

// Rows are row-major, so every output row is one pass over the rows of its
// window, each contiguous, with all N columns advancing together.

// The pooling rule, in one place. Row i's window holds the m = len[i] rows
// i - m + 1 .. i; the row d steps before row i (d = 0 .. m - 1) weighs m - d
// with linear weighting (1 for the oldest row, m for row i), else 1. NaN
// entries add neither value nor weight. Both paths below use these two
// functions and the same additions from a sum of +0.0.
template <bool Linear> double window_weight(double m, double d) {
    return Linear ? m - d : 1.0;
}

// The pooled value from a window's sums: the weighted sum, or the weighted
// mean (NaN for a window without a value). The quotient is formed first so
// that the choice compiles to a select.
template <bool Mean> double pool_value(double sum, double weight) {
    const double q = sum / weight;
    return Mean ? (weight > 0.0 ? q : std::numeric_limits<double>::quiet_NaN()) : sum;
}

// Pools every row from `first` on from its definition: S[c] = sum over the window rows j,
// oldest first, of w(j) x(j, c) and W[c] = sum of w(j), NaN entries
// skipped. A NaN entry adds +0.0 instead of being skipped; that gives the
// same bits, since the sum starts at +0.0 and a round-to-nearest sum is
// never -0.0 unless both terms are, so adding +0.0 changes nothing.
template <bool Linear, bool Mean>
void fresh_pool(const RowMajorView& block, const double* len, arma::uword first,
                double* __restrict weight, RowMajor& out) {
    const arma::uword n_rows = block.n_rows(), n = block.n_cols();
    work_meter meter;
    for (arma::uword i = first; i < n_rows; ++i) {
        const arma::uword start = i + 1 - arma::uword(len[i]);
        meter.add(n * (i + 1 - start)); // the window's entries
        double* __restrict o = out.row(i);
        for (arma::uword c = 0; c < n; ++c) o[c] = 0.0;
        if (Mean)
            for (arma::uword c = 0; c < n; ++c) weight[c] = 0.0;
        for (arma::uword j = start; j <= i; ++j) {
            const double w = window_weight<Linear>(len[i], double(i - j));
            const double* __restrict x = block.row(j);
            for (arma::uword c = 0; c < n; ++c) {
                const double v = x[c], wv = w * v; // formed first: a select, not a branch
                o[c] += v == v ? wv : 0.0;
                if (Mean) weight[c] += v == v ? w : 0.0;
            }
        }
        if (Mean) {
            for (arma::uword c = 0; c < n; ++c)
                o[c] =
                    weight[c] > 0.0 ? o[c] / weight[c] : std::numeric_limits<double>::quiet_NaN();
        }
    }
}

// Running window sums over the rows that pass exact_row, from row 0 on;
// returns the first row that does not pass (n_rows when all do). Every
// window up to there holds checked rows only. With m(i) the window length, row i either starts a
// window (m = 1), extends the previous one (m grows by 1) or slides it by one
// row (m stays at K); for the linear weights sliding lowers every weight by
// 1, i.e. subtracts the plain sum:
//   WS(i) = WS(i-1) - P(i-1) + m * x(i).
// Values are NaN -> 0 and -0 -> +0, so sums are never -0 (as in fresh_pool).
// `state` holds 4 N doubles: plain sums, counts and their weighted versions.
template <bool Linear, bool Mean>
arma::uword running_pool(const RowMajorView& block, const double* len, double bound, double* state,
                         RowMajor& out) {
    const arma::uword n_rows = block.n_rows(), n = block.n_cols();
    // Disjoint arrays (restrict lets the column loops vectorise).
    double* __restrict p = state;
    double* __restrict cnt = state + n;
    double* __restrict wp = state + 2 * n;
    double* __restrict wc = state + 3 * n;
    // NaN -> 0 (and -0 -> +0), and the matching count. The sum is formed
    // before the choice so that the loops compile to selects, not branches.
    const auto value = [](double v) {
        const double z = v + 0.0;
        return v == v ? z : 0.0;
    };
    const auto count = [](double v) { return v == v ? 1.0 : 0.0; };
    work_meter meter;
    for (arma::uword i = 0; i < n_rows; ++i) {
        meter.add(n);
        const double m = len[i];
        const double* __restrict x = block.row(i);
        if (!exact_row(x, n, bound)) return i;
        if (m == 1.0) { // a new window
            for (arma::uword c = 0; c < n; ++c) {
                p[c] = wp[c] = value(x[c]);
                cnt[c] = wc[c] = count(x[c]);
            }
        } else if (m > len[i - 1]) { // the window grows by row i
            for (arma::uword c = 0; c < n; ++c) {
                const double xv = value(x[c]), cv = count(x[c]);
                p[c] += xv;
                cnt[c] += cv;
                if (Linear) {
                    wp[c] += window_weight<Linear>(m, 0.0) * xv;
                    wc[c] += window_weight<Linear>(m, 0.0) * cv;
                }
            }
        } else { // the window slides: row i in, row i - m out
            const double* __restrict old = block.row(i - arma::uword(m));
            for (arma::uword c = 0; c < n; ++c) {
                const double xv = value(x[c]), cv = count(x[c]);
                if (Linear) {
                    wp[c] = wp[c] - p[c] + window_weight<Linear>(m, 0.0) * xv;
                    wc[c] = wc[c] - cnt[c] + window_weight<Linear>(m, 0.0) * cv;
                }
                p[c] = p[c] - value(old[c]) + xv;
                cnt[c] = cnt[c] - count(old[c]) + cv;
            }
        }
        const double* __restrict s = Linear ? wp : p;
        const double* __restrict w = Linear ? wc : cnt;
        double* __restrict o = out.row(i);
        for (arma::uword c = 0; c < n; ++c) o[c] = pool_value<Mean>(s[c], w[c]);
    }
    return n_rows;
}

// Below this window length summing each window afresh costs about as much
// as checking the block for the running sums.
constexpr arma::uword kMinRunningWindow = 4;

// Running sums while the rows allow them, then fresh sums for the rest.
template <bool Linear, bool Mean>
void pool_block(const RowMajorView& block, const double* len, arma::uword K, double* state,
                RowMajor& out) {
    const arma::uword first =
        K >= kMinRunningWindow ? running_pool<Linear, Mean>(block, len, exact_bound(K), state, out)
                               : 0;
    fresh_pool<Linear, Mean>(block, len, first, state, out);
}

// pool_block for the weighting and aggregation asked for.
void pool_block_for(bool weighting_linear, bool aggregate_mean, const RowMajorView& block,
                    const double* len, arma::uword K, double* state, RowMajor& out) {
    if (weighting_linear) {
        if (aggregate_mean) return pool_block<true, true>(block, len, K, state, out);
        return pool_block<true, false>(block, len, K, state, out);
    }
    if (aggregate_mean) return pool_block<false, true>(block, len, K, state, out);
    return pool_block<false, false>(block, len, K, state, out);
}

// EMA rows: each output entry depends on the previous output of its column
// only, so a row is one pass over contiguous memory, all columns together.
void ema_rows(const RowMajorView& block, double a, double b, const std::vector<int>& ids,
              bool segmented, RowMajor& out) {
    const arma::uword n_rows = block.n_rows(), n = block.n_cols();
    std::memcpy(static_cast<void*>(out.row(0)), block.row(0), n * sizeof(double));
    work_meter meter;
    for (arma::uword i = 1; i < n_rows; ++i) {
        meter.add(n);
        const double* x = block.row(i);
        double* o = out.row(i);
        if (segmented && ids[i] != ids[i - 1]) { // the average restarts
            std::memcpy(static_cast<void*>(o), x, n * sizeof(double));
            continue;
        }
        const double* prev = out.row(i - 1);
        for (arma::uword c = 0; c < n; ++c) {
            const double v = x[c] == x[c] ? x[c] : prev[c];
            o[c] = a * v + b * prev[c];
        }
    }
}

// The same code compiled for AVX2 (everything it calls is inlined into it),
// used when the processor has it. AVX2 alone brings no fused multiply-add,
// so every product and sum is rounded exactly as in the baseline build.
#if defined(__GNUC__) && defined(__x86_64__)
#define VEXA_DOOR_AVX2 1
__attribute__((target("avx2"), flatten)) void
pool_block_for_avx2(bool weighting_linear, bool aggregate_mean, const RowMajorView& block,
                    const double* len, arma::uword K, double* state, RowMajor& out) {
    pool_block_for(weighting_linear, aggregate_mean, block, len, K, state, out);
}
__attribute__((target("avx2"), flatten)) void ema_rows_avx2(const RowMajorView& block, double a,
                                                            double b, const std::vector<int>& ids,
                                                            bool segmented, RowMajor& out) {
    ema_rows(block, a, b, ids, segmented, out);
}
#endif

} // namespace

RowMajor lookback_block(const RowMajorView& block, int lookback_size, bool aggregate_mean,
                        bool weighting_linear, const std::vector<int>& segment_ids) {
    const arma::uword n_rows = block.n_rows(), n_cols = block.n_cols();
    RowMajor out(n_rows, n_cols);
    if (n_rows == 0 || n_cols == 0) return out;

    const arma::uword k = lookback_size > 1 ? arma::uword(lookback_size) : 1;
    // No window is longer than the block.
    const arma::uword K = std::min(k, n_rows);
    // Result, window lengths, running state (4 doubles per column).
    require_memory(add_bytes(bytes_of<double>(block.n_elem()), bytes_of<double>(n_rows),
                             bytes_of<double>(4 * std::size_t(n_cols))));
    const workspace<double> len = window_lengths(n_rows, K, segment_ids);
    workspace<double> state(4 * n_cols);
#if VEXA_DOOR_AVX2
    if (__builtin_cpu_supports("avx2")) {
        pool_block_for_avx2(weighting_linear, aggregate_mean, block, len.data(), K, state.data(),
                            out);
        return out;
    }
#endif
    pool_block_for(weighting_linear, aggregate_mean, block, len.data(), K, state.data(), out);
    return out;
}

RowMajor ema_block(const RowMajorView& block, double alpha, const std::vector<int>& segment_ids) {
    const arma::uword n_rows = block.n_rows(), n_cols = block.n_cols();
    RowMajor out(n_rows, n_cols);
    if (n_rows == 0 || n_cols == 0) return out;
    require_memory(bytes_of<double>(block.n_elem()));

    double a;
    if (alpha > kAlphaMin && alpha < 1.0)
        a = alpha;
    else if (alpha <= kAlphaMin)
        a = kAlphaMin;
    else
        a = 1.0; // 1 or more, or NaN
    const double b = 1.0 - a;
    const bool segmented = segments_used(segment_ids, n_rows);
#if VEXA_DOOR_AVX2
    if (__builtin_cpu_supports("avx2")) {
        ema_rows_avx2(block, a, b, segment_ids, segmented, out);
        return out;
    }
#endif
    ema_rows(block, a, b, segment_ids, segmented, out);
    return out;
}

} // namespace vexa
