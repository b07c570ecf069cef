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

// The pooling rule, in one place. Row i's window holds the m = len[i] rows
// i - m + 1 .. i; the row d steps before row i (d = 0 .. m - 1) weighs m - d
// with linear weighting (1 for the oldest row, m for row i), else 1. NaN
// entries add neither value nor weight. Every path below uses these two
// functions and the same additions from a sum of +0.0. V is double or a
// vector of doubles (one window per lane); results are written through a
// reference, as vectors wider than 16 bytes are not passed by value.
template <bool Linear, class V> void window_weight(const V& m, const V& d, V& w) {
    if constexpr (Linear) {
        w = m - d;
    } else {
        w = V{} + 1.0; // 1 in every lane
    }
}

// The pooled value from a window's sums: the weighted sum, or the weighted
// mean (NaN for a window without a value).
template <bool Mean, class V> void pool_value(const V& sum, const V& weight, V& value) {
    if constexpr (Mean) {
        value = weight > 0.0 ? sum / weight : V{} + std::numeric_limits<double>::quiet_NaN();
    } else {
        value = sum;
    }
}

// Four doubles processed as one (GCC/Clang vector extension): held in two
// SSE2 registers in the baseline build and in one AVX register in the AVX2
// build (pool_block_for_avx2).
typedef double v4d __attribute__((vector_size(32)));

// Rows pooled together by pool_rows: kLanes of V, each with lanes_of<V> rows.
template <class V> constexpr arma::uword lanes_of = sizeof(V) / sizeof(double);

// Pools the rows i0 .. i0 + kLanes * lanes_of<V> - 1 of column x, whose
// windows all lie within the column (row i - d exists for every offset d of
// every window), keeping their sums in registers.
//
// Offsets d run from the longest window down to 0 (row i - d, oldest first,
// as the rule sums); an offset outside a row's window, or a NaN entry, adds
// +0.0 instead of being skipped. That gives the same bits as skipping: the
// sum starts at +0.0 and a round-to-nearest sum is never -0.0 unless both
// terms are, so adding +0.0 changes nothing.
//
// With V = double and kLanes = 1 this is the rule for one row (the longest
// window is then that row's own); with V = v4d and kLanes = 2 it pools eight
// rows at once, each lane doing the scalar path's operations in the same
// order, so every row rounds identically on both.
template <bool Linear, bool Mean, class V, arma::uword kLanes>
void pool_rows(const double* x, const double* len, arma::uword i0, double* out) {
    constexpr arma::uword kW = lanes_of<V>;
    V sum[kLanes], weight[kLanes], m[kLanes];
    double longest = 0.0;
    for (arma::uword b = 0; b < kLanes; ++b) {
        sum[b] = weight[b] = V{};
        std::memcpy(&m[b], len + i0 + kW * b, sizeof m[b]);
        for (arma::uword e = 0; e < kW; ++e) longest = std::max(longest, len[i0 + kW * b + e]);
    }
    for (arma::uword d = arma::uword(longest); d-- > 0;) {
        const V dd = V{} + double(d);
        const double* xd = x + (i0 - d);
        for (arma::uword b = 0; b < kLanes; ++b) {
            V v;
            std::memcpy(&v, xd + kW * b, sizeof v);
            const auto in = (dd < m[b]) & (v == v);
            V w;
            window_weight<Linear>(m[b], dd, w);
            sum[b] += in ? w * v : V{};
            if (Mean) weight[b] += in ? w : V{};
        }
    }
    for (arma::uword b = 0; b < kLanes; ++b) {
        V r;
        pool_value<Mean>(sum[b], weight[b], r);
        std::memcpy(out + i0 + kW * b, &r, sizeof r);
    }
}

// Pools one column: each window summed afresh (no sums carried between rows,
// so a NaN or infinity affects only the windows that hold it). Rows whose
// window could reach above row 0, and the last rows short of a whole block,
// go one at a time; the others eight at a time, which rounds identically
// (pool_rows).
constexpr arma::uword kBlock = 8;

template <bool Linear, bool Mean>
void pool_column(const double* x, const double* len, arma::uword n_rows, arma::uword K,
                 double* out) {
    const arma::uword head = std::min(n_rows, K - 1);
    arma::uword i = 0;
    for (; i < head; ++i) pool_rows<Linear, Mean, double, 1>(x, len, i, out);
    for (; i + kBlock <= n_rows; i += kBlock) pool_rows<Linear, Mean, v4d, 2>(x, len, i, out);
    for (; i < n_rows; ++i) pool_rows<Linear, Mean, double, 1>(x, len, i, out);
}

// Two doubles processed as one (SSE2 on x86-64).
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

// Running window sums for columns that passed exact_integer_column, kGroup
// columns at a time so that their update chains overlap. With m(i) the
// window length, row i either starts a window (m = 1), extends the previous
// one (m grows by 1) or slides it by one row (m stays at K); for the linear
// weights sliding lowers every weight by 1, i.e. subtracts the plain sum:
//   WS(i) = WS(i-1) - P(i-1) + m * x(i).
// Values are NaN -> 0 and -0 -> +0, so sums are never -0 (as in pool_rows).
// Every partial sum is an exact integer (exact_integer_column), so these
// sums equal the oldest-first sums of pool_rows bit for bit, and the pooled
// value is formed from them by the same pool_value.
constexpr arma::uword kGroup = 8;

template <bool Linear, bool Mean>
void running_pool(const double* const* x, double* const* out, arma::uword g, const double* len,
                  arma::uword n_rows) {
    // Plain value sum, count, and their linearly weighted versions.
    double p[kGroup] = {}, c[kGroup] = {}, wp[kGroup] = {}, wc[kGroup] = {};
    const auto emit = [&](arma::uword q, arma::uword i) {
        if (Linear) {
            pool_value<Mean>(wp[q], wc[q], out[q][i]);
        } else {
            pool_value<Mean>(p[q], c[q], out[q][i]);
        }
    };
    // NaN -> 0 (and -0 -> +0), and the matching count.
    const auto value = [](double v) { return v == v ? v + 0.0 : 0.0; };
    const auto count = [](double v) { return v == v ? 1.0 : 0.0; };
    for (arma::uword i = 0; i < n_rows; ++i) {
        const double m = len[i];
        double w; // row i's own weight
        window_weight<Linear>(m, 0.0, w);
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
                    wp[q] += w * xv;
                    wc[q] += w * cv;
                }
                emit(q, i);
            }
        } else { // the window slides: row i in, row i - m out
            const arma::uword old = i - arma::uword(m);
            for (arma::uword q = 0; q < g; ++q) {
                const double xv = value(x[q][i]), cv = count(x[q][i]);
                if (Linear) {
                    wp[q] = wp[q] - p[q] + w * xv;
                    wc[q] = wc[q] - c[q] + w * cv;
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

// Pools every column. A column whose window sums can be carried from row to
// row exactly (exact_integer_column) takes the running sums, O(1) per entry
// instead of O(K); any other column sums each window afresh (pool_column).
// Both give the bits of the rule's oldest-first sums.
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

// pool_block for the weighting and aggregation asked for.
void pool_block_for(bool weighting_linear, bool aggregate_mean, const arma::mat& block,
                    const std::vector<double>& len, arma::uword K, arma::mat& out) {
    if (weighting_linear) {
        if (aggregate_mean) return pool_block<true, true>(block, len, K, out);
        return pool_block<true, false>(block, len, K, out);
    }
    if (aggregate_mean) return pool_block<false, true>(block, len, K, out);
    return pool_block<false, false>(block, len, K, out);
}

// The same code compiled for AVX2 (everything it calls is inlined into it),
// used when the processor has it: the v4d lanes of pool_rows become single
// AVX instructions. AVX2 alone brings no fused multiply-add (and the
// numerics never contract a multiply and an add), so every product and sum
// is rounded exactly as in the baseline build.
#if defined(__GNUC__) && defined(__x86_64__)
#define VEXA_DOOR_AVX2 1
__attribute__((target("avx2"), flatten)) void
pool_block_for_avx2(bool weighting_linear, bool aggregate_mean, const arma::mat& block,
                    const std::vector<double>& len, arma::uword K, arma::mat& out) {
    pool_block_for(weighting_linear, aggregate_mean, block, len, K, out);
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
#if VEXA_DOOR_AVX2
    if (__builtin_cpu_supports("avx2")) {
        pool_block_for_avx2(weighting_linear, aggregate_mean, block, len, K, out);
        return out;
    }
#endif
    pool_block_for(weighting_linear, aggregate_mean, block, len, K, out);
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
