// Door temporal pooling: lookback windows and exponential moving averages
// over blocks of connection counts.
//
// A block is a T x N matrix: row r is time step r, column c is connection c,
// and NaN marks a missing value. Segment ids, one 32-bit int per row, cut the
// rows into segments: a segment is a maximal run of consecutive rows with
// equal ids, so an id that comes back after another id starts a new segment.
// The ids take effect only when the list is non-empty and has at least T
// entries (entries past the first T are never read); an empty or shorter
// list is ignored as a whole and the block is then one segment.
//
// Blocks are row-major (RowMajorView, RowMajor): a time step is one
// contiguous row, so every output row is computed with all its columns
// advancing together, and the result is built in the storage the caller
// receives.
//
// Both operations return a new T x N matrix and raise nothing of their own;
// a block with no rows or no columns gives an empty result of its shape at
// once. Memory: the result plus a few doubles per row and per column; a call
// whose total exceeds the available memory throws std::bad_alloc before
// allocating.
#pragma once

#include "numerics/linalg.hpp"

#include <vector>

namespace vexa {

// Sliding lookback window pooling.
//
// Output row i pools, column by column, the window of rows start(i)..i: at
// most k = max(lookback_size, 1) rows ending at row i, cut at the first row
// of row i's segment. Within a window of m rows, row j weighs
// j - start(i) + 1 (1 for the oldest, m for row i) when `weighting_linear`,
// else 1. NaN entries are skipped and add neither value nor weight.
//   sum  (aggregate_mean false): sum of w*x, 0 when every entry is NaN;
//   mean (aggregate_mean true):  sum of w*x / sum of w, NaN when every
//                                entry is NaN.
// Sums run oldest row first and every window is summed afresh, so a NaN or
// infinity affects only the windows that hold it. Infinities take part in
// the sums (inf + -inf gives NaN).
// Cancellable: throws vexa::cancelled when the cancellation hook asks to stop.
RowMajor lookback_block(const RowMajorView& block, int lookback_size, bool aggregate_mean,
                        bool weighting_linear, const std::vector<int>& segment_ids);

// Exponential moving average, restarted at every segment.
//
// The factor is alpha clamped to [1e-6, 1]; NaN acts as 1. The first row of
// the block and of each segment is copied (NaN included); every other entry
// is a*x + (1 - a)*prev, where prev is the previous output of its column and
// a NaN input x is replaced by prev. A NaN in the first row of a segment
// therefore stays NaN for the rest of that segment.
// Cancellable: throws vexa::cancelled when the cancellation hook asks to stop.
RowMajor ema_block(const RowMajorView& block, double alpha, const std::vector<int>& segment_ids);

} // namespace vexa
