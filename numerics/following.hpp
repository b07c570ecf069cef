// Following: which unit's path trails which, segment by segment, with a
// permutation null.
//
// Input. Points from running_paths (numerics/paths.hpp): an m x n matrix,
// column i the point of line i (m >= 2; x = row 0, y = row 1, further rows
// ignored), with each line's unit and segment id (dense ids). Within a
// segment every line is timed by its position in the segment: 0, 1, 2, ...
// in table order, whatever unit speaks it.
//
// Rows. For each segment (in id order) and each pair (a, b) of units both
// speaking in it: by default every pair with a < b, in increasing order of
// (a, b); when pairs are given, the given (a, b) whose two units speak in
// the segment, by increasing a and then in the order given (a == b gives a
// row comparing a unit with itself). Each row is the turn-lag sweep of the
// core's rule (sweep_signed_turn_lags in numerics/trajectory_following.hpp)
// of A = a's lines of the segment against B = b's, at the lags -L .. L
// (L = max(max_lag, 1)): A's point at time t is paired with B's latest point
// at time <= t - lag, the pair's distance is the planar distance, the mean
// is over the pairs in A's order. best_lag is the lag of the smallest mean
// among lags with a pair (the most negative on ties; a NaN mean never wins),
// best_distance its mean, n_compared its number of pairs, lag0_distance the
// mean at lag 0. A positive best lag means a trails b. best_distance and
// lag0_distance are NaN when their lag has no pair (best_lag is then 0 and
// n_compared 0). The arithmetic is the core's, so the values are the core's.
//
// Null model (permutations > 0). The statistic is best_distance, the mean
// distance at the best lag (smaller = closer at some lag = more following).
// Each permutation shuffles the order of a's own lines within the segment
// (their line vectors, not their times), rebuilds a's running network from
// zero over the shuffled lines and places it as running_paths does, and
// sweeps again; p_value = (1 + #{null best_distance <= observed}) / (1 +
// permutations), one-sided. Time stamps stay, so every permutation pairs the
// same points at every lag. Rebuilding from zero is a path that restarts in
// each segment: the caller passes such points (reset_by_segment, or a single
// segment). The shuffles come from a generator seeded by (seed, segment, a,
// b): results never depend on the number of threads. p_value is NaN without
// permutations, and for rows without a pair.
//
// Work and memory. Lines are grouped by segment (4 bytes a line); segments
// are tasks taken by up to `threads` threads. A segment of l lines and s
// speakers costs O(s * l) for the partner tables plus, per row,
// O((2 min(L, l) + 1) * |A|) per sweep (lags beyond the segment's length
// are not swept: they repeat the mean at -l or pair nothing); with a null,
// (1 + permutations) sweeps and the rebuilds, O(|A| * pairs per line * 2)
// each, on the segment's line vectors (computed once per segment by the
// window rule). Memory beyond the result: the grouping, and per thread the
// current segment's tables.
//
// Range. Distances are planar distances of the points, computed without
// rescaling: points beyond about 1e154 in size overflow them to infinity.
//
// Errors (nothing else is thrown besides std::bad_alloc):
//   std::invalid_argument  ids of another length than the lines; fewer than
//                          2 point rows; pair lists of unequal lengths; a
//                          negative count, window or number of
//                          permutations; null inputs of the wrong shape
//   std::out_of_range      an id or pair unit outside 0 .. count-1
//   std::length_error      2^32 lines or more
// Messages start with "follow_paths". Segments are tasks on the pool of
// numerics/parallel.hpp (a thread per 2^12 lines times 1 + permutations at
// most): cancellable (vexa::cancelled) like every run there.
#pragma once

#include "numerics/linalg.hpp"
#include "numerics/windowed.hpp"

#include <cstdint>

namespace vexa {

struct FollowingRows {
    LineIds segment, unit_a, unit_b, best_lag, n_compared;
    arma::vec best_distance, lag0_distance, p_value;
};

// What the null model rebuilds a's path from: the table's presence and
// window, and the projection (centre, loadings) the points were placed with.
struct FollowingNull {
    const Presence& presence;
    std::int64_t window;
    const arma::vec& centre;
    const arma::mat& loadings;
    std::int64_t permutations;
    std::uint64_t seed;
};

FollowingRows follow_paths(const arma::mat& points, const LineIds& units, std::int64_t n_units,
                           const LineIds& segments, std::int64_t n_segments, const LineIds* pairs_a,
                           const LineIds* pairs_b, int max_lag, const FollowingNull* null,
                           unsigned threads);

} // namespace vexa
