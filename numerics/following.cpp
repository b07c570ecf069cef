/*
 * Measures how far unit b's lines lie from unit a's at each lag up to a limit, and finds the lag
 * with the smallest mean distance. follow checks its input, sorts the lines into an Index, lists
 * the rows and runs Follower::run on each as a task. There prepare works out once per segment what
 * shuffling cannot change, add sums distances under an order of a's code rows, and best_of picks
 * the lag. Shuffled orders put through the same steps give the p-value and the band. Tasks share
 * read-only data and write separate elements of the result.
 */
#include "numerics/following.hpp"

#include "numerics/cancel.hpp"
#include "numerics/parallel.hpp"
#include "numerics/paths.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa {
namespace {

using namespace paths_detail;

// Marks a value in the result that has too few pairs behind it or, for p_value, lo and hi, no
// draws.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// SplitMix64 (Steele, Lea and Flood, "Fast splittable pseudorandom number
// generators", OOPSLA 2014): the shuffles' generator, the same on every
// platform (std::shuffle's algorithm is not).
struct SplitMix {
    std::uint64_t state;
    std::uint64_t next() {
        // The state steps by a fixed odd constant, wrapping at 2^64, so it visits all 2^64 values
        // before it repeats. The scrambling below works on a copy and leaves the state alone.
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Uniform in 0 .. bound-1 (bound >= 1), by Lemire's multiply and reject.
    std::uint64_t below(std::uint64_t bound) {
        // The high half of the 128-bit product is the result, already below bound; the low half
        // tells whether this draw must be rejected to keep the values equally likely.
        unsigned __int128 x = (unsigned __int128)next() * bound;
        auto low = std::uint64_t(x);
        if (low < bound) {
            // This is 2^64 mod bound, computed by unsigned wrap-around. For bound 3 it is 1, so
            // only a low half of 0 is drawn again. It is always below bound, so the division can
            // be skipped whenever low >= bound.
            const std::uint64_t floor = (0 - bound) % bound;
            while (low < floor) {
                x = (unsigned __int128)next() * bound;
                low = std::uint64_t(x);
            }
        }
        return std::uint64_t(x >> 64);
    }
};

// Folds v into the hash h and scrambles the result. The two arguments enter differently, so the
// order in which values are folded in matters.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
    SplitMix g{h ^ (v + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2))};
    return g.next();
}

// The generator's start depends only on the seed, the segment and the ordered pair of units. Draws
// are therefore the same whatever the number of threads or the other rows of the call.
SplitMix stream(std::uint64_t seed, std::int64_t s, std::int64_t a, std::int64_t b) {
    return SplitMix{mix(mix(mix(seed, std::uint64_t(s)), std::uint64_t(a)), std::uint64_t(b))};
}

// One draw: a Fisher-Yates shuffle of the order the previous draw left.
void shuffle(std::vector<std::uint32_t>& order, SplitMix& rng) {
    // Position j - 1 swaps with one of 0 .. j - 1, itself included. An order of 0 or 1 entries
    // takes nothing from the generator.
    for (std::size_t j = order.size(); j > 1; --j) std::swap(order[j - 1], order[rng.below(j)]);
}

// Packs a line's c presence bytes into bits, any non-zero byte counting as present: code 70
// becomes bit 6 of word 1. The words are cleared first, so out may hold an earlier set.
void code_set(const std::uint8_t* line, arma::uword c, std::uint64_t* out) {
    std::fill_n(out, words_of(c), 0);
    for (arma::uword a = 0; a < c; ++a)
        if (line[a] != 0) out[a / 64] |= std::uint64_t(1) << (a % 64);
}

// Lines of each segment, and within a segment its positions sorted by unit
// (then position): a unit's lines in a segment are one run.
struct Index {
    BySegment by;
    std::vector<std::uint32_t> pos; // by segment, positions sorted by (unit, position)
    // Borrowed from the caller's table, which must outlive the index.
    const LineIds* units;
    std::int64_t unit_at(std::uint64_t lo, std::uint32_t p) const {
        return (*units)[by.lines[lo + p]];
    }
    // Unit u's positions in segment s (ascending).
    std::pair<const std::uint32_t*, const std::uint32_t*> run(std::int64_t s,
                                                              std::int64_t u) const {
        const std::uint64_t lo = by.offsets[std::size_t(s)], hi = by.offsets[std::size_t(s) + 1];
        const std::uint32_t* first = pos.data() + lo;
        const std::uint32_t* last = pos.data() + hi;
        const auto key = [&](std::uint32_t p) { return unit_at(lo, p); };
        // Positions are sorted by unit within the segment, so two binary searches bound the run.
        // For a unit without lines here both stop at the same place and the run is empty.
        const auto* b =
            std::partition_point(first, last, [&](std::uint32_t p) { return key(p) < u; });
        const auto* e = std::partition_point(b, last, [&](std::uint32_t p) { return key(p) <= u; });
        return {b, e};
    }
    // The units of segment s, ascending.
    void present(std::int64_t s, std::vector<std::int64_t>& out) const {
        out.clear();
        const std::uint64_t lo = by.offsets[std::size_t(s)], hi = by.offsets[std::size_t(s) + 1];
        // Equal units are neighbours in pos, so comparing with the last one stored is enough to
        // drop repeats. make_rows relies on the ascending result for its binary search.
        for (std::uint64_t q = lo; q < hi; ++q) {
            const std::int64_t u = unit_at(lo, pos[q]);
            if (out.empty() || out.back() != u) out.push_back(u);
        }
    }
};

Index make_index(const LineIds& units, const LineIds& segments, std::int64_t n_segments) {
    Index ix{group_by_segment(segments, n_segments), {}, &units};
    ix.pos.resize(ix.by.lines.size());
    for (std::size_t s = 0; s + 1 < ix.by.offsets.size(); ++s) {
        const std::uint64_t lo = ix.by.offsets[s], hi = ix.by.offsets[s + 1];
        // Positions count from the segment's start, not from the table's. They fit 32 bits because
        // follow refuses 2^32 lines or more.
        for (std::uint64_t q = lo; q < hi; ++q) ix.pos[q] = std::uint32_t(q - lo);
        // Stability keeps each unit's positions ascending, as they were filled in. The lag loops
        // and searches of Follower::prepare need that order.
        std::stable_sort(ix.pos.begin() + std::ptrdiff_t(lo), ix.pos.begin() + std::ptrdiff_t(hi),
                         [&](std::uint32_t p, std::uint32_t q) {
                             return ix.unit_at(lo, p) < ix.unit_at(lo, q);
                         });
    }
    return ix;
}

// What the statistic reads of one segment of a row, with its draws' state.
struct Segment {
    std::int64_t s = 0;
    // Start of the segment in the index: position p is line by.lines[lo + p].
    std::uint64_t lo = 0;
    std::size_t len = 0;
    // Both point into Index::pos, so the index must outlive the segment.
    const std::uint32_t *at = nullptr, *bt = nullptr; // a's and b's positions
    std::size_t na = 0, nb = 0;
    std::vector<std::uint64_t> aset, bset;   // code sets (rows, lines, path)
    std::vector<std::uint32_t> pi, pj, plag; // pairs compared (rows, lines)
    // Rebuild (lines, path): per target line (a's, then b's) the union of the
    // code sets of the other units' lines in its window, and the a-lines in
    // its window: [a0, a1) of a's lines.
    std::vector<std::uint64_t> fixed;
    std::vector<std::uint32_t> a0, a1;
    std::vector<std::int32_t> latest; // path: a's latest line at each time
    // Kept from draw to draw, since each shuffle starts from the order the last one left; it
    // begins as 0 .. na - 1.
    std::vector<std::uint32_t> order;
    SplitMix rng{0};
};

// Work space of one row.
struct Work {
    std::vector<double> sums, dist;
    // sweep_counts[k] is the number of points that have a partner at exactly k lags; sweep turns
    // it into counts per lag.
    std::vector<std::int64_t> counts, sweep_counts;
    // rows: per lag, the pairs at each number of differing codes; the sums
    // are taken from them in one order, so that equal multisets of
    // distances give equal means whatever the draw.
    std::vector<std::int64_t> hist;
    std::vector<double> ax, ay, bx, by; // points of a's and b's lines
    // `all` is the union of codes in the current target's window; prefix holds, for i = 0 .. na,
    // the union of a's first i code rows under the current order.
    std::vector<std::uint64_t> all, prefix;
    std::vector<std::uint32_t> pairs, touched_a, touched_b, cnt_a, cnt_b;
};

// The core's sweep for integer times, added into sums and counts (index i is
// lag i - L): A's points (ax, ay) at positions `at` against B's latest point
// at a time <= t - lag, found through B's `latest` table (index of the
// latest B line at time t stored at t + L). Point by point of A the lags
// with a partner are a prefix of 0 .. 2L, their partners a run of B's lines:
// the distances to that run are computed once, then each lag's sum takes its
// partner's, in A's order as the core adds them.
void sweep(const double* ax, const double* ay, const std::uint32_t* at, std::size_t n_at,
           const double* bx, const double* by, const std::uint32_t* bt, std::size_t n_bt,
           const std::vector<std::int32_t>& latest, std::int64_t L, double* sums,
           std::int64_t* counts, Work& w, part_progress& progress) {
    const auto m = std::size_t(2 * L + 1);
    w.sweep_counts.assign(m + 1, 0);
    if (w.dist.size() < n_bt) w.dist.resize(n_bt);
    progress.add(n_at * m);
    // With no B line this maximum makes reach negative for every point, so each is booked as
    // having no partner and the table is not read.
    const std::int64_t first_b = n_bt == 0 ? std::numeric_limits<std::int64_t>::max() : bt[0];
    for (std::size_t j = 0; j < n_at; ++j) {
        // Index i asks for B's latest line at time at[j] + L - i, which exists from first_b on.
        // With L = 2, at[j] = 3 and first_b = 4, reach is 2: indices 0 and 1 ask for times 5 and
        // 4.
        const std::int64_t reach = std::int64_t(at[j]) + L - first_b + 1;
        if (reach <= 0) {
            ++w.sweep_counts[0];
            continue;
        }
        const auto stop = std::size_t(std::min<std::int64_t>(reach, std::int64_t(m)));
        ++w.sweep_counts[stop];
        // partner[0] is the entry for time at[j] + L, shifted by the table's own offset L;
        // partner[-i] belongs to lag index i.
        const std::int32_t* partner = latest.data() + at[j] + 2 * L;
        const std::int32_t k_hi = partner[0];
        // Entries do not decrease with time, so the last usable lag has the oldest partner and
        // k_lo .. k_hi covers them all. Stopping at `stop` keeps the -1 entries before B's first
        // line out of reach.
        const std::int32_t k_lo = partner[-std::ptrdiff_t(stop - 1)];
        for (std::int32_t k = k_lo; k <= k_hi; ++k) {
            const double dx = ax[j] - bx[k];
            const double dy = ay[j] - by[k];
            w.dist[std::size_t(k)] = std::sqrt(dx * dx + dy * dy);
        }
        for (std::size_t i = 0; i < stop; ++i)
            sums[i] += w.dist[std::size_t(partner[-std::ptrdiff_t(i)])];
    }
    // The draws pass null: shuffling moves codes between a's lines but no line in time, so the
    // counts of the observed pass still hold.
    if (counts == nullptr) return;
    // A point with `stop` partners counts at indices 0 .. stop - 1, so counts[i] gains the sum of
    // sweep_counts above i. For m = 3 and sweep_counts {1, 0, 2, 3} the gains are 5, 5 and 3.
    std::int64_t past = 0, above = w.sweep_counts[m];
    for (std::size_t i = m; i-- > 0;) {
        past += above;
        above = w.sweep_counts[i];
        counts[i] += past;
    }
}

// A count of 0 means that no lag qualified, and then the mean is NaN. An accepted lag has a count
// of at least 1 because follow requires min_pairs >= 1.
struct Best {
    std::int64_t lag = 0, count = 0;
    double mean = kNaN;
};

// The smallest mean among lags compared min_pairs times or more; ties to the
// smallest |lag|, then the positive one.
Best best_of(const std::vector<double>& sums, const std::vector<std::int64_t>& counts,
             std::int64_t L, std::int64_t min_pairs) {
    Best best;
    for (std::int64_t d = 0; d <= L; ++d) {
        for (const std::int64_t lag : {d, -d}) {
            if (d == 0 && lag < 0) continue;
            const auto i = std::size_t(lag + L);
            if (counts[i] < min_pairs) continue;
            const double mean = sums[i] / double(counts[i]);
            // A NaN accepted first would stay the best, since no mean compares less than NaN.
            if (std::isnan(mean)) continue;
            // The strict comparison lets the lag visited first win a tie, so the order 0, 1, -1,
            // 2, -2, ... is what carries out the tie rule.
            if (best.count == 0 || mean < best.mean) best = Best{lag, counts[i], mean};
        }
    }
    return best;
}

// One column of the result: a pair of units within one segment, or pooled over several, in which
// case segment is -1. segs names only segments where both units have lines.
struct Row {
    std::int64_t segment, a, b, n_segments;
    std::vector<std::int64_t> segs; // segment ids of the row
};

// Computes rows of the result. It keeps references to the table, the specification and the index,
// which must outlive it. Its methods are const and take their work space from run, so several
// threads can share one object.
class Follower {
  public:
    Follower(const FollowingTable& t, const FollowingSpec& spec, const Index& ix)
        : t_(t), spec_(spec), ix_(ix), c_(t.presence.n_rows), words_(words_of(c_)),
          layout_(t.kind, c_), k_(arma::uword(layout_.size())) {
        rebuild_ = spec.statistic != FollowStatistic::rows;
        if (rebuild_) {
            // Transposed, the two loadings of a connection lie side by side in Armadillo's
            // column-major storage, and rebuild_points reads them together. The rows statistic
            // needs neither these nor the centre, and follow does not check them for it.
            lt_ = t.loadings.cols(0, 1).t();
            const arma::rowvec c2 = t.centre.t() * t.loadings.cols(0, 1);
            cx_ = c2[0];
            cy_ = c2[1];
        }
        // Distances between code sets are square roots of whole numbers 0 .. c, hence c + 1
        // entries.
        for (arma::uword d = 0; d <= c_; ++d) root_.push_back(std::sqrt(double(d)));
    }

    // Fills row r of out.
    void run(const Row& row, std::size_t r, FollowingRows& out, part_progress& progress) const;

  private:
    void prepare(Segment& g, std::int64_t L) const;
    void add(Segment& g, const std::vector<std::uint32_t>& order, bool observed, std::int64_t L,
             Work& w, bool with_counts, part_progress& progress) const;
    // rows: the sums from the histogram, which is cleared.
    void finish(Work& w) const {
        if (spec_.statistic != FollowStatistic::rows) return;
        for (std::size_t i = 0; i < w.sums.size(); ++i) {
            double sum = 0.0;
            for (arma::uword d = 0; d <= c_; ++d) {
                // Clearing each cell as it is read leaves the histogram ready for the next draw.
                std::int64_t& h = w.hist[i * (c_ + 1) + d];
                sum += double(h) * root_[d];
                h = 0;
            }
            w.sums[i] = sum;
        }
    }
    void rebuild_points(const Segment& g, const std::vector<std::uint32_t>& order, Work& w,
                        bool running, part_progress& progress) const;

    const FollowingTable& t_;
    const FollowingSpec& spec_;
    const Index& ix_;
    // Members are initialised in this order: words_ and layout_ use c_, and k_ uses layout_.
    arma::uword c_, words_;
    Connections layout_;
    arma::uword k_;
    bool rebuild_;
    arma::mat lt_;
    double cx_ = 0.0, cy_ = 0.0;
    std::vector<double> root_;
};

// Fills everything about a segment that stays the same in every draw. Both units must have a line
// in it, and g's lo, len, positions and line counts must be set before.
void Follower::prepare(Segment& g, std::int64_t L) const {
    const arma::uword W = words_;
    const auto line = [&](std::uint32_t p) { return t_.presence.colptr(ix_.by.lines[g.lo + p]); };
    g.aset.assign(g.na * W, 0);
    g.bset.assign(g.nb * W, 0);
    for (std::size_t i = 0; i < g.na; ++i) code_set(line(g.at[i]), c_, g.aset.data() + i * W);
    for (std::size_t j = 0; j < g.nb; ++j) code_set(line(g.bt[j]), c_, g.bset.data() + j * W);
    if (spec_.statistic != FollowStatistic::path) {
        // b's line at t against a's at t - lag, 1 <= |lag| <= L.
        g.pi.clear();
        g.pj.clear();
        g.plag.clear();
        // b's positions ascend, so the first a-line within reach only moves forward and no search
        // is needed for each b-line.
        std::size_t first = 0;
        for (std::size_t j = 0; j < g.nb; ++j) {
            const std::int64_t tb = g.bt[j];
            while (first < g.na && std::int64_t(g.at[first]) < tb - L) ++first;
            for (std::size_t i = first; i < g.na && std::int64_t(g.at[i]) <= tb + L; ++i) {
                g.pi.push_back(std::uint32_t(i));
                g.pj.push_back(std::uint32_t(j));
                // The lag is b's time less a's, shifted by L to start at 0: with L = 2, b at 5 and
                // a at 3 give index 4, lag 2. A line belongs to one unit, so no pair has lag 0 and
                // lag0_distance is NaN for the rows and lines statistics.
                g.plag.push_back(std::uint32_t(tb - std::int64_t(g.at[i]) + L));
            }
        }
    } else {
        // a's latest line at each time t = -L .. len - 1 + L, stored at t + L.
        g.latest.assign(g.len + 2 * std::size_t(L), -1);
        // Shifted so that it can be indexed by time, negative times included. Times before a's
        // first line keep -1.
        std::int32_t* latest = g.latest.data() + L;
        for (std::size_t i = 0; i < g.na; ++i) {
            // Each line stays the latest until a's next one; the last stays so to the end of the
            // table, which lets negative lags ask for times past the segment's end.
            const std::size_t until = i + 1 < g.na ? g.at[i + 1] : g.len + std::size_t(L);
            std::fill(latest + g.at[i], latest + until, std::int32_t(i));
        }
    }
    if (!rebuild_) return;
    // Per target (a's lines, then b's): the other units' code sets in its
    // window, and the range of a's lines there.
    const std::size_t n_targets = g.na + g.nb;
    // "Other" means any unit but a, so b's lines are included. Only a's codes are shuffled, so
    // these unions serve every draw.
    g.fixed.assign(n_targets * W, 0);
    g.a0.resize(n_targets);
    g.a1.resize(n_targets);
    std::vector<std::uint64_t> set(W);
    const std::int64_t a_unit = ix_.unit_at(g.lo, g.at[0]);
    const auto target_at = [&](std::size_t q) { return q < g.na ? g.at[q] : g.bt[q - g.na]; };
    if (t_.window == 0) {
        // Whole segment so far: one walk, the union of other units' lines.
        std::vector<std::uint64_t> acc(W, 0);
        std::size_t ia = 0, ib = 0, next_a = 0;
        // Walks the segment's positions until each target has its union. The line at p is taken in
        // before the targets at p are served, so a target's window includes its own line.
        for (std::uint32_t p = 0; ia < g.na || ib < g.nb; ++p) {
            if (ix_.unit_at(g.lo, p) != a_unit) {
                code_set(line(p), c_, set.data());
                for (arma::uword x = 0; x < W; ++x) acc[x] |= set[x];
            } else {
                ++next_a;
            }
            for (; ia < g.na && g.at[ia] == p; ++ia) {
                std::copy_n(acc.data(), W, g.fixed.data() + ia * W);
                g.a0[ia] = 0;
                // next_a already counts a line of a at p, so [0, a1) is the a-lines up to and
                // including the target.
                g.a1[ia] = std::uint32_t(next_a);
            }
            for (; ib < g.nb && g.bt[ib] == p; ++ib) {
                std::copy_n(acc.data(), W, g.fixed.data() + (g.na + ib) * W);
                g.a0[g.na + ib] = 0;
                g.a1[g.na + ib] = std::uint32_t(next_a);
            }
        }
        return;
    }
    for (std::size_t q = 0; q < n_targets; ++q) {
        const std::uint32_t tq = target_at(q);
        // The window is the last t_.window positions up to tq, cut off at the segment's start: for
        // a window of 4, tq = 10 starts at 7 and tq = 2 at 0. Testing before subtracting avoids
        // unsigned wrap-around.
        const std::uint32_t from =
            tq + 1 >= std::uint32_t(t_.window) ? tq + 1 - std::uint32_t(t_.window) : 0;
        std::uint64_t* f = g.fixed.data() + q * W;
        for (std::uint32_t p = from; p <= tq; ++p) {
            if (ix_.unit_at(g.lo, p) == a_unit) continue;
            code_set(line(p), c_, set.data());
            for (arma::uword x = 0; x < W; ++x) f[x] |= set[x];
        }
        // The two searches give the a-lines at positions from .. tq, both ends included; the range
        // is empty when a has none there.
        g.a0[q] = std::uint32_t(std::lower_bound(g.at, g.at + g.na, from) - g.at);
        g.a1[q] = std::uint32_t(std::upper_bound(g.at, g.at + g.na, tq) - g.at);
    }
}

// The points of a's and b's lines under `order` (a's line i holding the
// code row of a's line order[i]): each line's own vector placed, or with
// `running` each unit's running network from the segment's start.
void Follower::rebuild_points(const Segment& g, const std::vector<std::uint32_t>& order, Work& w,
                              bool running, part_progress& progress) const {
    const arma::uword W = words_;
    const std::size_t n_targets = g.na + g.nb;
    w.all.resize(W);
    w.pairs.resize(std::max<arma::uword>(k_, 1));
    w.ax.resize(g.na);
    w.ay.resize(g.na);
    w.bx.resize(g.nb);
    w.by.resize(g.nb);
    const auto a_row = [&](std::size_t i) { return g.aset.data() + std::size_t(order[i]) * W; };
    if (t_.window == 0) {
        // With no window limit a target needs the union of a's rows from the first on, so one
        // table of prefix unions replaces a loop over a's rows per target.
        w.prefix.assign((g.na + 1) * W, 0);
        for (std::size_t i = 0; i < g.na; ++i)
            for (arma::uword x = 0; x < W; ++x)
                w.prefix[(i + 1) * W + x] = w.prefix[i * W + x] | a_row(i)[x];
    }
    if (running) {
        // New entries start at 0 and later calls change nothing here, so the counts must be zero
        // again whenever this method returns.
        w.cnt_a.resize(k_);
        w.cnt_b.resize(k_);
    }
    // Running squared lengths and projected sums of the two units. They restart at every call, and
    // so in every segment. Targets come in time order within each unit, which the running networks
    // need.
    double qa = 0.0, qb = 0.0, pxa = 0.0, pya = 0.0, pxb = 0.0, pyb = 0.0;
    for (std::size_t q = 0; q < n_targets; ++q) {
        const bool is_a = q < g.na;
        const std::uint64_t* now = is_a ? a_row(q) : g.bset.data() + (q - g.na) * W;
        const std::uint64_t* f = g.fixed.data() + q * W;
        if (t_.window == 0) {
            const std::uint64_t* pre = w.prefix.data() + std::size_t(g.a1[q]) * W;
            for (arma::uword x = 0; x < W; ++x) w.all[x] = f[x] | pre[x];
        } else {
            std::copy_n(f, W, w.all.data());
            // The range [a0, a1) was fixed by position; which codes those lines hold depends on
            // the order, so the union is taken anew in each draw.
            for (std::uint32_t i = g.a0[q]; i < g.a1[q]; ++i)
                for (arma::uword x = 0; x < W; ++x) w.all[x] |= a_row(i)[x];
        }
        for (arma::uword x = 0; x < W; ++x) w.all[x] |= now[x];
        const unsigned np = line_pairs(layout_, now, w.all.data(), W, w.pairs.data());
        progress.add(np + W);
        double px = 0.0, py = 0.0, sq = 0.0;
        if (running) {
            std::vector<std::uint32_t>& cnt = is_a ? w.cnt_a : w.cnt_b;
            std::vector<std::uint32_t>& touched = is_a ? w.touched_a : w.touched_b;
            double& qq = is_a ? qa : qb;
            double& rx = is_a ? pxa : pxb;
            double& ry = is_a ? pya : pyb;
            for (unsigned e = 0; e < np; ++e) {
                const std::uint32_t id = w.pairs[e];
                if (cnt[id] == 0) touched.push_back(id);
                // Raising a count from n to n + 1 adds 2n + 1 to the sum of squares: from 2 to 3
                // adds 9 - 4 = 5. This keeps the network's squared length current without visiting
                // its other connections.
                qq += 2.0 * double(cnt[id]) + 1.0;
                ++cnt[id];
                rx += lt_(0, id);
                ry += lt_(1, id);
            }
            px = rx;
            py = ry;
            sq = qq;
        } else {
            for (unsigned e = 0; e < np; ++e) {
                px += lt_(0, w.pairs[e]);
                py += lt_(1, w.pairs[e]);
            }
            // Here each connection counts once, with weight 1, so the squared length is their
            // number.
            sq = double(np);
        }
        const double norm = std::sqrt(sq);
        // A line or network without connections has length 0; it is placed at the origin before
        // centring, which avoids 0 / 0.
        const double x = (sq > 0.0 ? px / norm : 0.0) - cx_;
        const double y = (sq > 0.0 ? py / norm : 0.0) - cy_;
        if (is_a) {
            w.ax[q] = x;
            w.ay[q] = y;
        } else {
            w.bx[q - g.na] = x;
            w.by[q - g.na] = y;
        }
    }
    if (running) {
        // Only the connections that were raised are cleared, so the cost follows the lines read
        // and not the number of possible connections.
        for (const std::uint32_t id : w.touched_a) w.cnt_a[id] = 0;
        for (const std::uint32_t id : w.touched_b) w.cnt_b[id] = 0;
        w.touched_a.clear();
        w.touched_b.clear();
    }
}

// Adds segment g's distances under `order` into w.sums (and its counts into
// w.counts with `with_counts`). `observed` takes the path rule's points from
// the caller's points instead of rebuilding them.
void Follower::add(Segment& g, const std::vector<std::uint32_t>& order, bool observed,
                   std::int64_t L, Work& w, bool with_counts, part_progress& progress) const {
    const arma::uword W = words_;
    if (spec_.statistic == FollowStatistic::path) {
        if (observed) {
            const arma::mat& pts = *t_.points;
            w.ax.resize(g.na);
            w.ay.resize(g.na);
            w.bx.resize(g.nb);
            w.by.resize(g.nb);
            for (std::size_t i = 0; i < g.na; ++i) {
                const auto line = ix_.by.lines[g.lo + g.at[i]];
                w.ax[i] = pts(0, line);
                w.ay[i] = pts(1, line);
            }
            for (std::size_t j = 0; j < g.nb; ++j) {
                const auto line = ix_.by.lines[g.lo + g.bt[j]];
                w.bx[j] = pts(0, line);
                w.by[j] = pts(1, line);
            }
        } else {
            rebuild_points(g, order, w, true, progress);
        }
        // b's lines take the part of A and a's lines that of B, hence the swapped arguments: lag 2
        // sets b's line at time t against a's latest line at t - 2 or before.
        sweep(w.bx.data(), w.by.data(), g.bt, g.nb, w.ax.data(), w.ay.data(), g.at, g.na, g.latest,
              L, w.sums.data(), with_counts ? w.counts.data() : nullptr, w, progress);
        return;
    }
    const std::size_t n = g.pi.size();
    progress.add(n * W + 1);
    if (with_counts)
        for (std::size_t e = 0; e < n; ++e) ++w.counts[g.plag[e]];
    if (spec_.statistic == FollowStatistic::rows) {
        for (std::size_t e = 0; e < n; ++e) {
            const std::uint64_t* x = g.aset.data() + std::size_t(order[g.pi[e]]) * W;
            const std::uint64_t* y = g.bset.data() + std::size_t(g.pj[e]) * W;
            unsigned d = 0;
            // The exclusive-or leaves the codes that only one of the two lines has. Sets 0110 and
            // 0011 give 0101, so d = 2, and finish later adds the square root of 2.
            for (arma::uword q = 0; q < W; ++q) d += unsigned(__builtin_popcountll(x[q] ^ y[q]));
            ++w.hist[std::size_t(g.plag[e]) * (c_ + 1) + d];
        }
        return;
    }
    rebuild_points(g, order, w, false, progress);
    for (std::size_t e = 0; e < n; ++e) {
        const double dx = w.bx[g.pj[e]] - w.ax[g.pi[e]];
        const double dy = w.by[g.pj[e]] - w.ay[g.pi[e]];
        w.sums[g.plag[e]] += std::sqrt(dx * dx + dy * dy);
    }
}

// Sorts v in place and needs at least one value. Five values at q = 0.025 give h = 0.1, a tenth of
// the way from the smallest to the second; with one value hi stays 0 and that value is returned.
double quantile(std::vector<double>& v, double q) {
    // NumPy's default ("linear") rule.
    std::sort(v.begin(), v.end());
    const double h = q * double(v.size() - 1);
    const auto lo = std::size_t(std::floor(h));
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (h - double(lo)) * (v[hi] - v[lo]);
}

void Follower::run(const Row& row, std::size_t r, FollowingRows& out,
                   part_progress& progress) const {
    std::vector<Segment> segs(row.segs.size());
    std::size_t longest = 0;
    for (std::size_t q = 0; q < segs.size(); ++q) {
        Segment& g = segs[q];
        g.s = row.segs[q];
        g.lo = ix_.by.offsets[std::size_t(g.s)];
        g.len = std::size_t(ix_.by.offsets[std::size_t(g.s) + 1] - g.lo);
        const auto ra = ix_.run(g.s, row.a), rb = ix_.run(g.s, row.b);
        g.at = ra.first;
        g.na = std::size_t(ra.second - ra.first);
        g.bt = rb.first;
        g.nb = std::size_t(rb.second - rb.first);
        longest = std::max(longest, g.len);
    }
    // A row's own lags go no further than its longest segment, which may be less than
    // out.lag_span. For a given pair that shares no segment L is 0, no lag qualifies and the row
    // keeps NaN distances.
    const std::int64_t L = std::min<std::int64_t>(spec_.max_lag, std::int64_t(longest));
    const auto m = std::size_t(2 * L + 1);
    const std::int64_t span = out.lag_span;
    const bool null = spec_.permutations > 0;
    Work w;
    w.counts.assign(m, 0);
    w.sums.assign(m, 0.0);
    if (spec_.statistic == FollowStatistic::rows) w.hist.assign(m * (c_ + 1), 0);
    for (Segment& g : segs) {
        prepare(g, L);
        g.order.resize(g.na);
        // The identity order, under which each of a's lines holds its own codes.
        for (std::size_t i = 0; i < g.na; ++i) g.order[i] = std::uint32_t(i);
        add(g, g.order, true, L, w, true, progress);
    }
    finish(w);
    const std::vector<std::int64_t> counts = w.counts;
    const Best obs = best_of(w.sums, counts, L, spec_.min_pairs);
    // Centres the row's lags in the common span: with span 5 and L = 3, its 7 values go to rows 2
    // .. 8 and lag 0 to row 5. The rows outside keep the NaN that follow put there.
    for (std::size_t i = 0; i < m; ++i)
        out.curve(std::size_t(span - L) + i, r) =
            counts[i] >= spec_.min_pairs ? w.sums[i] / double(counts[i]) : kNaN;
    out.segment[r] = row.segment;
    out.unit_a[r] = row.a;
    out.unit_b[r] = row.b;
    out.n_segments[r] = row.n_segments;
    out.best_lag[r] = obs.lag;
    out.n_compared[r] = obs.count;
    out.best_distance[r] = obs.count > 0 ? obs.mean : kNaN;
    out.lag0_distance[r] = counts[std::size_t(L)] >= spec_.min_pairs
                               ? w.sums[std::size_t(L)] / double(counts[std::size_t(L)])
                               : kNaN;
    out.p_value[r] = kNaN;
    out.draws[r] = 0;
    if (!null || obs.count == 0) return;

    // The reference: the observed statistic by the rebuild the draws use.
    double reference = obs.mean;
    if (spec_.statistic == FollowStatistic::path) {
        // The draws rebuild a's and b's points from codes while the observed pass took them from
        // the caller, so the observed value is rebuilt the same way for a like-for-like
        // comparison. This must come before the first shuffle, while the orders are still the
        // identity.
        std::fill(w.sums.begin(), w.sums.end(), 0.0);
        for (Segment& g : segs) add(g, g.order, false, L, w, false, progress);
        reference = best_of(w.sums, counts, L, spec_.min_pairs).mean;
    }
    // One generator per segment, so a segment sees the same sequence of orders whether its row
    // stands alone or pools several segments. permutation_indices starts from the same state.
    for (Segment& g : segs) g.rng = stream(spec_.seed, g.s, row.a, row.b);
    std::vector<double> curves; // draws x lags, lag fastest
    std::int64_t hits = 0, draws = 0;
    for (; draws < spec_.permutations;) {
        std::fill(w.sums.begin(), w.sums.end(), 0.0);
        for (Segment& g : segs) {
            shuffle(g.order, g.rng);
            add(g, g.order, false, L, w, false, progress);
        }
        finish(w);
        ++draws;
        for (std::size_t i = 0; i < m; ++i)
            curves.push_back(counts[i] >= spec_.min_pairs ? w.sums[i] / double(counts[i]) : kNaN);
        const Best nul = best_of(w.sums, counts, L, spec_.min_pairs);
        // A draw that ties with the reference counts as a hit. The rows statistic sums its
        // distances in a fixed order so that such ties are exact.
        hits += nul.count > 0 && nul.mean <= reference;
        if (spec_.stop_after > 0 && hits >= spec_.stop_after) break;
    }
    out.draws[r] = draws;
    // Stopping early after 10 hits in 40 draws gives 10 / 40 = 0.25. Otherwise the observed order
    // counts as one more draw: 4 hits in 999 give 5 / 1000 = 0.005, and the value cannot be 0.
    out.p_value[r] = spec_.stop_after > 0 && hits >= spec_.stop_after
                         ? double(hits) / double(draws)
                         : double(1 + hits) / double(1 + spec_.permutations);
    std::vector<double> at_lag(static_cast<std::size_t>(draws));
    for (std::size_t i = 0; i < m; ++i) {
        if (counts[i] < spec_.min_pairs) continue;
        // Refilled for every lag, because quantile sorts it. There is at least one draw here, as
        // run returned earlier when permutations was 0.
        for (std::size_t d = 0; d < std::size_t(draws); ++d) at_lag[d] = curves[d * m + i];
        out.lo(std::size_t(span - L) + i, r) = quantile(at_lag, 0.025);
        out.hi(std::size_t(span - L) + i, r) = quantile(at_lag, 0.975);
    }
}

// Two null pointers mean that every pair of units is wanted. The range check protects make_rows,
// which uses the units of pairs_a as array indices.
void check_pairs(const LineIds* a, const LineIds* b, std::int64_t n_units) {
    if ((a == nullptr) != (b == nullptr) || (a != nullptr && a->n_elem != b->n_elem))
        throw std::invalid_argument("follow: pairs_a and pairs_b must be given together, "
                                    "of equal lengths");
    if (a == nullptr) return;
    for (const LineIds* p : {a, b})
        for (arma::uword i = 0; i < p->n_elem; ++i)
            if ((*p)[i] < 0 || (*p)[i] >= n_units)
                throw std::out_of_range("follow: pair " + std::to_string(i) + " names unit " +
                                        std::to_string((*p)[i]) + ", outside 0 .. " +
                                        std::to_string(n_units - 1));
    for (arma::uword i = 0; i < a->n_elem; ++i)
        if ((*a)[i] == (*b)[i])
            throw std::invalid_argument("follow: pair " + std::to_string(i) + " names unit " +
                                        std::to_string((*a)[i]) + " twice");
}

// The rows of the call, with their segments.
std::vector<Row> make_rows(const Index& ix, std::int64_t n_units, std::int64_t n_segments,
                           const LineIds* pa, const LineIds* pb, bool by_pair) {
    std::vector<Row> rows;
    std::vector<std::int64_t> present;
    // Given pairs by unit a: given[first[a] .. first[a+1]) (indices of pairs).
    std::vector<std::uint64_t> first;
    std::vector<std::uint64_t> given;
    if (pa != nullptr) {
        first.assign(std::size_t(n_units) + 1, 0);
        // A counting sort by unit a that keeps the given order within a unit. For pairs_a = {2, 0,
        // 2} and 3 units, first becomes {0, 1, 1, 3} and given {1, 0, 2}.
        for (arma::uword i = 0; i < pa->n_elem; ++i) ++first[std::size_t((*pa)[i]) + 1];
        for (std::size_t u = 0; u < std::size_t(n_units); ++u) first[u + 1] += first[u];
        std::vector<std::uint64_t> next(first.begin(), first.end() - 1);
        given.resize(pa->n_elem);
        for (arma::uword i = 0; i < pa->n_elem; ++i) given[next[std::size_t((*pa)[i])]++] = i;
    }
    // (a, b, segment) of every row-segment, in by-segment row order.
    struct Triple {
        std::int64_t a, b, s;
        std::uint64_t g;
    };
    std::vector<Triple> triples;
    for (std::int64_t s = 0; s < n_segments; ++s) {
        ix.present(s, present);
        if (pa == nullptr) {
            // Units ascend, so each unordered pair appears once, with a < b; given pairs below
            // keep the direction the caller chose.
            for (std::size_t i = 0; i < present.size(); ++i)
                for (std::size_t j = i + 1; j < present.size(); ++j)
                    triples.push_back({present[i], present[j], s, 0});
        } else {
            for (const std::int64_t a : present)
                for (std::uint64_t q = first[std::size_t(a)]; q < first[std::size_t(a) + 1]; ++q) {
                    // A pair counts in a segment only when both units have lines there, which
                    // prepare relies on when it reads a's first position.
                    const std::int64_t b = (*pb)[given[q]];
                    if (std::binary_search(present.begin(), present.end(), b))
                        triples.push_back({a, b, s, given[q]});
                }
        }
    }
    if (!by_pair) {
        rows.reserve(triples.size());
        // A given pair whose units share no segment gets no row in this mode.
        for (const Triple& x : triples) rows.push_back({x.s, x.a, x.b, 1, {x.s}});
        return rows;
    }
    if (pa == nullptr) {
        // Triples were made segment by segment, and stability keeps each pair's segments in
        // ascending order.
        std::stable_sort(triples.begin(), triples.end(), [](const Triple& x, const Triple& y) {
            return x.a != y.a ? x.a < y.a : x.b < y.b;
        });
        for (std::size_t i = 0; i < triples.size();) {
            Row row{-1, triples[i].a, triples[i].b, 0, {}};
            for (; i < triples.size() && triples[i].a == row.a && triples[i].b == row.b; ++i)
                row.segs.push_back(triples[i].s);
            row.n_segments = std::int64_t(row.segs.size());
            rows.push_back(std::move(row));
        }
        return rows;
    }
    // One row per given pair, in the caller's order: repeated pairs each get their own, and pairs
    // that share no segment get a row with n_segments 0.
    rows.resize(pa->n_elem);
    for (arma::uword i = 0; i < pa->n_elem; ++i) rows[i] = Row{-1, (*pa)[i], (*pb)[i], 0, {}};
    for (const Triple& x : triples) rows[x.g].segs.push_back(x.s);
    for (Row& row : rows) row.n_segments = std::int64_t(row.segs.size());
    return rows;
}

} // namespace

// Returns the orders that the draws use for a segment in which a has n lines, one column per draw:
// entry (i, r) is the line of a whose codes line i holds in draw r.
arma::Mat<std::int64_t> permutation_indices(std::uint64_t seed, std::int64_t segment,
                                            std::int64_t a, std::int64_t b, std::int64_t n,
                                            std::int64_t draws) {
    if (n < 0 || draws < 0)
        throw std::invalid_argument("permutation_indices: n and draws must be >= 0");
    SplitMix rng = stream(seed, segment, a, b);
    std::vector<std::uint32_t> order(static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = std::uint32_t(i);
    arma::Mat<std::int64_t> out(static_cast<arma::uword>(n), static_cast<arma::uword>(draws));
    for (std::int64_t r = 0; r < draws; ++r) {
        // Shuffles carry on from the previous order, as in Follower::run, so a draw can only be
        // reached by way of those before it.
        shuffle(order, rng);
        for (std::size_t i = 0; i < order.size(); ++i) out(i, std::size_t(r)) = order[i];
    }
    return out;
}

FollowingRows follow(const FollowingTable& t, const LineIds* pairs_a, const LineIds* pairs_b,
                     const FollowingSpec& spec, unsigned threads) {
    const char* who = "follow";
    const arma::uword n = t.units.n_elem;
    if (n >= (arma::uword(1) << 32)) throw std::length_error("follow: 2^32 lines or more");
    check_ids(who, "units", t.units, n, t.n_units);
    check_ids(who, "segments", t.segments, n, t.n_segments);
    check_pairs(pairs_a, pairs_b, t.n_units);
    if (spec.max_lag < 1 || spec.min_pairs < 1 || spec.permutations < 0 || spec.stop_after < 0 ||
        t.window < 0)
        throw std::invalid_argument("follow: max_lag and min_pairs must be >= 1, permutations, "
                                    "stop_after and window >= 0");
    const arma::uword c = t.presence.n_rows;
    const auto k = arma::uword(Connections(t.kind, c).size());
    if (t.presence.n_cols != n)
        throw std::invalid_argument("follow: presence must hold one column per line");
    if (spec.statistic != FollowStatistic::rows &&
        (t.centre.n_elem != k || t.loadings.n_rows != k || t.loadings.n_cols < 2))
        throw std::invalid_argument("follow: centre and loadings must hold one row per connection "
                                    "(at least 2 loadings columns)");
    if (spec.statistic == FollowStatistic::path &&
        (t.points == nullptr || t.points->n_cols != n || t.points->n_rows < 2))
        throw std::invalid_argument("follow: the path rule needs points of at least 2 rows and "
                                    "one column per line");

    const Index ix = make_index(t.units, t.segments, t.n_segments);
    const std::vector<Row> rows =
        make_rows(ix, t.n_units, t.n_segments, pairs_a, pairs_b, spec.by_pair);
    FollowingRows out;
    std::size_t longest = 0;
    for (std::size_t s = 0; s + 1 < ix.by.offsets.size(); ++s)
        longest = std::max<std::size_t>(longest, ix.by.offsets[s + 1] - ix.by.offsets[s]);
    // One span for all rows, so that they fit one matrix with lag 0 in row lag_span. It is at
    // least as large as the L of any row.
    out.lag_span = rows.empty() ? 0 : std::min<std::int64_t>(spec.max_lag, std::int64_t(longest));
    const std::size_t nr = rows.size();
    for (LineIds* v : {&out.segment, &out.unit_a, &out.unit_b, &out.best_lag, &out.n_compared,
                       &out.n_segments, &out.draws})
        v->set_size(nr);
    for (arma::vec* v : {&out.best_distance, &out.lag0_distance, &out.p_value}) v->set_size(nr);
    const auto m = std::size_t(2 * out.lag_span + 1);
    out.curve.set_size(m, nr);
    // run writes only the lags with enough pairs, and lo and hi only when draws were made; the
    // rest must already be NaN.
    out.curve.fill(kNaN);
    out.lo = out.curve;
    out.hi = out.curve;
    const Follower follower(t, spec, ix);
    // The result has its full size by now and each task writes only the elements and columns of
    // its own row r, so the tasks need no lock. A thread count of 0 is taken as 1.
    run_tasks(nr, std::max(threads, 1u), [&](std::size_t r, part_progress& progress) {
        follower.run(rows[r], r, out, progress);
    });
    return out;
}

} // namespace vexa
