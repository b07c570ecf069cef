/*
 * Turns coded lines into one projected point per line, each placing the normalised connection
 * counts accumulated so far on the loadings. For every line, a window object yields the line's
 * code bits and the window's, line_pairs lists the connections they form, and add_line folds these
 * into a running network and writes that line's output column. Networks run per unit over all
 * lines, or restart in every segment, where group_by_segment first gathers each segment's lines.
 * Threads split the work by unit or by segment, so one thread owns each running network and
 * updates it in line order.
 */
#include "numerics/paths.hpp"

#include "numerics/bits.hpp"
#include "numerics/parallel.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace vexa {
namespace paths_detail {
namespace {

constexpr arma::uword kBits = 64;

// Each thread gets at least this many lines: starting one costs tens of
// microseconds.
constexpr std::uint64_t kLinesPerThread = std::uint64_t(1) << 14;

} // namespace

// The caller supplies room in pairs for layout.size() entries: a connection comes out at most once
// per line, however often its codes occur in the window.
unsigned line_pairs(const Connections& layout, const std::uint64_t* now, const std::uint64_t* all,
                    arma::uword words, std::uint32_t* pairs) {
    unsigned n = 0;
    if (layout.ordered()) {
        // a -> b for b on this line and a anywhere in the window.
        ring::for_each_bit(now, words, [&](arma::uword b) {
            // Both directions arise when two codes share the line: with codes 1 and 2 now and 0,
            // 1, 2 in the window, this yields 0->1, 2->1, 0->2 and 1->2.
            ring::for_each_bit(all, words, [&](arma::uword a) {
                if (a != b) pairs[n++] = std::uint32_t(layout.index(a, b));
            });
        });
        return n;
    }
    // Pairs (a, b) with a on this line and b anywhere in the window; a pair
    // of two codes of this line is taken from its smaller code only.
    for (arma::uword wa = 0; wa < words; ++wa) {
        for (std::uint64_t x = now[wa]; x != 0; x &= x - 1) {
            const unsigned bit = bits::lowest(x);
            const arma::uword a = wa * kBits + bit;
            for (arma::uword wb = 0; wb < words; ++wb) {
                std::uint64_t y = all[wb];
                // Smaller codes of this line have already had their turn as a and taken the pair,
                // so only window codes absent from this line remain. With codes 1 and 3 now and 0,
                // 1, 3 in the window, code 1 gives (1,0) and (1,3), and code 3 gives only (3,0).
                if (wb < wa) {
                    y &= ~now[wb];
                } else if (wb == wa) {
                    // Drop a itself and this line's codes below a.
                    const std::uint64_t below = (std::uint64_t(1) << bit) - 1;
                    y &= ~((now[wb] & below) | (std::uint64_t(1) << bit));
                }
                for (; y != 0; y &= y - 1)
                    pairs[n++] = std::uint32_t(layout.index(a, wb * kBits + bits::lowest(y)));
            }
        }
    }
    return n;
}

// Indices refer to a layout of words * 64 codes, the full bit capacity, not to the number of codes
// in use.
unsigned line_pairs(const std::uint64_t* now, const std::uint64_t* all, arma::uword words,
                    std::uint32_t* pairs) {
    return line_pairs(Connections(ConnectionKind::undirected, words * kBits), now, all, words,
                      pairs);
}

// Counting sort: counts go one place to the right, so the prefix sum leaves each segment's start
// at offsets[s] and its end at offsets[s + 1]. Lines keep ascending order within a segment, which
// the running sums need. Segments {1, 0, 1} give offsets {0, 1, 3} and lines {1, 0, 2}. Ids must
// already lie in 0..n_segments-1.
BySegment group_by_segment(const LineIds& segments, std::int64_t n_segments) {
    BySegment g;
    g.offsets.assign(std::size_t(n_segments) + 1, 0);
    for (arma::uword i = 0; i < segments.n_elem; ++i) ++g.offsets[std::size_t(segments[i]) + 1];
    for (std::size_t s = 0; s < std::size_t(n_segments); ++s) g.offsets[s + 1] += g.offsets[s];
    std::vector<std::uint64_t> next(g.offsets.begin(), g.offsets.end() - 1);
    g.lines.resize(segments.n_elem);
    for (arma::uword i = 0; i < segments.n_elem; ++i)
        g.lines[next[std::size_t(segments[i])]++] = std::uint32_t(i);
    return g;
}

} // namespace paths_detail

namespace {

using namespace paths_detail;

// A running network: its connection counts, squared norm and product with
// the loadings.
struct Running {
    std::uint32_t* counts;
    double* squared_norm;
    double* projected; // m values
};

// Adds a line's pairs to `r` and writes its point into `out` (m values).
inline void add_line(const Running& r, const std::uint32_t* pairs, unsigned n_pairs,
                     const arma::mat& lt, const arma::vec& centred, double* out) {
    const arma::uword m = lt.n_rows;
    for (unsigned p = 0; p < n_pairs; ++p) {
        // Raising a count r to r + 1 changes its square by 2r + 1 (from 2 to 3: 4 + 5 = 9), so the
        // norm stays current without a pass over all connections. The old count must be read
        // before the increment.
        const std::uint32_t j = pairs[p];
        *r.squared_norm += 2.0 * double(r.counts[j]) + 1.0;
        ++r.counts[j];
        const double* row = lt.colptr(j);
        for (arma::uword c = 0; c < m; ++c) r.projected[c] += row[c];
    }
    // Until a unit has a connection, the norm is 0; its point is then the origin minus the
    // projected centre, not NaN.
    const double q = *r.squared_norm;
    const double norm = std::sqrt(q);
    for (arma::uword c = 0; c < m; ++c)
        out[c] = (q > 0.0 ? r.projected[c] / norm : 0.0) - centred[c];
}

} // namespace

arma::mat running_paths(const Presence& presence, const LineIds& units, std::int64_t n_units,
                        const LineIds& segments, std::int64_t n_segments, std::int64_t window,
                        const arma::vec& centre, const arma::mat& loadings, bool reset_by_segment,
                        unsigned threads, ConnectionKind kind) {
    const char* who = "running_paths";
    const arma::uword n = presence.n_cols, c = presence.n_rows;
    const Connections layout(kind, c);
    const arma::uword k = layout.size();
    // group_by_segment stores line numbers in 32 bits.
    if (n >= (arma::uword(1) << 32)) throw std::length_error("running_paths: 2^32 lines or more");
    if (window < 0)
        throw std::invalid_argument("running_paths: window must be >= 0 (0: the whole segment); "
                                    "got " +
                                    std::to_string(window));
    check_ids(who, "units", units, n, n_units);
    check_ids(who, "segments", segments, n, n_segments);
    if (centre.n_elem != k || loadings.n_rows != k)
        throw std::invalid_argument("running_paths: centre and loadings must have one row per "
                                    "connection (" +
                                    std::to_string(k) + "); got " + std::to_string(centre.n_elem) +
                                    " and " + std::to_string(loadings.n_rows));
    const arma::uword m = loadings.n_cols;
    // Transposed so that the loadings of one connection are contiguous for add_line.
    const arma::mat lt = loadings.t();
    // Projection is linear, so projecting the centre once and subtracting it from each point
    // equals centring every normalised network first.
    const arma::vec centred = (centre.t() * loadings).t();
    arma::mat out(m, n, arma::fill::none);
    if (n == 0) return out;

    if (!reset_by_segment) {
        const unsigned parts = parts_for(threads, n, kLinesPerThread, std::uint64_t(n_units));
        std::vector<std::uint32_t> counts(std::size_t(n_units) * k, 0);
        std::vector<double> squared(std::size_t(n_units), 0.0);
        std::vector<double> projected(std::size_t(n_units) * m, 0.0);
        std::vector<std::uint64_t> lengths(std::size_t(n_segments), 0);
        for (arma::uword i = 0; i < n; ++i) ++lengths[std::size_t(segments[i])];
        run_parts(parts, [&](unsigned part, part_progress& progress) {
            Windows windows(c, window, lengths);
            std::vector<std::uint32_t> pairs(std::max<arma::uword>(k, 1));
            const arma::uword words = windows.words();
            std::vector<std::uint64_t> now(words), all(words);
            // Every part pushes every line, because a window spans the lines of all units in its
            // segment; skipping other parts' lines would lose their codes. Only units with u %
            // parts == part are accumulated, so the shared arrays and output columns have one
            // writer each.
            for (arma::uword i = 0; i < n; ++i) {
                const auto u = std::size_t(units[i]);
                windows.push(std::size_t(segments[i]), presence.colptr(i), now.data(), all.data());
                progress.add(c);
                if (u % parts != part) continue;
                const unsigned np = line_pairs(layout, now.data(), all.data(), words, pairs.data());
                add_line({counts.data() + u * k, &squared[u], projected.data() + u * m},
                         pairs.data(), np, lt, centred, out.colptr(i));
            }
        });
        return out;
    }

    const BySegment by = group_by_segment(segments, n_segments);
    const unsigned parts = parts_for(threads, n, kLinesPerThread, std::uint64_t(n_segments));
    run_parts(parts, [&](unsigned part, part_progress& progress) {
        // Per unit of the segment walked: its slot, valid while stamp == s.
        std::vector<std::int64_t> stamp(std::size_t(n_units), -1);
        std::vector<std::uint32_t> slot(std::size_t(n_units), 0);
        std::vector<std::uint32_t> counts;
        std::vector<double> squared, projected;
        std::vector<std::uint32_t> pairs(std::max<arma::uword>(k, 1));
        const arma::uword words = words_of(c);
        std::vector<std::uint64_t> now(words), all(words);
        // Segments are dealt out in strides: with 3 parts, part 1 walks segments 1, 4, 7 and so
        // on.
        for (std::int64_t s = part; s < n_segments; s += parts) {
            Windows win(c, window, {by.offsets[s + 1] - by.offsets[s]});
            std::uint32_t used = 0;
            for (std::uint64_t at = by.offsets[s]; at < by.offsets[s + 1]; ++at) {
                const arma::uword i = by.lines[at];
                const auto u = std::size_t(units[i]);
                // First line of this unit in the segment: it takes the next slot, which is cleared
                // because an earlier segment may have used it. Slots keep the buffers as large as
                // the most units met in one segment, not n_units.
                if (stamp[u] != s) {
                    stamp[u] = s;
                    slot[u] = used++;
                    if (counts.size() < std::size_t(used) * k) {
                        counts.resize(std::size_t(used) * k);
                        squared.resize(used);
                        projected.resize(std::size_t(used) * m);
                    }
                    std::fill_n(counts.begin() + std::ptrdiff_t(slot[u] * k), k, 0U);
                    squared[slot[u]] = 0.0;
                    std::fill_n(projected.begin() + std::ptrdiff_t(slot[u] * m), m, 0.0);
                }
                win.push(0, presence.colptr(i), now.data(), all.data());
                const unsigned np = line_pairs(layout, now.data(), all.data(), words, pairs.data());
                progress.add(c + np * m);
                const std::size_t q = slot[u];
                // Pointers are taken only here, after any resize above, which may move the
                // buffers.
                add_line({counts.data() + q * k, &squared[q], projected.data() + q * m},
                         pairs.data(), np, lt, centred, out.colptr(i));
            }
        }
    });
    return out;
}

} // namespace vexa
