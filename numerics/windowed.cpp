#include "numerics/windowed.hpp"

#include "numerics/bits.hpp"
#include "numerics/parallel.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vexa {
namespace {

[[noreturn]] void fail_invalid(const char* who, const std::string& what) {
    throw std::invalid_argument(std::string(who) + ": " + what);
}

[[noreturn]] void fail_id(const char* who, const char* name) {
    throw std::out_of_range(std::string(who) + ": " + name + " id out of range");
}

// Checks that `ids` holds one id per line and that `count` ids are possible.
void check_count(const char* who, const char* name, const LineIds& ids, arma::uword n_lines,
                 std::int64_t count) {
    if (count < 0) fail_invalid(who, std::string(name) + " count is < 0");
    if (ids.n_elem != n_lines) fail_invalid(who, std::string(name) + " must hold one id per line");
    // Dense ids from a factorization never outnumber the lines; the check
    // keeps a wrong count from allocating state for nothing.
    if (arma::uword(count) > n_lines)
        fail_invalid(who, std::string("more ") + name + " than lines");
}

// check_count, and that every id lies in 0 .. count-1.
void check_ids(const char* who, const char* name, const LineIds& ids, arma::uword n_lines,
               std::int64_t count) {
    check_count(who, name, ids, n_lines, count);
    // An id is valid when neither id nor count-1-id is negative: the sign
    // bit of their OR, gathered over all ids, flags any invalid one.
    // Subtractions and ORs only (unsigned, so nothing overflows), which
    // vectorize, where a compare per id would not on every target.
    const auto top = static_cast<std::uint64_t>(count) - 1;
    std::uint64_t bad = 0;
    for (const std::int64_t id : ids) {
        const auto u = static_cast<std::uint64_t>(id);
        bad |= u | (top - u);
    }
    if ((bad >> 63) != 0) fail_id(who, name);
}

// Lines per id (ids already checked).
workspace<std::uint32_t> lines_per_id(const LineIds& ids, std::int64_t count) {
    workspace<std::uint32_t> lines(static_cast<std::size_t>(count), 0);
    for (const std::int64_t id : ids) ++lines[static_cast<std::size_t>(id)];
    return lines;
}

// Each thread gets at least this many lines (a few hundred microseconds of
// work): starting one costs tens of microseconds.
constexpr arma::uword kLinesPerThread = arma::uword(1) << 14;

// Threads for n_lines lines split into `groups` independent groups.
unsigned parts_for(unsigned threads, arma::uword n_lines, std::uint64_t groups) {
    return vexa::parts_for(threads, n_lines, kLinesPerThread, groups);
}

using Word = std::uint64_t;
constexpr arma::uword kBits = 64;

// Line i's present codes as a bit set of `words` words (bit a%64 of word
// a/64). Eight presence bytes at a time: each byte's bits are ORed into its
// lowest bit (the shifts stay inside the byte for that bit), and one multiply
// gathers the eight low bits into the top byte. A last group of fewer than
// eight bytes is read as eight, with the bytes past the line masked off, when
// they lie before `limit` (the end of the table): that is every line but the
// last few.
inline void line_bits(const std::uint8_t* line, arma::uword n_codes, arma::uword words,
                      const std::uint8_t* limit, Word* out) {
    constexpr Word kLow = 0x0101010101010101ULL, kGather = 0x0102040810204080ULL;
    const auto gather = [&](Word x) {
        x |= x >> 4;
        x |= x >> 2;
        x |= x >> 1;
        return ((x & kLow) * kGather) >> 56;
    };
    for (arma::uword w = 0; w < words; ++w) {
        const arma::uword first = w * kBits, end = std::min(first + kBits, n_codes);
        Word bits = 0, x;
        arma::uword a = first;
        for (; a + 8 <= end; a += 8) {
            std::memcpy(&x, line + a, sizeof x);
            bits |= gather(x) << (a - first);
        }
        if (a < end && limit - (line + a) >= 8) {
            std::memcpy(&x, line + a, sizeof x);
            bits |= gather(x & (~Word(0) >> (8 * (8 - (end - a))))) << (a - first);
        } else {
            for (; a < end; ++a) bits |= Word(line[a] != 0) << (a - first);
        }
        out[w] = bits;
    }
}

// Calls f(code) for every set bit of the `words`-word set `bits`.
template <class F> inline void for_each_bit(const Word* bits, arma::uword words, F f) {
    for (arma::uword w = 0; w < words; ++w) {
        for (Word x = bits[w]; x != 0; x &= x - 1)
            f(w * kBits + static_cast<arma::uword>(bits::lowest(x)));
    }
}

// Windows of at most this many lines are ORed afresh for every line; longer
// ones keep per-code counts (see SegmentWindows).
constexpr std::int64_t kScanLines = 8;

// The windows of all segments, advanced line by line in table order. Per
// segment: the union of the code sets of the lines in its window (the codes
// present somewhere in it) and, for a sliding window, a ring of those sets
// (the slot after the newest holds the oldest).
//  - A short window (up to kScanLines lines) has a ring of window - 1 slots,
//    the lines before the current one, ORed afresh with the current line's
//    codes for every line: a few word operations, no branches.
//  - A long window has a ring of min(window, segment length) slots and keeps,
//    per code, the number of its lines carrying the code, so a line leaves
//    the union by decrementing the counts of its own codes instead of
//    re-scanning the window: the cost per line stays independent of the
//    window length.
//  - A whole-segment window never drops a line: the union only grows, and
//    there is no ring.
// Segments are independent: threads that advance disjoint sets of segments
// share one SegmentWindows.
class SegmentWindows {
  public:
    SegmentWindows(const char* who, arma::uword n_lines, arma::uword n_codes,
                   const LineIds& segments, std::int64_t n_segments, std::int64_t window)
        : n_codes_(n_codes), words_((n_codes + kBits - 1) / kBits), window_(window) {
        if (window < 0) fail_invalid(who, "window must be >= 0 (0: the whole segment)");
        // Counts are 32-bit: a window never holds more lines than the table.
        if (n_lines >= (arma::uword(1) << 32))
            throw std::length_error(std::string(who) + ": 2^32 lines or more");
        // The ids themselves are checked as the lines are walked (see Walk),
        // except here, where the segment lengths are counted first.
        check_count(who, "segments", segments, n_lines, n_segments);
        const auto n_seg = static_cast<std::size_t>(n_segments);
        union_.assign(n_seg * words_, 0);
        if (window == 0) return;
        head_.assign(n_seg, 0);
        if (window <= kScanLines) {
            ring_.assign(n_seg * std::size_t(window - 1) * words_, 0);
            return;
        }
        check_ids(who, "segments", segments, n_lines, n_segments);
        const workspace<std::uint32_t> length = lines_per_id(segments, n_segments);
        capacity_.resize(n_seg);
        offset_.resize(n_seg);
        std::uint64_t slots = 0;
        for (std::size_t s = 0; s < n_seg; ++s) {
            capacity_[s] = static_cast<std::uint32_t>(std::min<std::int64_t>(length[s], window));
            offset_[s] = slots;
            slots += capacity_[s];
        }
        ring_.assign(slots * words_, 0);
        counts_.assign(n_seg * n_codes_, 0);
    }

    arma::uword words() const { return words_; }

    // Moves a line of segment s, whose code set is `here`, into the
    // segment's window, dropping the line that falls out of it, and returns
    // the window's union.
    template <arma::uword kWords> const Word* advance(std::size_t s, const Word* here) {
        const arma::uword words = kWords != 0 ? kWords : words_;
        Word* all = union_.data() + s * words;
        if (window_ == 0) {
            for (arma::uword w = 0; w < words; ++w) all[w] |= here[w];
            return all;
        }
        std::uint32_t& head = head_[s];
        if (window_ <= kScanLines) {
            // The ring holds the window - 1 lines before this one: their
            // union with this line's codes is the window's. The ring is read
            // before this line's codes replace its oldest slot.
            const auto slots = static_cast<std::uint32_t>(window_ - 1);
            Word* ring = ring_.data() + s * slots * words;
            for (arma::uword w = 0; w < words; ++w) {
                Word u = here[w];
                for (std::uint32_t k = 0; k < slots; ++k) u |= ring[k * words + w];
                all[w] = u;
            }
            if (slots == 0) return all;
            for (arma::uword w = 0; w < words; ++w) ring[head * words + w] = here[w];
            head = head + 1 == slots ? 0 : head + 1;
            return all;
        }
        Word* slot = ring_.data() + (offset_[s] + head) * words;
        std::uint32_t* count = counts_.data() + s * n_codes_;
        // The slot holds the oldest line once the ring is full (an empty
        // slot holds no codes).
        for_each_bit(slot, words, [&](arma::uword a) {
            if (--count[a] == 0) all[a / kBits] &= ~(Word(1) << (a % kBits));
        });
        for (arma::uword w = 0; w < words; ++w) slot[w] = here[w];
        for_each_bit(here, words, [&](arma::uword a) {
            if (count[a]++ == 0) all[a / kBits] |= Word(1) << (a % kBits);
        });
        head = head + 1 == capacity_[s] ? 0 : head + 1;
        return all;
    }

  private:
    arma::uword n_codes_, words_;
    std::int64_t window_;
    workspace<Word> union_;             // per segment, words_ each
    workspace<std::uint32_t> head_;     // per segment: next slot to write
    workspace<Word> ring_;              // code sets, words_ per slot
    workspace<std::uint32_t> capacity_; // long windows: slots per segment
    workspace<std::uint64_t> offset_;   // long windows: first slot per segment
    workspace<std::uint32_t> counts_;   // long windows: per segment, n_codes_ each
};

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

// Adds 1 to column_of(i)[j] for every pair j that line i connects, for the
// lines of the walk: every pair (a, b) with a present on the
// line and b in the window's union. A pair whose codes are both present is
// met from both sides; only its lower code's side counts it (b below a is
// skipped when present), so each connected pair is added exactly once. Pairs
// (b, a) with b below a are contiguous in the connection order, from index
// a*(a-1)/2 = tri[a] on; pairs (a, b) with b above a sit at tri[b] + a.
// `here` is scratch for one code set. kWords: the words of a code set when
// fixed at compile time (1 for up to 64 codes), else 0.
template <arma::uword kWords, class ColumnOf>
void add_line_vectors(const Presence& presence, Walk& walk, SegmentWindows& windows,
                      const arma::uword* tri, Word* here, ColumnOf column_of) {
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

// Up to 16 codes, a line's whole vector fits in a 128-bit set of pairs, and
// it is formed without visiting codes one by one: pair (r, s), r < s, is
// connected when r is present and s in the union, or s present and r in the
// union. With R(X) the pairs whose lower code is in the code set X and S(X)
// those whose upper code is, the line's pairs are
//     (R(here) & S(union)) | (S(here) & R(union)),
// and R and S of a set are ORs of table entries, one per byte of the set.
// That leaves one short loop per line, over the connected pairs, in place of
// two per present code: far fewer mispredicted loop exits.
constexpr arma::uword kTableCodes = 16;

// W words: 1 for up to 64 pairs (11 codes), else 2.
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
    explicit PairTables(arma::uword n_codes) {
        PairSet<W> lower[kTableCodes] = {}, upper[kTableCodes] = {};
        arma::uword j = 0;
        for (arma::uword s = 0; s < n_codes; ++s) {
            for (arma::uword r = 0; r < s; ++r, ++j) {
                lower[r].w[j / kBits] |= Word(1) << (j % kBits);
                upper[s].w[j / kBits] |= Word(1) << (j % kBits);
            }
        }
        for (arma::uword q = 0; q < 2; ++q) {
            for (arma::uword v = 0; v < 256; ++v) {
                PairSet<W> lo = {}, up = {};
                for (arma::uword b = 0; b < 8; ++b) {
                    if ((v >> b & 1) != 0 && 8 * q + b < n_codes) {
                        lo = lo | lower[8 * q + b];
                        up = up | upper[8 * q + b];
                    }
                }
                lower_[q][v] = lo;
                upper_[q][v] = up;
            }
        }
    }

    PairSet<W> connected(Word here, Word all) const {
        return (lower(here) & upper(all)) | (upper(here) & lower(all));
    }

  private:
    PairSet<W> lower(Word x) const { return lower_[0][x & 255] | lower_[1][x >> 8 & 255]; }
    PairSet<W> upper(Word x) const { return upper_[0][x & 255] | upper_[1][x >> 8 & 255]; }
    PairSet<W> lower_[2][256], upper_[2][256];
};

// Calls sink(i, pairs) with the connected pairs of every line i of the walk
// that has any, for up to kTableCodes codes.
template <arma::uword W, class Sink>
void for_each_line_by_table(const Presence& presence, Walk& walk, SegmentWindows& windows,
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

arma::uword n_pairs(arma::uword n_codes) {
    return n_codes < 2 ? 0 : n_codes * (n_codes - 1) / 2;
}

// The triangle offsets tri[s] = s*(s-1)/2 of the connection order.
std::vector<arma::uword> triangle(arma::uword n_codes) {
    std::vector<arma::uword> tri(n_codes);
    for (arma::uword s = 0; s < n_codes; ++s) tri[s] = s * (s - 1) / 2; // 0 for s = 0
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
    if (visited != segments.n_elem) fail_id(who, "segments");
    if (bad_units != 0) fail_id(who, "units");
}

// Adds the unit sums of up to kTableCodes codes to `sums` (k x n_units,
// shared by the parts).
template <arma::uword W>
void unit_sums_by_table(const char* who, const Presence& presence, const LineIds& units,
                        std::int64_t n_units, const LineIds& segments, std::int64_t n_segments,
                        SegmentWindows& windows, unsigned parts, arma::mat& sums) {
    const auto tables = std::make_unique<PairTables<W>>(presence.n_rows);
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

// Adds the line vectors of the walk's lines through column_of, by pair
// tables up to kTableCodes codes, else code by code. `here` is scratch for
// one code set.
template <class ColumnOf>
void add_line_vectors(const Presence& presence, Walk& walk, SegmentWindows& windows,
                      const PairTables<2>* tables, const arma::uword* tri, Word* here,
                      ColumnOf column_of) {
    if (tables != nullptr) {
        for_each_line_by_table<2>(presence, walk, windows, *tables,
                                  [&](arma::uword i, const PairSet<2>& pairs) {
                                      const Column column = column_of(i);
                                      double* out = column.data;
                                      for (Word x = pairs.w[0]; x != 0; x &= x - 1)
                                          out[bits::lowest(x)] += 1.0;
                                      for (Word x = pairs.w[1]; x != 0; x &= x - 1)
                                          out[kBits + bits::lowest(x)] += 1.0;
                                  });
    } else if (windows.words() == 1) {
        add_line_vectors<1>(presence, walk, windows, tri, here, column_of);
    } else {
        add_line_vectors<0>(presence, walk, windows, tri, here, column_of);
    }
}

// Runs add_line_vectors over the segment groups of `parts` parts, part p
// adding through column_of(p, i); ids are checked as in by_segment_groups.
template <class ColumnOf>
void line_vectors_by_parts(const char* who, const Presence& presence, const LineIds& segments,
                           std::int64_t n_segments, const LineIds* units, std::int64_t n_units,
                           SegmentWindows& windows, unsigned parts, ColumnOf column_of) {
    const arma::uword n_codes = presence.n_rows;
    std::unique_ptr<PairTables<2>> tables;
    if (n_codes <= kTableCodes) tables = std::make_unique<PairTables<2>>(n_codes);
    const std::vector<arma::uword> tri = triangle(n_codes);
    std::vector<Word> scratch(parts * windows.words());
    by_segment_groups(who, segments, n_segments, units, n_units, n_codes, parts,
                      [&](unsigned p, Walk& walk) {
                          add_line_vectors(presence, walk, windows, tables.get(), tri.data(),
                                           scratch.data() + p * windows.words(),
                                           [&](arma::uword i) { return column_of(p, i); });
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
                                 std::int64_t n_segments, std::int64_t window, unsigned threads) {
    const char* who = "windowed_unit_networks";
    const arma::uword n = presence.n_cols, k = n_pairs(presence.n_rows);
    SegmentWindows windows(who, n, presence.n_rows, segments, n_segments, window);
    check_count(who, "units", units, n, n_units);
    const unsigned parts = parts_for(threads, n, std::uint64_t(n_segments));
    // One result, shared: parts add to a unit's column under its lock (units
    // may have lines in several parts). Sums are exact integers, so the
    // order of the additions does not matter.
    arma::mat sums(k, static_cast<arma::uword>(n_units), arma::fill::zeros);
    if (k == 0) { // no lines to walk: the ids are checked on their own
        check_ids(who, "segments", segments, n, n_segments);
        check_ids(who, "units", units, n, n_units);
    } else if (presence.n_rows <= kTableCodes && k <= kBits) {
        unit_sums_by_table<1>(who, presence, units, n_units, segments, n_segments, windows, parts,
                              sums);
    } else if (presence.n_rows <= kTableCodes) {
        unit_sums_by_table<2>(who, presence, units, n_units, segments, n_segments, windows, parts,
                              sums);
    } else {
        ColumnLocks locks(parts);
        line_vectors_by_parts(who, presence, segments, n_segments, &units, n_units, windows, parts,
                              [&](unsigned, arma::uword i) {
                                  const auto u = static_cast<arma::uword>(units[i]);
                                  return Column{sums.colptr(u), locks.hold(u)};
                              });
    }
    return sums;
}

arma::mat windowed_line_networks(const Presence& presence, const LineIds& segments,
                                 std::int64_t n_segments, std::int64_t window, unsigned threads) {
    const char* who = "windowed_line_networks";
    const arma::uword n = presence.n_cols;
    SegmentWindows windows(who, n, presence.n_rows, segments, n_segments, window);
    arma::mat out(n_pairs(presence.n_rows), n, arma::fill::zeros);
    if (out.n_rows == 0) {
        check_ids(who, "segments", segments, n, n_segments);
        return out;
    }
    // Parts write the columns of their own lines only.
    line_vectors_by_parts(who, presence, segments, n_segments, nullptr, 0, windows,
                          parts_for(threads, n, std::uint64_t(n_segments)),
                          [&](unsigned, arma::uword i) { return Column{out.colptr(i), {}}; });
    return out;
}

} // namespace vexa
