#include "numerics/windowed.hpp"

#include "numerics/bits.hpp"
#include "numerics/connections.hpp"
#include "numerics/parallel.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexa {
namespace {

[[noreturn]] void fail_invalid(const char* who, const std::string& what) {
    throw std::invalid_argument(std::string(who) + ": " + what);
}

// Each thread gets at least this many lines (a few hundred microseconds of
// work): starting one costs tens of microseconds.
constexpr arma::uword kLinesPerThread = arma::uword(1) << 14;

// Threads for n_lines lines split into `groups` independent groups.
unsigned parts_for(unsigned threads, arma::uword n_lines, std::uint64_t groups) {
    return vexa::parts_for(threads, n_lines, kLinesPerThread, groups);
}

using ring::for_each_bit;
using ring::kBits;
using ring::line_bits;
using ring::Word;

// Locks that let parts add to shared columns of one result: column u is
// guarded by lock u % kStripes, held while a line (or a batch of lines) is
// added to it. Sums are exact integers, so the order in which parts add
// never changes the result. With one part there is nothing to guard.
class ColumnLocks {
  public:
    explicit ColumnLocks(unsigned parts) : locks_(parts > 1 ? kStripes : 0) {}

    std::unique_lock<std::mutex> hold(arma::uword column) {
        if (locks_.empty()) return {};
        return std::unique_lock<std::mutex>(locks_[column % kStripes]);
    }

  private:
    static constexpr arma::uword kStripes = 256;
    std::vector<std::mutex> locks_;
};

// A column of the result to add a line vector to, and the lock held while
// adding (none when the column is the part's own).
struct Column {
    double* data;
    std::unique_lock<std::mutex> lock;
};

// One thread's share of the lines: those of segments first .. last-1, in
// table order. Walking them also checks the ids on the way, instead of in
// passes of their own before (which would read both id columns once more,
// on one thread): a line whose segment id lies in no group is never
// visited, so the walks of all groups visit every line exactly when every
// segment id is valid; a line with an invalid unit id is counted, not
// visited. See check_walks.
struct Walk {
    const LineIds& segments;
    const LineIds* units; // checked against n_units when given
    std::uint64_t n_units;
    std::int64_t first, last;
    std::uint64_t visited = 0;
    std::uint64_t bad_units = 0;
    part_progress* progress = nullptr; // set by by_segment_groups
    std::size_t line_work = 1;         // work units of a visited line
};

// Calls visit(i, s) for every line i of the walk (segment s).
template <class Visit> inline void lines_of(Walk& walk, Visit visit) {
    const std::int64_t* seg = walk.segments.memptr();
    const std::int64_t* unit = walk.units != nullptr ? walk.units->memptr() : nullptr;
    const arma::uword n = walk.segments.n_elem;
    const auto span = static_cast<std::uint64_t>(walk.last - walk.first);
    std::uint64_t visited = 0, bad_units = 0;
    part_progress& progress = *walk.progress;
    for (arma::uword i = 0; i < n; ++i) {
        const std::int64_t s = seg[i];
        if (static_cast<std::uint64_t>(s - walk.first) >= span) {
            progress.add(1);
            continue;
        }
        progress.add(walk.line_work);
        ++visited;
        if (unit != nullptr && static_cast<std::uint64_t>(unit[i]) >= walk.n_units) {
            ++bad_units;
            continue;
        }
        visit(i, static_cast<std::size_t>(s));
    }
    walk.visited = visited;
    walk.bad_units = bad_units;
}

// Adds 1 to column_of(i)[j] for every connection j that line i makes, for
// the lines of the walk, code by code (any number of codes).
// Undirected: every pair (a, b) with a present on the line and b in the
// window's union. A pair whose codes are both present is met from both
// sides; only its lower code's side counts it (b below a is skipped when
// present), so each connected pair is added exactly once. Pairs (b, a) with
// b below a are contiguous in the connection order, from tri[a] on; pairs
// (a, b) with b above a sit at tri[b] + a.
// Ordered: every a -> b with b present on the line and a in the union, a !=
// b, at layout.index(a, b).
// `here` is scratch for one code set. kWords: the words of a code set when
// fixed at compile time (1 for up to 64 codes), else 0.
template <arma::uword kWords, class ColumnOf>
void add_line_vectors(const Presence& presence, Walk& walk, WindowRing& windows,
                      const Connections& layout, const arma::uword* tri, Word* here,
                      ColumnOf column_of) {
    const arma::uword n_codes = presence.n_rows;
    const std::uint8_t* limit = presence.memptr() + presence.n_elem;
    const arma::uword words = kWords != 0 ? kWords : windows.words();
    lines_of(walk, [&](arma::uword i, std::size_t s) {
        line_bits(presence.colptr(i), n_codes, words, limit, here);
        const Word* all = windows.advance<kWords>(s, here);
        Word any = 0;
        for (arma::uword w = 0; w < words; ++w) any |= here[w];
        if (any == 0) return;
        const Column column = column_of(i);
        double* out = column.data;
        if (layout.ordered()) {
            for_each_bit(here, words, [&](arma::uword b) {
                for_each_bit(all, words, [&](arma::uword a) {
                    if (a != b) out[layout.index(a, b)] += 1.0;
                });
            });
            return;
        }
        for_each_bit(here, words, [&](arma::uword a) {
            const arma::uword wa = a / kBits, bit = a % kBits;
            double* below = out + tri[a];
            for (arma::uword w = 0; w <= wa; ++w) {
                Word x = all[w] & ~here[w];
                if (w == wa) x &= (Word(1) << bit) - 1;
                for (; x != 0; x &= x - 1) below[w * kBits + bits::lowest(x)] += 1.0;
            }
            for (arma::uword w = wa; w < words; ++w) {
                Word x = all[w];
                if (w == wa) x &= ~((Word(2) << bit) - 1); // 0 when bit == 63
                for (; x != 0; x &= x - 1) out[tri[w * kBits + bits::lowest(x)] + a] += 1.0;
            }
        });
    });
}

// Up to 16 codes, a line's whole vector fits in a set of at most 256
// connections, and it is formed without visiting codes one by one. With
// L(X) the connections whose first code (undirected: the lower code;
// ordered: the target) is in the code set X and U(X) those whose second code
// (the upper code; the source) is, a line connects
//     undirected: (L(here) & U(union)) | (U(here) & L(union)),
//     ordered:     L(here) & U(union)   (target on the line, source in the
//                                        window),
// and L and U of a set are ORs of table entries, one per byte of the set.
// That leaves one short loop per line, over the connected pairs, in place of
// two per present code: far fewer mispredicted loop exits.
constexpr arma::uword kTableCodes = 16;

// W words of 64 connections: ceil(k / 64), 1 to 4.
template <arma::uword W> struct PairSet {
    Word w[W];
    PairSet operator&(const PairSet& o) const {
        PairSet r;
        for (arma::uword j = 0; j < W; ++j) r.w[j] = w[j] & o.w[j];
        return r;
    }
    PairSet operator|(const PairSet& o) const {
        PairSet r;
        for (arma::uword j = 0; j < W; ++j) r.w[j] = w[j] | o.w[j];
        return r;
    }
    bool any() const {
        Word x = 0;
        for (arma::uword j = 0; j < W; ++j) x |= w[j];
        return x != 0;
    }
};

template <arma::uword W> class PairTables {
  public:
    explicit PairTables(const Connections& layout) : ordered_(layout.ordered()) {
        PairSet<W> first[kTableCodes] = {}, second[kTableCodes] = {};
        for (std::uint64_t j = 0; j < layout.size(); ++j) {
            const auto [a, b] = layout.pair(j);
            const Word bit = Word(1) << (j % kBits);
            first[ordered_ ? b : a].w[j / kBits] |= bit;
            second[ordered_ ? a : b].w[j / kBits] |= bit;
        }
        const arma::uword n_codes = layout.codes();
        for (arma::uword q = 0; q < 2; ++q) {
            for (arma::uword v = 0; v < 256; ++v) {
                PairSet<W> f = {}, g = {};
                for (arma::uword b = 0; b < 8; ++b) {
                    if ((v >> b & 1) != 0 && 8 * q + b < n_codes) {
                        f = f | first[8 * q + b];
                        g = g | second[8 * q + b];
                    }
                }
                first_[q][v] = f;
                second_[q][v] = g;
            }
        }
    }

    PairSet<W> connected(Word here, Word all) const {
        if (ordered_) return first(here) & second(all);
        return (first(here) & second(all)) | (second(here) & first(all));
    }

  private:
    PairSet<W> first(Word x) const { return first_[0][x & 255] | first_[1][x >> 8 & 255]; }
    PairSet<W> second(Word x) const { return second_[0][x & 255] | second_[1][x >> 8 & 255]; }
    bool ordered_;
    PairSet<W> first_[2][256], second_[2][256];
};

// Calls f(std::integral_constant<arma::uword, W>{}) with the W of a table of
// `k` connections (k <= 256).
template <class F> void with_pair_words(arma::uword k, F f) {
    if (k <= kBits) {
        f(std::integral_constant<arma::uword, 1>{});
    } else if (k <= 2 * kBits) {
        f(std::integral_constant<arma::uword, 2>{});
    } else if (k <= 3 * kBits) {
        f(std::integral_constant<arma::uword, 3>{});
    } else {
        f(std::integral_constant<arma::uword, 4>{});
    }
}

// Calls sink(i, pairs) with the connected pairs of every line i of the walk
// that has any, for up to kTableCodes codes.
template <arma::uword W, class Sink>
void for_each_line_by_table(const Presence& presence, Walk& walk, WindowRing& windows,
                            const PairTables<W>& tables, Sink sink) {
    const arma::uword n_codes = presence.n_rows;
    const std::uint8_t* limit = presence.memptr() + presence.n_elem;
    lines_of(walk, [&](arma::uword i, std::size_t s) {
        Word here;
        line_bits(presence.colptr(i), n_codes, 1, limit, &here);
        const Word all = *windows.advance<1>(s, &here);
        if (here == 0) return;
        const PairSet<W> pairs = tables.connected(here, all);
        if (pairs.any()) sink(i, pairs);
    });
}

// Unit sums for up to kTableCodes codes, in byte counters: per unit,
// ceil(k/8) words whose byte j (byte j%8 of word j/8) counts pair j's lines
// since the unit's last flush, k bytes or so per unit and part (an eighth
// of the unit's column of the result). A line's pair set is spread to one
// byte per pair by a table (bit b of a byte -> byte b of a word) and added a
// word, eight pairs, at a time, without a loop over the pairs or a branch on
// the data. After 255 lines of a unit (no byte can exceed 255 before then)
// its bytes are added to the unit's column of `sums` (under its lock) and
// cleared; the last flush follows the last line.
template <arma::uword W> class ByteCounters {
  public:
    ByteCounters(arma::uword n_units, arma::uword n_pairs, arma::mat& sums, ColumnLocks& locks)
        : lanes_per_unit_((n_pairs + 7) / 8), lanes_(n_units * lanes_per_unit_, 0),
          since_(n_units, 0), sums_(sums), locks_(locks) {}

    void add(arma::uword u, const PairSet<W>& pairs) {
        Word* lane = lanes_.data() + u * lanes_per_unit_;
        for (arma::uword q = 0; q < lanes_per_unit_; ++q)
            lane[q] += spread_[pairs.w[q / 8] >> (8 * (q % 8)) & 255];
        if (++since_[u] == 255) flush(u);
    }

    void flush_all() {
        for (arma::uword u = 0; u < since_.size(); ++u)
            if (since_[u] != 0) flush(u);
    }

  private:
    void flush(arma::uword u) {
        Word* lane = lanes_.data() + u * lanes_per_unit_;
        {
            const std::unique_lock<std::mutex> lock = locks_.hold(u);
            double* col = sums_.colptr(u);
            for (arma::uword j = 0; j < sums_.n_rows; ++j)
                col[j] += static_cast<double>(lane[j / 8] >> (8 * (j % 8)) & 255);
        }
        for (arma::uword q = 0; q < lanes_per_unit_; ++q) lane[q] = 0;
        since_[u] = 0;
    }

    static constexpr struct Spread {
        Word of[256];
        constexpr Spread() : of() {
            for (unsigned v = 0; v < 256; ++v)
                for (unsigned b = 0; b < 8; ++b) of[v] |= Word(v >> b & 1) << (8 * b);
        }
        Word operator[](Word v) const { return of[v]; }
    } spread_{};
    arma::uword lanes_per_unit_;
    workspace<Word> lanes_;
    workspace<std::uint8_t> since_;
    arma::mat& sums_;
    ColumnLocks& locks_;
};

// The start of each column of the undirected triangle, tri[s] for code s.
std::vector<arma::uword> triangle(arma::uword n_codes) {
    std::vector<arma::uword> tri(n_codes);
    for (arma::uword s = 0; s < n_codes; ++s) tri[s] = triangle_start(s);
    return tri;
}

// Runs the lines of each group of segment ids in a part of its own (see
// run_parts), part p calling each_part(p, walk) with its walk (lines of
// `line_codes` codes, for the cancellation checks' count of work), then checks
// the ids met on the walks: throws std::out_of_range (after `who`) when a
// segment id lies outside 0 .. n_segments-1 or, with `units` given, a unit
// id outside 0 .. n_units-1.
template <class EachPart>
void by_segment_groups(const char* who, const LineIds& segments, std::int64_t n_segments,
                       const LineIds* units, std::int64_t n_units, arma::uword line_codes,
                       unsigned parts, const EachPart& each_part) {
    std::vector<Walk> walks;
    walks.reserve(parts);
    // Ids number segments in order of first appearance, so equal groups of
    // ids hold about equal numbers of lines unless segment sizes differ
    // widely; results never depend on the split.
    for (unsigned p = 0; p < parts; ++p)
        walks.push_back(Walk{segments, units, static_cast<std::uint64_t>(n_units),
                             n_segments * std::int64_t(p) / parts,
                             n_segments * std::int64_t(p + 1) / parts});
    run_parts(parts, [&](unsigned p, part_progress& progress) {
        walks[p].progress = &progress;
        // A visited line reads its codes and, per present code, a few words
        // of the union and of the result: about one unit per code.
        walks[p].line_work = 1 + line_codes;
        each_part(p, walks[p]);
    });
    std::uint64_t visited = 0, bad_units = 0;
    for (const Walk& w : walks) {
        visited += w.visited;
        bad_units += w.bad_units;
    }
    // An id was out of range: check_ids finds it and says which.
    if (visited != segments.n_elem)
        check_ids(who, "segments", segments, segments.n_elem, n_segments);
    if (bad_units != 0) check_ids(who, "units", *units, segments.n_elem, n_units);
}

// Adds the unit sums of up to kTableCodes codes to `sums` (k x n_units,
// shared by the parts).
template <arma::uword W>
void unit_sums_by_table(const char* who, const Presence& presence, const Connections& layout,
                        const LineIds& units, std::int64_t n_units, const LineIds& segments,
                        std::int64_t n_segments, WindowRing& windows, unsigned parts,
                        arma::mat& sums) {
    const auto tables = std::make_unique<PairTables<W>>(layout);
    ColumnLocks locks(parts);
    by_segment_groups(who, segments, n_segments, &units, n_units, presence.n_rows, parts,
                      [&](unsigned, Walk& walk) {
                          ByteCounters<W> counters(sums.n_cols, sums.n_rows, sums, locks);
                          for_each_line_by_table<W>(
                              presence, walk, windows, *tables,
                              [&](arma::uword i, const PairSet<W>& pairs) {
                                  counters.add(static_cast<arma::uword>(units[i]), pairs);
                              });
                          counters.flush_all();
                      });
}

// Runs the line vectors of the walks of `parts` parts, part p adding
// through column_of(p, i), by pair tables up to kTableCodes codes, else code
// by code; ids are checked as in by_segment_groups.
template <class ColumnOf>
void line_vectors_by_parts(const char* who, const Presence& presence, const Connections& layout,
                           const LineIds& segments, std::int64_t n_segments, const LineIds* units,
                           std::int64_t n_units, WindowRing& windows, unsigned parts,
                           ColumnOf column_of) {
    const arma::uword n_codes = presence.n_rows;
    const auto run = [&](auto each_part) {
        by_segment_groups(who, segments, n_segments, units, n_units, n_codes, parts, each_part);
    };
    if (n_codes <= kTableCodes) {
        with_pair_words(layout.size(), [&](auto w) {
            constexpr arma::uword W = decltype(w)::value;
            const auto tables = std::make_unique<PairTables<W>>(layout);
            run([&](unsigned p, Walk& walk) {
                for_each_line_by_table<W>(presence, walk, windows, *tables,
                                          [&](arma::uword i, const PairSet<W>& pairs) {
                                              const Column column = column_of(p, i);
                                              double* out = column.data;
                                              for (arma::uword q = 0; q < W; ++q)
                                                  for (Word x = pairs.w[q]; x != 0; x &= x - 1)
                                                      out[q * kBits + bits::lowest(x)] += 1.0;
                                          });
            });
        });
        return;
    }
    const std::vector<arma::uword> tri = triangle(n_codes);
    std::vector<Word> scratch(parts * windows.words());
    run([&](unsigned p, Walk& walk) {
        Word* here = scratch.data() + p * windows.words();
        const auto column = [&](arma::uword i) { return column_of(p, i); };
        if (windows.words() == 1) {
            add_line_vectors<1>(presence, walk, windows, layout, tri.data(), here, column);
        } else {
            add_line_vectors<0>(presence, walk, windows, layout, tri.data(), here, column);
        }
    });
}

} // namespace

PreparedTable prepare_table(const arma::mat& codes, const LineIds* units, const LineIds* segments,
                            unsigned threads) {
    const arma::uword n = codes.n_cols;
    for (const LineIds* labels : {units, segments}) {
        if (labels != nullptr && labels->n_elem != n)
            fail_invalid("prepare_table", "labels must hold one label per line");
    }
    PreparedTable out;
    out.presence.set_size(codes.n_rows, n);
    // Tasks: the factorizations first (the longest), then the presence in
    // runs of lines; threads take the next task free, so the presence
    // fills in around the factorizations.
    std::vector<std::pair<const LineIds*, Factorized*>> labelled;
    if (units != nullptr) labelled.emplace_back(units, &out.units);
    if (segments != nullptr) labelled.emplace_back(segments, &out.segments);
    const arma::uword runs = std::max<arma::uword>(1, n / kLinesPerThread);
    run_tasks(labelled.size() + runs, parts_for(threads, n, runs + labelled.size()),
              [&](std::size_t t, part_progress& progress) {
                  if (t < labelled.size()) {
                      *labelled[t].second = factorize_labels(*labelled[t].first, &progress);
                      return;
                  }
                  const arma::uword run = t - labelled.size();
                  line_presence(codes, n * run / runs, n * (run + 1) / runs, out.presence);
              });
    return out;
}

arma::mat windowed_unit_networks(const Presence& presence, const LineIds& units,
                                 std::int64_t n_units, const LineIds& segments,
                                 std::int64_t n_segments, std::int64_t window, unsigned threads,
                                 ConnectionKind kind) {
    const char* who = "windowed_unit_networks";
    const Connections layout(kind, presence.n_rows);
    const arma::uword n = presence.n_cols, k = layout.size();
    WindowRing windows(who, n, presence.n_rows, segments, n_segments, window);
    check_count(who, "units", units, n, n_units);
    const unsigned parts = parts_for(threads, n, std::uint64_t(n_segments));
    // One result, shared: parts add to a unit's column under its lock (units
    // may have lines in several parts). Sums are exact integers, so the
    // order of the additions does not matter.
    arma::mat sums(k, static_cast<arma::uword>(n_units), arma::fill::zeros);
    if (k == 0) { // no lines to walk: the ids are checked on their own
        check_ids(who, "segments", segments, n, n_segments);
        check_ids(who, "units", units, n, n_units);
    } else if (presence.n_rows <= kTableCodes) {
        with_pair_words(k, [&](auto w) {
            unit_sums_by_table<decltype(w)::value>(who, presence, layout, units, n_units, segments,
                                                   n_segments, windows, parts, sums);
        });
    } else {
        ColumnLocks locks(parts);
        line_vectors_by_parts(who, presence, layout, segments, n_segments, &units, n_units, windows,
                              parts, [&](unsigned, arma::uword i) {
                                  const auto u = static_cast<arma::uword>(units[i]);
                                  return Column{sums.colptr(u), locks.hold(u)};
                              });
    }
    return sums;
}

arma::mat windowed_line_networks(const Presence& presence, const LineIds& segments,
                                 std::int64_t n_segments, std::int64_t window, unsigned threads,
                                 ConnectionKind kind) {
    const char* who = "windowed_line_networks";
    const Connections layout(kind, presence.n_rows);
    const arma::uword n = presence.n_cols;
    WindowRing windows(who, n, presence.n_rows, segments, n_segments, window);
    arma::mat out(layout.size(), n, arma::fill::zeros);
    if (out.n_rows == 0) {
        check_ids(who, "segments", segments, n, n_segments);
        return out;
    }
    // Parts write the columns of their own lines only.
    line_vectors_by_parts(who, presence, layout, segments, n_segments, nullptr, 0, windows,
                          parts_for(threads, n, std::uint64_t(n_segments)),
                          [&](unsigned, arma::uword i) { return Column{out.colptr(i), {}}; });
    return out;
}

} // namespace vexa
