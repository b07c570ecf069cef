// Paths: each line's running network of its unit, placed in a projection.
//
// Input. The table is held as in numerics/windowed.hpp: a c x n presence
// matrix (column per line, any nonzero byte counts as present), one unit id
// and one segment id per line (dense ids 0 .. count-1), and the window of
// the line rule there (window >= 1 lines of the segment up to and including
// the line, or 0 for the whole segment so far). Line i's vector holds 1 for
// each code pair it connects and 0 otherwise, over the k = c(c-1)/2
// connections in upper-triangle order ((r, s), r < s, at s(s-1)/2 + r):
// exactly the columns of windowed_line_networks.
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
// state (a ring of min(window, segment length) - 1 code sets of ceil(c/64)
// words, or one union for the whole-segment window; one copy per thread);
// per unit (or, with reset_by_segment, per unit of the segment being
// walked) k 32-bit counts, the squared norm and m sums; with
// reset_by_segment an index of the lines by segment (4 bytes a line). A line
// costs O(window * c/64 + |present| * |window union| + |pairs| * m): the
// ring is ORed afresh for every line, so the kernel is meant for short
// windows.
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

#include "numerics/linalg.hpp"
#include "numerics/windowed.hpp"

#include <cstdint>
#include <vector>

namespace vexa {

arma::mat running_paths(const Presence& presence, const LineIds& units, std::int64_t n_units,
                        const LineIds& segments, std::int64_t n_segments, std::int64_t window,
                        const arma::vec& centre, const arma::mat& loadings, bool reset_by_segment,
                        unsigned threads);

namespace paths_detail {

// The windows of a set of segments, advanced line by line. push() takes the
// next line of segment s (its c presence bytes) and writes its code set and
// the union of the code sets of its window (both of words_of(c) words).
// Per segment a ring of min(window, length) - 1 code sets (or, for the
// whole-segment window, one union) in one flat array: at most lines x
// words_of(c) words in all. `lengths` gives each segment's number of lines.
inline arma::uword words_of(arma::uword n_codes) {
    return (n_codes + 63) / 64;
}
class Windows {
  public:
    Windows(arma::uword n_codes, std::int64_t window, const std::vector<std::uint64_t>& lengths);
    void push(std::size_t s, const std::uint8_t* line, std::uint64_t* now, std::uint64_t* all);
    arma::uword words() const { return words_; }

  private:
    arma::uword n_codes_, words_;
    bool whole_;
    std::vector<std::uint64_t> offset_; // segment s's words: state_[offset_[s] .. offset_[s+1])
    std::vector<std::uint64_t> head_;   // the oldest slot's first word, from offset_[s]
    std::vector<std::uint64_t> state_;
};

// The connections a line with code set `now` and window union `all` (a
// superset of now) connects: the pairs (a, b), a != b, of one code of now
// and one of all, each once, in no particular order (at most k). Returns
// their number.
unsigned line_pairs(const std::uint64_t* now, const std::uint64_t* all, arma::uword words,
                    std::uint32_t* pairs);

// Checks ids (one per line, within 0 .. count-1) and counts (0 .. lines);
// `who` starts the messages.
void check_ids(const char* who, const char* name, const LineIds& ids, arma::uword n_lines,
               std::int64_t count);

// Lines grouped by segment: segment s's lines, in table order, are
// lines[offsets[s] .. offsets[s+1]).
struct BySegment {
    std::vector<std::uint32_t> lines;
    std::vector<std::uint64_t> offsets;
};
BySegment group_by_segment(const LineIds& segments, std::int64_t n_segments);

} // namespace paths_detail
} // namespace vexa
