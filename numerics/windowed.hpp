// Windowed co-occurrence networks: per-line connection vectors built from the
// codes present within a moving window of recent lines of the same segment,
// and their sums per unit.
//
// Layout. A table of n lines and c codes is held with one column per line:
// a c x n matrix, which is the storage of a row-major (n, c) array. Line i
// belongs to segment segments[i] and (for the sums) to unit units[i]; ids are
// dense codes 0 .. count-1, as a factorization of the caller's labels gives
// them.
//
// Presence. Code a is present on line i when its value is finite and > 0;
// NaN, infinities, zero and negative values count as absent
// (numerics/presence.hpp).
//
// Segments and windows. A segment is every line with the same segment id, in
// table order, wherever those lines stand: lines of different segments may
// interleave. The window of line i is the last `window` lines of i's segment
// up to and including i (window >= 1), or all of them (window == 0, "the
// whole segment so far").
//
// The rule. Undirected: line i connects the code pair (a, b), a != b, when
// one of the two is present on line i and the other on any line of its
// window (line i included). Ordered: line i makes the connection a -> b,
// a != b, when b is present on line i and a on any line of its window (line
// i included): a was said in the window, b answers it on line i. A line's
// vector holds 1 for each connection it makes and 0 otherwise, in the order
// of numerics/connections.hpp (k = c(c-1)/2 undirected, c(c-1) ordered).
// The undirected vector of a line is the elementwise maximum of its
// ordered entries a -> b and b -> a.
//
// Work and memory. Lines are visited once, in table order. Each segment keeps
// the window of numerics/window_ring.hpp: O(c * window) bits plus O(c)
// counts per segment on top of the result, and a line costs
// O(c/64 + |present| * |union|) word operations at most. Up to 16 codes a
// line's connections come from tables in a few word operations, and the unit sums gather in byte
// counters (8 bytes per 8 pairs per unit) flushed every 255 lines of a unit. Counts are exact
// integers.
//
// Threads. With threads > 1, tables of 2^15 lines or more are split, with
// at least 2^14 lines per thread (numerics/parallel.hpp): the presence and
// the factorizations into tasks (runs of lines, one label column), the
// windows and sums into groups of segment ids. All threads add to the one
// result, a unit's column under a lock of its own (one of 256, by unit
// number), so the memory beyond the result does not grow with the threads
// but by the byte counters (about k/8 words per unit and thread, an eighth
// of a result each) up to 16 codes, and not at all beyond. Sums are exact
// integers: results never depend on the number of threads or the order in
// which they add.
//
// Cancellation. Every operation checks for cancellation (numerics/cancel.hpp)
// every few milliseconds of work on each of its threads and then throws
// `cancelled`, after every thread has ended and with all memory released.
//
// Measured (1,000,000 lines x 10 codes, 20,000 segments, 5,000 units, window
// 4; benchmarks/bench_windowed.py, 2 vCPUs): results equal to a NumPy
// formulation of the rule, 12-13x faster on 2 threads and 7x on one, Python
// wrapper and label factorization included. Ordered, 12 codes (132
// connections), the same table otherwise (bench_windowed.py --ordered): 11x a
// NumPy formulation of the ordered rule on 2 threads and on one, 0.95-1.1x the
// time of the undirected call.
//
// Errors (nothing else is thrown besides std::bad_alloc and `cancelled`):
//   std::invalid_argument  ids or labels of another length than the number
//                          of lines; a negative window or count; more
//                          segments (or units) than lines
//   std::out_of_range      an id outside 0 .. count-1
//   std::length_error      2^32 lines or more
// Every error message starts with the operation's name.
#pragma once

#include "numerics/connections.hpp"
#include "numerics/factorize.hpp"
#include "numerics/linalg.hpp"
#include "numerics/presence.hpp"
#include "numerics/window_ring.hpp"

#include <cstdint>

namespace vexa {

// Everything the kernels need from a table, computed concurrently on up to
// `threads` threads: the presence of every code on every line (1 where
// codes(a, i) is finite and > 0, else 0; the shape of `codes`), and the
// factorization of each of `units` and `segments` that is given (not null;
// the other stays empty).
// Domain: any shape, empty included (no lines: empty factorizations).
// Work: O(n*c) for the presence plus factorize_labels per label column.
// Errors: std::invalid_argument when labels do not hold one label per line.
struct PreparedTable {
    Presence presence;
    Factorized units;
    Factorized segments;
};
PreparedTable prepare_table(const arma::mat& codes, const LineIds* units, const LineIds* segments,
                            unsigned threads);

// Sum of the line vectors of each unit's lines: a k x n_units matrix,
// k connections of `kind` (numerics/connections.hpp), column u holding unit u's network (zeros for
// a unit without lines). `units` and `segments` hold one id per line (column of `presence`); any
// nonzero presence byte counts as present. Domain: window >= 0 (0: whole segment); ids in 0 ..
// count-1. Degenerate: fewer than two codes give a 0 x n_units matrix (ids still checked); no lines
// give zeros. Work: see "Work and memory"; memory: the result, the windows and, up to 16 codes,
// byte counters per thread (see "Threads"). Errors: as listed above.
arma::mat windowed_unit_networks(const Presence& presence, const LineIds& units,
                                 std::int64_t n_units, const LineIds& segments,
                                 std::int64_t n_segments, std::int64_t window, unsigned threads,
                                 ConnectionKind kind = ConnectionKind::undirected);

// The line vectors themselves: a k x n matrix of 0.0/1.0, column i holding
// line i's vector. Domain, degenerate inputs and errors as for
// windowed_unit_networks (no unit ids); each thread writes the columns of its
// own lines, so memory beyond the result is the windows'.
arma::mat windowed_line_networks(const Presence& presence, const LineIds& segments,
                                 std::int64_t n_segments, std::int64_t window, unsigned threads,
                                 ConnectionKind kind = ConnectionKind::undirected);

} // namespace vexa
