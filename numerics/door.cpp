#include "numerics/door.hpp"

#include "numerics/cancel.hpp"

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
std::vector<double> window_lengths(arma::uword n_rows, arma::uword k, const std::vector<int>& ids) {
    const bool segmented = segments_used(ids, n_rows);
    std::vector<double> len(n_rows);
    arma::uword run = 0;
    for (arma::uword i = 0; i < n_rows; ++i) {
        run = (i > 0 && !(segmented && ids[i] != ids[i - 1])) ? run + 1 : 1;
        len[i] = double(std::min(run, k));
    }
    return len;
}

// Pooled value of row i from its definition: window rows oldest first,
// NaN entries skipped.
template <bool Linear, bool Mean> double pool_row(const double* x, double m, arma::uword i) {
    const arma::uword start = i + 1 - arma::uword(m);
    double sum = 0.0, weight = 0.0;
    for (arma::uword j = start; j <= i; ++j) {
        const double w = Linear ? double(j - start + 1) : 1.0;
        if (x[j] == x[j]) {
            sum += w * x[j];
            weight += w;
        }
    }
    if (!Mean) return sum;
    return weight > 0.0 ? sum / weight : std::numeric_limits<double>::quiet_NaN();
}

// Two doubles processed as one (GCC/Clang vector extension; SSE2 on x86-64).
typedef double v2d __attribute__((vector_size(16)));
typedef long long v2i __attribute__((vector_size(16))); // comparison masks

v2d load2(const double* p) {
    v2d v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Four doubles processed as one: held in two SSE2 registers in the baseline
// build and in one AVX register in the AVX2 build (pool_block_avx2).
typedef double v4d __attribute__((vector_size(32)));

// Pools kBlock consecutive rows i0.. of column x, all with full offsets
// available (i0 >= K - 1), keeping their sums in registers.
//
// Offsets d run from the longest window down to 0 (row i - d, oldest
// first); an offset outside a row's window, or a NaN entry, adds +0.0
// instead of being skipped. That gives the same bits as pool_row: the sum
// starts at +0.0 and a round-to-nearest sum is never -0.0 unless both terms
// are, so adding +0.0 changes nothing. The weight of offset d in a window
// of m rows is m - d (linear) or 1.
constexpr arma::uword kBlock = 8;

template <bool Linear, bool Mean>
void pool_rows(const double* x, const double* len, arma::uword i0, double* out) {
    constexpr arma::uword kV = kBlock / 4;
    const v4d zero = {0.0, 0.0, 0.0, 0.0}, one = {1.0, 1.0, 1.0, 1.0};
    v4d sum[kV], weight[kV], m[kV];
    double longest = 0.0;
    for (arma::uword b = 0; b < kV; ++b) {
        sum[b] = weight[b] = zero;
        std::memcpy(&m[b], len + i0 + 4 * b, sizeof m[b]);
        for (arma::uword e = 0; e < 4; ++e) longest = std::max(longest, m[b][e]);
    }
    for (arma::uword d = arma::uword(longest); d-- > 0;) {
        const double dv = double(d);
        const v4d dd = {dv, dv, dv, dv};
        const double* xd = x + (i0 - d);
        for (arma::uword b = 0; b < kV; ++b) {
            v4d v;
            std::memcpy(&v, xd + 4 * b, sizeof v);
            const auto in = (dd < m[b]) & (v == v);
            const v4d w = Linear ? m[b] - dd : one;
            sum[b] += in ? w * v : zero;
            if (Mean) weight[b] += in ? w : zero;
        }
    }
    for (arma::uword b = 0; b < kV; ++b) {
        for (arma::uword e = 0; e < 4; ++e) {
            out[i0 + 4 * b + e] = !Mean                ? sum[b][e]
                                  : weight[b][e] > 0.0 ? sum[b][e] / weight[b][e]
                                                       : std::numeric_limits<double>::quiet_NaN();
        }
    }
}

// Pools one column: each window summed afresh (no sums carried between rows,
// so a NaN or infinity affects only the windows that hold it).
template <bool Linear, bool Mean>
void pool_column(const double* x, const double* len, arma::uword n_rows, arma::uword K,
                 double* out) {
    const arma::uword head = std::min(n_rows, K - 1);
    arma::uword i = 0;
    for (; i < head; ++i) out[i] = pool_row<Linear, Mean>(x, len[i], i);
    for (; i + kBlock <= n_rows; i += kBlock) pool_rows<Linear, Mean>(x, len, i, out);
    for (; i < n_rows; ++i) out[i] = pool_row<Linear, Mean>(x, len[i], i);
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

// Running window sums for columns that passed exact_integer_column, kGroup
// columns at a time so that their update chains overlap. With m(i) the
// window length, row i either starts a window (m = 1), extends the previous
// one (m grows by 1) or slides it by one row (m stays at K); for the linear
// weights sliding lowers every weight by 1, i.e. subtracts the plain sum:
//   WS(i) = WS(i-1) - P(i-1) + m * x(i).
// Values are NaN -> 0 and -0 -> +0, so sums are never -0 (as in pool_column).
constexpr arma::uword kGroup = 8;

template <bool Linear, bool Mean>
void running_pool(const double* const* x, double* const* out, arma::uword g, const double* len,
                  arma::uword n_rows) {
    // Plain value sum, count, and their linearly weighted versions.
    double p[kGroup] = {}, c[kGroup] = {}, wp[kGroup] = {}, wc[kGroup] = {};
    const auto emit = [&](arma::uword q, arma::uword i) {
        const double s = Linear ? wp[q] : p[q];
        const double w = Linear ? wc[q] : c[q];
        out[q][i] = Mean ? (w > 0.0 ? s / w : std::numeric_limits<double>::quiet_NaN()) : s;
    };
    // NaN -> 0 (and -0 -> +0), and the matching count.
    const auto value = [](double v) { return v == v ? v + 0.0 : 0.0; };
    const auto count = [](double v) { return v == v ? 1.0 : 0.0; };
    for (arma::uword i = 0; i < n_rows; ++i) {
        const double m = len[i];
        if (m == 1.0) { // a new window
            for (arma::uword q = 0; q < g; ++q) {
                p[q] = wp[q] = value(x[q][i]);
                c[q] = wc[q] = count(x[q][i]);
                emit(q, i);
            }
        } else if (m > len[i - 1]) { // the window grows by row i
            for (arma::uword q = 0; q < g; ++q) {
                const double xv = value(x[q][i]), cv = count(x[q][i]);
                p[q] += xv;
                c[q] += cv;
                if (Linear) {
                    wp[q] += m * xv;
                    wc[q] += m * cv;
                }
                emit(q, i);
            }
        } else { // the window slides: row i in, row i - m out
            const arma::uword old = i - arma::uword(m);
            for (arma::uword q = 0; q < g; ++q) {
                const double xv = value(x[q][i]), cv = count(x[q][i]);
                if (Linear) {
                    wp[q] = wp[q] - p[q] + m * xv;
                    wc[q] = wc[q] - c[q] + m * cv;
                }
                p[q] = p[q] - value(x[q][old]) + xv;
                c[q] = c[q] - count(x[q][old]) + cv;
                emit(q, i);
            }
        }
    }
}

// Below this window length summing each window afresh costs about as much
// as checking a column for the running sums.
constexpr arma::uword kMinRunningWindow = 4;

template <bool Linear, bool Mean>
void pool_block(const arma::mat& block, const std::vector<double>& len, arma::uword K,
                arma::mat& out) {
    const double* xs[kGroup];
    double* os[kGroup];
    arma::uword g = 0;
    work_meter meter;
    for (arma::uword c = 0; c < block.n_cols; ++c) {
        meter.add(block.n_rows * K); // at most K entries per row
        if (K >= kMinRunningWindow && exact_integer_column(block.colptr(c), block.n_rows, K)) {
            xs[g] = block.colptr(c);
            os[g] = out.colptr(c);
            if (++g == kGroup) {
                running_pool<Linear, Mean>(xs, os, g, len.data(), block.n_rows);
                g = 0;
            }
        } else {
            pool_column<Linear, Mean>(block.colptr(c), len.data(), block.n_rows, K, out.colptr(c));
        }
    }
    if (g > 0) running_pool<Linear, Mean>(xs, os, g, len.data(), block.n_rows);
}

void pool_block_any(int mode, const arma::mat& block, const std::vector<double>& len, arma::uword K,
                    arma::mat& out) {
    switch (mode) {
    case 0:
        return pool_block<false, false>(block, len, K, out);
    case 1:
        return pool_block<false, true>(block, len, K, out);
    case 2:
        return pool_block<true, false>(block, len, K, out);
    default:
        return pool_block<true, true>(block, len, K, out);
    }
}

// The same code compiled for AVX2 (everything it calls is inlined into it),
// used when the processor has it. AVX2 alone brings no fused multiply-add,
// so every product and sum is rounded exactly as in the baseline build.
#if defined(__GNUC__) && defined(__x86_64__)
#define VEXA_DOOR_AVX2 1
__attribute__((target("avx2"), flatten)) void pool_block_avx2(int mode, const arma::mat& block,
                                                              const std::vector<double>& len,
                                                              arma::uword K, arma::mat& out) {
    pool_block_any(mode, block, len, K, out);
}
#endif

} // namespace

arma::mat lookback_block(const arma::mat& block, int lookback_size, bool aggregate_mean,
                         bool weighting_linear, const std::vector<int>& segment_ids) {
    const arma::uword n_rows = block.n_rows, n_cols = block.n_cols;
    if (n_rows == 0 || n_cols == 0) return arma::mat(n_rows, n_cols, arma::fill::zeros);
    // Every entry is written below.
    arma::mat out(n_rows, n_cols, arma::fill::none);

    const arma::uword k = lookback_size > 1 ? arma::uword(lookback_size) : 1;
    // No window is longer than the block.
    const arma::uword K = std::min(k, n_rows);
    const std::vector<double> len = window_lengths(n_rows, K, segment_ids);
    const int mode = 2 * int(weighting_linear) + int(aggregate_mean);
#if VEXA_DOOR_AVX2
    if (__builtin_cpu_supports("avx2")) {
        pool_block_avx2(mode, block, len, K, out);
        return out;
    }
#endif
    pool_block_any(mode, block, len, K, out);
    return out;
}

// Each output entry depends on the previous output of its column only, so
// columns are independent recurrences. They are advanced in groups of
// kGroup, row by row, so that the out-of-order core overlaps the
// multiply-add chains of different columns instead of waiting on one.
arma::mat ema_block(const arma::mat& block, double alpha, const std::vector<int>& segment_ids) {
    const arma::uword n_rows = block.n_rows, n_cols = block.n_cols;
    if (n_rows == 0 || n_cols == 0) return arma::mat(n_rows, n_cols, arma::fill::zeros);

    double a;
    if (alpha > kAlphaMin && alpha < 1.0)
        a = alpha;
    else if (alpha <= kAlphaMin)
        a = kAlphaMin;
    else
        a = 1.0; // 1 or more, or NaN
    const double b = 1.0 - a;

    const bool segmented = segments_used(segment_ids, n_rows);
    std::vector<unsigned char> restart(n_rows, 0);
    restart[0] = 1;
    for (arma::uword i = 1; i < n_rows; ++i) {
        restart[i] = segmented && segment_ids[i] != segment_ids[i - 1];
    }

    arma::mat out(n_rows, n_cols, arma::fill::none);
    work_meter meter;
    for (arma::uword c0 = 0; c0 < n_cols; c0 += kGroup) {
        const arma::uword g = std::min(kGroup, n_cols - c0);
        meter.add(n_rows * g);
        const double* x[kGroup];
        double* o[kGroup];
        for (arma::uword q = 0; q < g; ++q) {
            x[q] = block.colptr(c0 + q);
            o[q] = out.colptr(c0 + q);
        }
        for (arma::uword i = 0; i < n_rows; ++i) {
            if (restart[i]) {
                for (arma::uword q = 0; q < g; ++q) o[q][i] = x[q][i];
                continue;
            }
            for (arma::uword q = 0; q < g; ++q) {
                const double prev = o[q][i - 1];
                double v = x[q][i];
                if (v != v) v = prev;
                o[q][i] = a * v + b * prev;
            }
        }
    }
    return out;
}

} // namespace vexa
