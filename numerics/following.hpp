// Following: does unit b's talk trail unit a's, line for line, and would
// chance put them so close? A lag sweep per pair of units, with an exact
// permutation null.
//
// Input. The table as in numerics/windowed.hpp: a c x n presence matrix
// (column per line, any nonzero byte present), one unit id and one segment id
// per line (dense ids), the window and kind of the line rule (>= 1 lines,
// 0 = the whole segment so far; undirected or ordered), and the projection
// (centre, loadings: k x m, k the connections of that kind, m >= 2) the
// points are placed with. Within a segment each line is
// timed by its position: 0, 1, 2, ... in table order, whatever unit speaks
// it. Only the first two components (x, y) are used.
//
// Statistics, at a lag l (positive: b speaks after a):
//   rows   each of b's lines at time t against a's line at time t - l
//          exactly; the distance is the Euclidean distance of the two 0/1
//          code rows (the square root of the number of codes on one line
//          only). The sum at a lag is taken from the counts of each
//          distance, in order of the distance: equal multisets of distances
//          give equal means, whatever the order of the lines.
//   lines  the same pairs of lines; the distance is the planar distance of
//          the two lines' own vectors placed in the projection (the vector
//          divided by its length, minus the centre, times the loadings).
//   path   the running-path rule of the core's sweep (sweep_signed_turn_lags
//          in numerics/trajectory_following.hpp) with b's path as the first
//          and a's as the second: b's point at time t against a's latest
//          point at a time <= t - l; the points are `points` (each unit's
//          running network after each line, numerics/paths.hpp).
// The mean at a lag is the sum of the distances over the count of the pairs
// compared there, over every segment of the row. A lag compared fewer than
// min_pairs times has no mean (NaN) and never wins. The best lag has the
// smallest mean; ties go to the smallest |l|, then to the positive one.
// Lags run over -Lr .. Lr, Lr = min(max_lag, the longest segment of the
// row): beyond a segment's length a lag pairs nothing (rows, lines, path at
// positive lags) or repeats the mean at -len (path), so the result never
// depends on max_lag beyond it.
//
// Rows. by_pair false: one row per segment (in id order) and pair (a, b) of
// units both speaking in it: by default every a < b, in increasing order;
// given pairs by increasing a, then in the order given. by_pair true: one row
// per pair over every segment both units speak in: by default every a < b
// sharing a segment, in increasing order; given pairs in the order given
// (a pair sharing no segment has a row without a lag).
//
// Null model (permutations > 0). Within each segment of the row, a
// permutation moves a's code rows among a's own lines (a's lines keep their
// places in the table; what a said moves between them), rebuilds from the
// permuted table every line vector the statistic reads (b's too: b's window
// holds a's lines), both running paths from zero for "path", and takes the
// statistic again; segments are permuted independently. The test statistic
// is the best mean (smaller = closer = more following), the observed one
// computed by the same rebuild on the table as it is. p = (1 + #{null <=
// observed}) / (1 + permutations), or with stop_after = h > 0, the draws stop
// as soon as h null statistics reached the observed one, with p = h / draws
// (Besag and Clifford, 1991). Exact under "a's code rows are exchangeable
// within each segment", at every window. A segment's shuffles come from a
// generator seeded by (seed, segment, a, b), one Fisher-Yates shuffle per
// draw applied to the order the previous draw left (permutation_indices gives
// them): results never depend on the number of threads. "path" needs points
// that restart in each segment (the caller checks it).
//
// Work and memory. Lines are indexed by segment and by unit within a segment
// (8 bytes a line). A row costs, per segment, O(|a| + |b|) lines of code
// sets and rebuilt points, the pairs compared (at most |b| * 2Lr), and for
// the path rule a table of a's latest line (len + 2Lr ints); with the null,
// per draw a pass over the pairs compared (rows) plus the rebuild of a's and
// b's line vectors (lines, path), and the draws' curves for the band
// (draws x lags). Nothing grows with units x segment length. Rows are tasks
// on the pool of numerics/parallel.hpp: cancellable like every run there.
//
// Errors (nothing else is thrown besides std::bad_alloc):
//   std::invalid_argument  ids of another length than the lines; pair lists
//                          of unequal lengths; a pair naming one unit twice;
//                          a negative count or window; max_lag or min_pairs
//                          below 1; permutations or stop_after below 0;
//                          shapes of presence, centre, loadings or points
//                          that do not fit
//   std::out_of_range      an id or pair unit outside 0 .. count-1
//   std::length_error      2^32 lines or more
// Messages start with "follow".
#pragma once

#include "numerics/connections.hpp"
#include "numerics/linalg.hpp"
#include "numerics/windowed.hpp"

#include <cstdint>

namespace vexa {

enum class FollowStatistic { rows, lines, path };

struct FollowingSpec {
    FollowStatistic statistic = FollowStatistic::rows;
    bool by_pair = false;
    std::int64_t max_lag = 15, min_pairs = 2, permutations = 0, stop_after = 0;
    std::uint64_t seed = 0;
};

struct FollowingTable {
    const Presence& presence;
    const LineIds& units;
    std::int64_t n_units;
    const LineIds& segments;
    std::int64_t n_segments;
    std::int64_t window;
    const arma::vec& centre;                          // k (lines, path)
    const arma::mat& loadings;                        // k x m, m >= 2 (lines, path)
    const arma::mat* points;                          // m x n, m >= 2 (path); else may be null
    ConnectionKind kind = ConnectionKind::undirected; // the line rule of the vectors
};

// One entry per row; `segment` is -1 for rows by pair. A row without a lag
// that wins has n_compared 0 (best_lag 0, NaN distances and p). curve, lo,
// hi: (2 * lag_span + 1) x rows, the mean at each lag -lag_span .. lag_span
// and the pointwise 2.5% and 97.5% quantiles of the draws' means (NaN
// without a null or a mean).
struct FollowingRows {
    LineIds segment, unit_a, unit_b, best_lag, n_compared, n_segments, draws;
    arma::vec best_distance, lag0_distance, p_value;
    arma::mat curve, lo, hi;
    std::int64_t lag_span = 0;
};

FollowingRows follow(const FollowingTable& table, const LineIds* pairs_a, const LineIds* pairs_b,
                     const FollowingSpec& spec, unsigned threads);

// The draws of the null for a's n lines in a segment: row r of the
// (draws x n) result is the order after draw r (a's line i takes the code
// row of a's line order[i]), for the generator of (seed, segment, a, b).
arma::Mat<std::int64_t> permutation_indices(std::uint64_t seed, std::int64_t segment,
                                            std::int64_t a, std::int64_t b, std::int64_t n,
                                            std::int64_t draws);

} // namespace vexa
