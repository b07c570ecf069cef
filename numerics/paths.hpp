// Paths: each line's running network of its unit, placed in a projection.
//
// Input. The table is held as in numerics/windowed.hpp: a c x n presence
// matrix (column per line, any nonzero byte counts as present), one unit id
// and one segment id per line (dense ids 0 .. count-1), and the window of
// the line rule there (window >= 1 lines of the segment up to and including
// the line, or 0 for the whole segment so far). Line i's vector holds 1 for
// each connection it makes and 0 otherwise, over the k connections of `kind`
// (numerics/connections.hpp): exactly the columns of windowed_line_networks.
//
// The rule. The running network of line i is the sum of the vectors of the
// lines of i's unit up to and including i, in table order; with
// reset_by_segment, of those lines of i's unit that are also in i's segment
// (a unit's path restarts in each segment). Its point is the running network
// divided by its L2 norm (an all-zero network stays zero), minus `centre`,
// times `loadings` (k x m): how a projection places a network. Computed as
// (running @ loadings) / norm - centre @ loadings, where the squared norm
// (a whole number, exact up to 2^53) and running @ loadings are kept per
// unit and updated by the line's connected pairs only: O(|pairs| * m) per
// line, never a k-wide pass. The products are sums of loadings rows in line
// order; they agree with a direct product to a relative error of about the
// number of the unit's lines times the machine epsilon.
//
// Work and memory. The result is m x n. Besides it: per segment the window
// of numerics/window_ring.hpp (one copy per thread);
// per unit (or, with reset_by_segment, per unit of the segment being
// walked) k 32-bit counts, the squared norm and m sums; with
// reset_by_segment an index of the lines by segment (4 bytes a line). A line
// costs O(min(window, 8) * c/64 + |present| * |window union| + |pairs| * m).
//
// Threads. With threads > 1 and at least 2^15 lines the work is split: by
// unit (each thread walks every segment's windows, and sums and places only
// the lines of its units), or with reset_by_segment by segment. Results
// never depend on the number of threads. Runs on the pool of
// numerics/parallel.hpp: cancellable (vexa::cancelled) like every run there.
//
// Errors (nothing else is thrown besides std::bad_alloc):
//   std::invalid_argument  ids of another length than the lines; a negative
//                          window or count; more units or segments than
//                          lines; centre or loadings not of k rows
//   std::out_of_range      an id outside 0 .. count-1
//   std::length_error      2^32 lines or more
// NaN in centre or loadings propagates into the points; nothing is checked
// for it. Every error message starts with "running_paths".
#pragma once

#include "numerics/connections.hpp"
#include "numerics/linalg.hpp"
#include "numerics/window_ring.hpp"
#include "numerics/windowed.hpp"

#include <cstdint>
#include <vector>

namespace vexa {

arma::mat running_paths(const Presence& presence, const LineIds& units, std::int64_t n_units,
                        const LineIds& segments, std::int64_t n_segments, std::int64_t window,
                        const arma::vec& centre, const arma::mat& loadings, bool reset_by_segment,
                        unsigned threads, ConnectionKind kind = ConnectionKind::undirected);

namespace paths_detail {

// The windows of a set of segments (numerics/window_ring.hpp): push() takes
// the next line of segment s (its c presence bytes) and writes its code set
// and the union of the code sets of its window.
using Windows = WindowRing;
using ring::words_of;
using vexa::check_ids;

// The connections a line with code set `now` and window union `all` (a
// superset of now) makes under `layout` (numerics/windowed.hpp): each once,
// in no particular order (at most layout.size()). Returns their number.
unsigned line_pairs(const Connections& layout, const std::uint64_t* now, const std::uint64_t* all,
                    arma::uword words, std::uint32_t* pairs);

// line_pairs of the undirected layout of words * 64 codes or fewer.
unsigned line_pairs(const std::uint64_t* now, const std::uint64_t* all, arma::uword words,
                    std::uint32_t* pairs);

// Lines grouped by segment: segment s's lines, in table order, are
// lines[offsets[s] .. offsets[s+1]).
struct BySegment {
    std::vector<std::uint32_t> lines;
    std::vector<std::uint64_t> offsets;
};
BySegment group_by_segment(const LineIds& segments, std::int64_t n_segments);

} // namespace paths_detail
} // namespace vexa
