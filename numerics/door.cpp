#include "numerics/door.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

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

// Two doubles processed as one (GCC/Clang vector extension; SSE2 on x86-64).
typedef double v2d __attribute__((vector_size(16)));
typedef long long v2i __attribute__((vector_size(16))); // comparison masks

v2d load2(const double* p) {
    v2d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Whether the window sums of column x can be carried from row to row
// without changing a bit: every finite value is an integer and no sum, nor
// any intermediate of the running update in running_pool, can exceed 2^53
// (with K-row windows and weights up to K every magnitude stays below
// (K + 2)^2 * max|x|). Then every partial sum is an exact integer, so sums
// in any order, and hence a running window, equal the oldest-first sums of
// pool_column exactly. Infinities never qualify. NaN entries count as 0.
bool exact_integer_column(const double* x, arma::uword n_rows, arma::uword K) {
    constexpr double k2p52 = 4503599627370496.0;
    constexpr arma::uword kStep = 32; // rows checked between early exits
    const double bound = k2p52 / ((double(K) + 2.0) * (double(K) + 2.0));
    // For 0 <= a <= 2^52, adding and removing 2^52 rounds a to an integer.
    const auto is_bad = [&](double v) {
        const double a = v == v ? std::fabs(v) : 0.0;
        return !(a <= bound) || (a + k2p52) - k2p52 != a;
    };
    const v2d big = {k2p52, k2p52}, lim = {bound, bound}, zero = {0.0, 0.0};
    arma::uword i = 0;
    for (; i + 2 <= n_rows;) {
        const arma::uword i1 = std::min(n_rows, i + kStep) & ~arma::uword(1);
        v2i bad = {0, 0};
        for (; i < i1; i += 2) {
            const v2d v = load2(x + i);
            const v2d a = v == v ? (v < zero ? -v : v) : zero;
            bad |= ~(a <= lim) | ((a + big) - big != a);
        }
        if (bad[0] | bad[1]) return false;
    }
    return i == n_rows || !is_bad(x[i]);
}

// Rows are row-major, so every output row is one pass over the rows of its
// window, each contiguous, with all N columns advancing together.

// Pools every row from its definition: S[c] = sum over the window rows j,
// oldest first, of w(j) x(j, c) and W[c] = sum of w(j), NaN entries
// skipped. A NaN entry adds +0.0 instead of being skipped; that gives the
// same bits, since the sum starts at +0.0 and a round-to-nearest sum is
// never -0.0 unless both terms are, so adding +0.0 changes nothing.
template <bool Linear, bool Mean>
void fresh_pool(const RowMajorView& block, const double* len, double* weight, RowMajor& out) {
    const arma::uword n_rows = block.n_rows(), n = block.n_cols();
    for (arma::uword i = 0; i < n_rows; ++i) {
        const arma::uword start = i + 1 - arma::uword(len[i]);
        double* o = out.row(i);
        for (arma::uword c = 0; c < n; ++c) o[c] = 0.0;
        if (Mean)
            for (arma::uword c = 0; c < n; ++c) weight[c] = 0.0;
        for (arma::uword j = start; j <= i; ++j) {
            const double w = Linear ? double(j - start + 1) : 1.0;
            const double* x = block.row(j);
            for (arma::uword c = 0; c < n; ++c) {
                const double v = x[c];
                o[c] += v == v ? w * v : 0.0;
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

// Running window sums, used when the whole block passed
// exact_integer_column. With m(i) the window length, row i either starts a
// window (m = 1), extends the previous one (m grows by 1) or slides it by one
// row (m stays at K); for the linear weights sliding lowers every weight by
// 1, i.e. subtracts the plain sum:
//   WS(i) = WS(i-1) - P(i-1) + m * x(i).
// Values are NaN -> 0 and -0 -> +0, so sums are never -0 (as in fresh_pool).
// `state` holds 4 N doubles: plain sums, counts and their weighted versions.
template <bool Linear, bool Mean>
void running_pool(const RowMajorView& block, const double* len, double* state, RowMajor& out) {
    const arma::uword n_rows = block.n_rows(), n = block.n_cols();
    double* p = state;
    double* cnt = state + n;
    double* wp = state + 2 * n;
    double* wc = state + 3 * n;
    // NaN -> 0 (and -0 -> +0), and the matching count.
    const auto value = [](double v) { return v == v ? v + 0.0 : 0.0; };
    const auto count = [](double v) { return v == v ? 1.0 : 0.0; };
    for (arma::uword i = 0; i < n_rows; ++i) {
        const double m = len[i];
        const double* x = block.row(i);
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
                    wp[c] += m * xv;
                    wc[c] += m * cv;
                }
            }
        } else { // the window slides: row i in, row i - m out
            const double* old = block.row(i - arma::uword(m));
            for (arma::uword c = 0; c < n; ++c) {
                const double xv = value(x[c]), cv = count(x[c]);
                if (Linear) {
                    wp[c] = wp[c] - p[c] + m * xv;
                    wc[c] = wc[c] - cnt[c] + m * cv;
                }
                p[c] = p[c] - value(old[c]) + xv;
                cnt[c] = cnt[c] - count(old[c]) + cv;
            }
        }
        const double* s = Linear ? wp : p;
        const double* w = Linear ? wc : cnt;
        double* o = out.row(i);
        for (arma::uword c = 0; c < n; ++c)
            o[c] =
                Mean ? (w[c] > 0.0 ? s[c] / w[c] : std::numeric_limits<double>::quiet_NaN()) : s[c];
    }
}

// Below this window length summing each window afresh costs about as much
// as checking the block for the running sums.
constexpr arma::uword kMinRunningWindow = 4;

template <bool Linear, bool Mean>
void pool_block(const RowMajorView& block, const double* len, bool running, double* state,
                RowMajor& out) {
    if (running)
        running_pool<Linear, Mean>(block, len, state, out);
    else
        fresh_pool<Linear, Mean>(block, len, state, out);
}

void pool_block_any(int mode, const RowMajorView& block, const double* len, bool running,
                    double* state, RowMajor& out) {
    switch (mode) {
    case 0:
        return pool_block<false, false>(block, len, running, state, out);
    case 1:
        return pool_block<false, true>(block, len, running, state, out);
    case 2:
        return pool_block<true, false>(block, len, running, state, out);
    default:
        return pool_block<true, true>(block, len, running, state, out);
    }
}

// EMA rows: each output entry depends on the previous output of its column
// only, so a row is one pass over contiguous memory, all columns together.
void ema_rows(const RowMajorView& block, double a, double b, const std::vector<int>& ids,
              bool segmented, RowMajor& out) {
    const arma::uword n_rows = block.n_rows(), n = block.n_cols();
    std::memcpy(static_cast<void*>(out.row(0)), block.row(0), n * sizeof(double));
    for (arma::uword i = 1; i < n_rows; ++i) {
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
__attribute__((target("avx2"), flatten)) void pool_block_avx2(int mode, const RowMajorView& block,
                                                              const double* len, bool running,
                                                              double* state, RowMajor& out) {
    pool_block_any(mode, block, len, running, state, out);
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
    // The running sums are exact, hence equal to the fresh ones, only when
    // every column qualifies; the check reads the block as one flat array.
    const bool running =
        K >= kMinRunningWindow && exact_integer_column(block.t().memptr(), block.n_elem(), K);
    const int mode = 2 * int(weighting_linear) + int(aggregate_mean);
#if VEXA_DOOR_AVX2
    if (__builtin_cpu_supports("avx2")) {
        pool_block_avx2(mode, block, len.data(), running, state.data(), out);
        return out;
    }
#endif
    pool_block_any(mode, block, len.data(), running, state.data(), out);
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
