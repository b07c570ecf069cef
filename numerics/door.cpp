#include "numerics/door.hpp"

#include <algorithm>
#include <limits>

namespace vexa {
namespace {

// Smallest EMA factor: a factor of 0 would freeze every segment at its first
// row, so values at or below this act as this.
constexpr double kAlphaMin = 1e-6;

// Rows of one column pooled together: the partial sums, weights and window
// lengths of a chunk (3 x 4 KiB) stay in L1 across all window offsets.
constexpr arma::uword kChunk = 512;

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

// Pools one column x (n_rows values) into `out`.
//
// Row i sums offsets d = K-1 .. 0 (row i - d, oldest first); an offset
// outside row i's window, or a NaN entry, adds +0.0 instead of being
// skipped. That gives the same bits as skipping: the sum starts at +0.0 and
// a round-to-nearest sum is never -0.0 unless both terms are, so adding +0.0
// changes nothing. Walking offsets in the outer loop and rows in the inner
// loop keeps the inner loop branch-free and vectorisable. The weight of
// offset d in a window of m rows is m - d (linear) or 1.
template <bool Linear, bool Mean>
void pool_column(const double* x, const double* len, arma::uword n_rows, arma::uword K, double* sum,
                 double* weight, double* out) {
    for (arma::uword i0 = 0; i0 < n_rows; i0 += kChunk) {
        const arma::uword i1 = std::min(n_rows, i0 + kChunk);
        const arma::uword n = i1 - i0;
        std::fill(sum, sum + n, 0.0);
        if (Mean) std::fill(weight, weight + n, 0.0);
        for (arma::uword d = K; d-- > 0;) {
            const double dd = double(d);
            for (arma::uword i = std::max(i0, d); i < i1; ++i) {
                const double v = x[i - d];
                const bool in = dd < len[i] && v == v;
                const double w = Linear ? len[i] - dd : 1.0;
                sum[i - i0] += in ? w * v : 0.0;
                if (Mean) weight[i - i0] += in ? w : 0.0;
            }
        }
        if (Mean) {
            for (arma::uword i = 0; i < n; ++i) {
                out[i0 + i] =
                    weight[i] > 0.0 ? sum[i] / weight[i] : std::numeric_limits<double>::quiet_NaN();
            }
        } else {
            std::copy(sum, sum + n, out + i0);
        }
    }
}

template <bool Linear, bool Mean>
void pool_block(const arma::mat& block, const std::vector<double>& len, arma::uword K,
                arma::mat& out) {
    std::vector<double> sum(kChunk), weight(Mean ? kChunk : 0);
    for (arma::uword c = 0; c < block.n_cols; ++c) {
        pool_column<Linear, Mean>(block.colptr(c), len.data(), block.n_rows, K, sum.data(),
                                  weight.data(), out.colptr(c));
    }
}

} // namespace

arma::mat lookback_block(const arma::mat& block, int lookback_size, bool aggregate_mean,
                         bool weighting_linear, const std::vector<int>& segment_ids) {
    const arma::uword n_rows = block.n_rows, n_cols = block.n_cols;
    arma::mat out(n_rows, n_cols, arma::fill::zeros);
    if (n_rows == 0 || n_cols == 0) return out;

    const arma::uword k = lookback_size > 1 ? arma::uword(lookback_size) : 1;
    // No window is longer than the block.
    const arma::uword K = std::min(k, n_rows);
    const std::vector<double> len = window_lengths(n_rows, K, segment_ids);
    if (weighting_linear) {
        if (aggregate_mean)
            pool_block<true, true>(block, len, K, out);
        else
            pool_block<true, false>(block, len, K, out);
    } else {
        if (aggregate_mean)
            pool_block<false, true>(block, len, K, out);
        else
            pool_block<false, false>(block, len, K, out);
    }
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

    constexpr arma::uword kGroup = 8;
    arma::mat out(n_rows, n_cols, arma::fill::none);
    for (arma::uword c0 = 0; c0 < n_cols; c0 += kGroup) {
        const arma::uword g = std::min(kGroup, n_cols - c0);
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
