// Code nesting analysis: co-occurrence counts of codes over lines of coded
// data and detection of nested and duplicate codes.
//
// Input: an L x n matrix, one row per line of data and one column per code
// (0/1 flags or counts). A code is present on a line when its value there is
// finite and > 0; NaN, infinities, 0 and negative values are absent, and
// presence is all that is read from the values.
#pragma once

#include "numerics/linalg.hpp"

namespace vexa {

struct NestingCandidates {
    // n x n: (i, i) = lines carrying code i, (i, j) = lines carrying both.
    // Symmetric, so its column-major storage `t` is also its row-major one:
    // it reaches the caller without a transposing copy.
    RowMajorI64 cooccurrence;
    // k x 2: (sub, parent) code indices, ordered by sub, then parent.
    imat64 pairs;
    // k: cooccurrence(sub, parent) / cooccurrence(sub, sub) for each pair.
    arma::vec containment;
    // m x 2: (i, j) with i < j for codes present on exactly the same,
    // non-empty, set of lines; ordered by i, then j. Never reported as pairs.
    imat64 duplicates;
};

// Nested-code candidates. A pair (sub, parent) of distinct, non-duplicate
// codes is reported when the sub occurs on at least max(min_rows, 1) lines,
// at least `threshold` of them (inclusive) also carry the parent, and the
// parent occurs on more lines than the two share.
// Throws std::invalid_argument "nesting_candidates: threshold must be in
// (0, 1]" unless 0 < threshold <= 1 (NaN included), then
// "nesting_candidates: min_rows must be >= 0" for negative min_rows.
// No lines give an n x n zero count matrix; no codes a 0 x 0 one; both give
// empty pairs (0 x 2), containment (0) and duplicates (0 x 2).
// The table is read in place, row-major, one line at a time.
// Memory: the count matrix and one line's list of codes are checked against
// the available memory before anything is allocated (std::bad_alloc); the
// pair lists grow with the pairs found.
// Cancellable: throws vexa::cancelled when the cancellation hook asks to stop.
NestingCandidates nesting_candidates(const RowMajorView& codes, double threshold, int min_rows);

} // namespace vexa
