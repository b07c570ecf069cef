// Following between time-stamped point trajectories, and the agreement of
// two sets of pairwise distances.
//
// Turn lags. A trajectory is a point array (one row per point, column 0 x,
// column 1 y, further columns ignored) and a time vector with one time stamp
// per point row; only the first n_rows entries of the time vector are read,
// a longer vector is allowed and a shorter one is rejected. For a signed lag
// delta, every point j of A is paired with its partner in B: the partner is
// what this literal scan finds,
//
//     target = times_a[j] - double(delta)
//     k = 0; while (k < n_b && target >= times_b[k]) ++k;
//     partner = k - 1 (none when k == 0),
//
// that is, for ascending B times the latest B point stamped at or before the
// target. A NaN target has no partner; a NaN B time ends the scan at that
// entry; unsorted B times stop the scan at the first time above the target.
// Each pair contributes the planar distance sqrt(dx*dx + dy*dy), summed in
// the order of j; the mean is sum / count, and 0.0 when no point found a
// partner. A positive lag means A trails B.
//
// Distance-distance correlation. The Pearson correlation of the Euclidean
// distances between every pair of rows of X and of Y (rows are items, the
// column counts may differ).
#pragma once

#include "numerics/linalg.hpp"

#include <cstdint>

namespace vexa {

struct TurnLagResult {
    double mean_distance = 0.0;
    int valid_count = 0; // number of A points that found a partner
};

struct TurnLagSweep {
    int best_lag = 0;
    double min_mean_distance = 0.0;
    // One entry per lag -L ... +L, in increasing order.
    arma::Col<std::int64_t> lags;
    arma::vec mean_distances;
    arma::Col<std::int64_t> valid_counts;
};

// Mean distance between the points of A and their partners in B at lag
// `delta`, with the number of A points that found a partner. Empty pts_a or
// pts_b: {0.0, 0}.
// Throws std::invalid_argument when a time vector has fewer entries than its
// point array has rows, std::length_error when a point array has more than
// 2^31 - 1 rows, and std::out_of_range "Mat::operator(): index out of bounds"
// when a pair is found while either point array has fewer than two columns.
TurnLagResult signed_turn_lag(const arma::mat& pts_a, const arma::mat& pts_b,
                              const arma::vec& times_a, const arma::vec& times_b, int delta);

// signed_turn_lag at every lag -L ... +L with L = max(max_lag, 1) (so 0 and
// negative values give the three lags -1, 0, 1). best_lag is the lag with the
// smallest mean distance among lags with at least one pair, the most negative
// one on ties; a NaN or infinite mean never wins. When no lag qualifies (no
// pairs at all), best_lag is 0 and min_mean_distance 0.0.
// Same failures as signed_turn_lag, and before any allocation:
// std::overflow_error when 2L + 1 exceeds 2^31 - 1, and std::bad_alloc (with
// a message naming the lag count) when the results cannot be allocated.
// Cancellable: throws vexa::cancelled when the cancellation hook asks to stop.
TurnLagSweep sweep_signed_turn_lags(const arma::mat& pts_a, const arma::mat& pts_b,
                                    const arma::vec& times_a, const arma::vec& times_b,
                                    int max_lag);

// Pearson correlation between the n(n-1)/2 distances of the rows of X and
// those of Y, pair by pair. 0.0 when the row counts differ, n < 3, or either
// distance list has a centred sum of squares <= 1e-12 (constant distances,
// zero columns). A NaN or infinite coordinate gives NaN (unless the other
// set's distances are constant, which gives 0.0). Symmetric in X and Y;
// within [-1, 1] up to rounding. X or Y without columns gives 0.0 at once.
// Cancellable: throws vexa::cancelled when the cancellation hook asks to stop.
double dist_dist_correlation(const arma::mat& X, const arma::mat& Y);

} // namespace vexa
