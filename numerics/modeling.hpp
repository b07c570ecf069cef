// Modeling statistics: centering of unit points, t-based confidence
// intervals of means, IQR outlier intervals and per-dimension two-group
// statistics (Welch t-test, Cohen's d, Wilcoxon rank-sum test). The t
// distribution itself is in distributions.hpp.
//
// Points are matrices with one row per unit and one column per dimension;
// every statistic works column by column and never mixes dimensions.
// center_points, mean_ci and outlier_ci read row-major points in place
// (RowMajorView); the column statistics advance all columns together, row
// after row, in the order each column alone would be summed, so the values
// are those of the column-by-column definitions below to the last bit.
// Memory: result plus a few doubles per column and one column's worth of
// scratch (outlier_ci: up to 1 MiB of gathered columns); a call whose total
// exceeds the available memory throws std::bad_alloc before allocating.
//
// Column statistics:
//  - mean: the column sum (two interleaved accumulators, as Armadillo sums)
//    divided by n; when every value is finite but that quotient is not (the
//    sum overflowed) it is recomputed as the running mean m += (x_k - m)/(k+1).
//  - standard deviation: denominator n - 1, as Armadillo's stddev computes it;
//    NaN when the mean is not finite.
//  - median: the middle value of the sorted column, or for even n the mean of
//    the two middle values, a + (b - a)/2 for finite a, b and (a + b)/2
//    otherwise (so the median of {1, +inf} is +inf). A NaN in the column
//    throws std::logic_error "median(): detected NaN".
//
// Degenerate input: result arrays are created full-size and filled with NaN
// first; a statistic that is undefined for the data stays NaN. Infinities
// follow IEEE arithmetic. Row and column counts are meant to fit in 32 bits.
#pragma once

#include "numerics/distributions.hpp"
#include "numerics/linalg.hpp"

namespace vexa {

// ---- Centering and mean confidence interval -------------------------------

// Each column minus its mean; n x d result. With zero rows there is no row of
// means to subtract: throws std::logic_error "each_row(): incompatible size;
// expected 1xd, got 0xd" (Armadillo's message for the mismatched subtraction).
// An n x 0 input gives an n x 0 result.
RowMajor center_points(const RowMajorView& values);

// d x 3: per dimension the mean and the bounds mean -+ q * sd / sqrt(n), with
// q = t_quantile(1 - (1 - conf_level)/2, n - 1) computed once per call.
// n = 0: all NaN. n = 1: (value, -inf, +inf) whatever conf_level.
// conf_level is not validated; its edge values follow t_quantile (0 gives
// three equal values, 1 or more gives -+inf, NaN gives NaN bounds).
arma::mat mean_ci(const RowMajorView& points, double conf_level);

// ---- Outlier interval -------------------------------------------------------

// Q(0.75) - Q(0.25) with type-7 quantiles (linear interpolation at position
// (m - 1)p, each as (1 - g) x[j] + g x[j + 1]). Empty: NaN. A single value x:
// x - x. A column holding NaN: NaN (it is never sorted).
double interquartile_range(const arma::vec& column);

// d x 2: per dimension (-b, b) with b = iqr_factor * IQR of the column.
// n = 0: all NaN. iqr_factor is not validated.
arma::mat outlier_ci(const RowMajorView& points, double iqr_factor);

// ---- Two-group statistics -----------------------------------------------------

struct GroupStats {
    int n1 = 0;
    int n2 = 0;
    arma::vec t;        // Welch t statistic
    arma::vec df;       // Welch-Satterthwaite degrees of freedom
    arma::vec pvalue_t; // two-sided p-value of t
    arma::vec cohens_d; // Cohen's d on the pooled standard deviation
    arma::mat means;    // 2 x d, row 0 = g1, row 1 = g2
    arma::mat sds;      // 2 x d, sample standard deviations
    arma::vec U;        // rank-sum statistic of group 1
    arma::vec pvalue_u; // two-sided p-value of U, normal approximation
    arma::vec effect_r; // rank-biserial effect 1 - 2U/(n1 n2)
    arma::mat medians;  // 2 x d
};

// Compares the columns of g1 (n1 x d) and g2 (n2 x at least d); d is the
// column count of g1 and further columns of g2 are ignored.
//  - n1 == 0, n2 == 0 or d == 0: every statistic NaN, no error.
//  - A NaN in a compared column: std::logic_error "median(): detected NaN".
//  - g2 with fewer than d columns (both groups non-empty): std::out_of_range
//    "Mat::col(): index out of bounds" on reaching the first missing column.
//  - Welch t, df and p need two rows per group, finite sds and a positive
//    standard error; Cohen's d needs two rows per group and finite sds and is
//    exactly 0 when the pooled sd is 0.
//  - U, its p-value and effect_r are always computed (ranks with ties
//    averaged; normal approximation with tie and continuity corrections).
// The groups are read in place, row-major; each column is gathered once.
// Cancellable: throws vexa::cancelled when the cancellation hook asks to stop.
GroupStats group_stats(const RowMajorView& g1, const RowMajorView& g2);

} // namespace vexa
