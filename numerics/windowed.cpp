#include "numerics/windowed.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa {
namespace {

[[noreturn]] void fail_invalid(const char* who, const char* what) {
    throw std::invalid_argument(std::string(who) + ": " + what);
}

// Checks that `ids` holds one id in 0 .. count-1 per line and returns how
// many lines carry each id.
std::vector<std::uint64_t> count_ids(const char* who, const char* name, const LineIds& ids,
                                     arma::uword n_lines, std::int64_t count) {
    if (count < 0) throw std::invalid_argument(std::string(who) + ": " + name + " count is < 0");
    if (ids.n_elem != n_lines)
        throw std::invalid_argument(std::string(who) + ": " + name + " must hold one id per line");
    // Dense ids from a factorization never outnumber the lines; the check
    // keeps a wrong count from allocating state for nothing.
    if (arma::uword(count) > n_lines)
        throw std::invalid_argument(std::string(who) + ": more " + name + " than lines");
    std::vector<std::uint64_t> lines(static_cast<std::size_t>(count), 0);
    for (const std::int64_t id : ids) {
        if (id < 0 || id >= count)
            throw std::out_of_range(std::string(who) + ": " + name + " id out of range");
        ++lines[static_cast<std::size_t>(id)];
    }
    return lines;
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
            f(w * kBits + static_cast<arma::uword>(__builtin_ctzll(x)));
    }
}

// Windows of at most this many lines are ORed afresh for every line; longer
// ones keep per-code counts (see SegmentWindows).
constexpr std::uint64_t kScanLines = 8;

// The windows of all segments at once, advanced line by line in table order.
// Per segment: a ring of the code sets of the last min(window, segment
// length) lines (the slot after the newest holds the oldest), and the union
// of the sets in the ring: the codes present somewhere in the window.
//  - A short ring is simply ORed for every line: a few word operations.
//  - A long ring keeps, per code, the number of its lines carrying the code,
//    so a line leaves the union by decrementing the counts of its own codes
//    instead of re-scanning the window: the cost per line stays independent
//    of the window length.
//  - A whole-segment window never drops a line: the union only grows, and
//    there is no ring.
class SegmentWindows {
  public:
    SegmentWindows(const char* who, arma::uword n_lines, arma::uword n_codes,
                   const LineIds& segments, std::int64_t n_segments, std::int64_t window)
        : segments_(segments), n_codes_(n_codes), words_((n_codes + kBits - 1) / kBits) {
        if (window < 0) fail_invalid(who, "window must be >= 0 (0: the whole segment)");
        // Counts are 32-bit: a window never holds more lines than the table.
        if (n_lines >= (arma::uword(1) << 32))
            throw std::length_error(std::string(who) + ": 2^32 lines or more");
        const std::vector<std::uint64_t> length =
            count_ids(who, "segments", segments, n_lines, n_segments);
        const auto n_seg = static_cast<std::size_t>(n_segments);
        union_.assign(n_seg * words_, 0);
        state_.assign(n_seg, Ring{});
        if (window == 0) return;
        std::uint64_t slots = 0;
        bool counting = false;
        for (std::size_t s = 0; s < n_seg; ++s) {
            Ring& r = state_[s];
            r.capacity = std::min<std::uint64_t>(length[s], std::uint64_t(window));
            r.offset = slots;
            // A short ring takes kScanLines slots whatever its length, the
            // unused ones staying empty, so its union is a fixed-length OR.
            slots += std::max(r.capacity, kScanLines);
            counting = counting || r.capacity > kScanLines;
        }
        ring_.assign(slots * words_, 0);
        if (counting) counts_.assign(n_seg * n_codes_, 0);
    }

    arma::uword words() const { return words_; }

    // Moves line i, whose code set is `here`, into its segment's window,
    // dropping the line that falls out of it, and returns the window's union.
    template <arma::uword kWords> const Word* advance(arma::uword i, const Word* here) {
        const arma::uword words = kWords != 0 ? kWords : words_;
        const auto s = static_cast<std::size_t>(segments_[i]);
        Word* all = union_.data() + s * words;
        Ring& r = state_[s];
        if (r.capacity == 0) { // whole-segment window
            for (arma::uword w = 0; w < words; ++w) all[w] |= here[w];
            return all;
        }
        Word* ring = ring_.data() + r.offset * words;
        Word* slot = ring + r.head * words;
        if (r.capacity <= kScanLines) {
            for (arma::uword w = 0; w < words; ++w) slot[w] = here[w];
            for (arma::uword w = 0; w < words; ++w) {
                Word u = 0;
                for (std::uint64_t k = 0; k < kScanLines; ++k) u |= ring[k * words + w];
                all[w] = u;
            }
        } else {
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
        }
        r.head = r.head + 1 == r.capacity ? 0 : r.head + 1;
        return all;
    }

  private:
    struct Ring {
        std::uint64_t offset = 0;   // first slot in ring_
        std::uint64_t capacity = 0; // slots: min(window, segment length); 0: whole segment
        std::uint64_t head = 0;     // next slot to write
    };
    const LineIds& segments_;
    arma::uword n_codes_, words_;
    std::vector<Word> union_;           // per segment, words_ each
    std::vector<Ring> state_;           // per segment
    std::vector<Word> ring_;            // code sets, words_ per slot
    std::vector<std::uint32_t> counts_; // per segment, n_codes_ each (long rings only)
};

// Visits the lines in table order and adds 1 to column_of(i)[j] for every
// pair j that line i connects: every pair (a, b) with a present on the line
// and b in the window's union. A pair whose codes are both present is met
// from both sides; only its lower code's side counts it (b below a is skipped
// when present), so each connected pair is added exactly once. Pairs (b, a)
// with b below a are contiguous in the connection order, from index
// a*(a-1)/2 on; pairs (a, b) with b above a sit at b*(b-1)/2 + a.
// kWords: the words of a code set when fixed at compile time (1 for up to 64
// codes), else 0.
template <arma::uword kWords, class ColumnOf>
void add_line_vectors(const Presence& presence, SegmentWindows& windows, ColumnOf column_of) {
    const arma::uword n_codes = presence.n_rows, n = presence.n_cols;
    const std::uint8_t* limit = presence.memptr() + presence.n_elem;
    const arma::uword words = kWords != 0 ? kWords : windows.words();
    std::vector<arma::uword> tri(n_codes);
    for (arma::uword s = 0; s < n_codes; ++s) tri[s] = s * (s - 1) / 2; // 0 for s = 0
    std::vector<Word> here(words);
    for (arma::uword i = 0; i < n; ++i) {
        line_bits(presence.colptr(i), n_codes, words, limit, here.data());
        const Word* all = windows.advance<kWords>(i, here.data());
        double* out = nullptr;
        for_each_bit(here.data(), words, [&](arma::uword a) {
            if (out == nullptr) out = column_of(i);
            const arma::uword wa = a / kBits, bit = a % kBits;
            double* below = out + tri[a];
            for (arma::uword w = 0; w <= wa; ++w) {
                Word x = all[w] & ~here[w];
                if (w == wa) x &= (Word(1) << bit) - 1;
                for (; x != 0; x &= x - 1) below[w * kBits + __builtin_ctzll(x)] += 1.0;
            }
            for (arma::uword w = wa; w < words; ++w) {
                Word x = all[w];
                if (w == wa) x &= ~((Word(2) << bit) - 1); // 0 when bit == 63
                for (; x != 0; x &= x - 1) out[tri[w * kBits + __builtin_ctzll(x)] + a] += 1.0;
            }
        });
    }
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

// Calls sink(i, pairs) with the connected pairs of every line i that has
// any, for up to kTableCodes codes.
template <arma::uword W, class Sink>
void for_each_line_by_table(const Presence& presence, SegmentWindows& windows, Sink sink) {
    const arma::uword n_codes = presence.n_rows, n = presence.n_cols;
    const std::uint8_t* limit = presence.memptr() + presence.n_elem;
    const auto tables = std::make_unique<PairTables<W>>(n_codes);
    for (arma::uword i = 0; i < n; ++i) {
        Word here;
        line_bits(presence.colptr(i), n_codes, 1, limit, &here);
        const Word* all = windows.advance<1>(i, &here);
        if (here == 0) continue;
        const PairSet<W> pairs = tables->connected(here, *all);
        if (pairs.any()) sink(i, pairs);
    }
}

// Unit sums for up to kTableCodes codes, in bit-sliced counters: per unit,
// `planes` words (two per plane when there are more than 64 pairs) where bit j
// of plane p is bit p of pair j's count. Adding a line's pair set is binary
// addition done on all pairs at once: XOR it into plane 0, carry the bits
// that were already set into plane 1, and so on while a carry is left; that
// is two planes on average, and no loop over the pairs. The planes hold the
// largest line count of any unit, so they never overflow; at the end each
// count is read out of its bits.
template <arma::uword W>
void add_unit_sums_by_table(const Presence& presence, SegmentWindows& windows, const LineIds& units,
                            const std::vector<std::uint64_t>& lines, arma::mat& out) {
    const arma::uword n_units = out.n_cols, k = out.n_rows, words = W;
    std::uint64_t most = 0;
    for (const std::uint64_t c : lines) most = std::max(most, c);
    arma::uword planes = 1;
    while (planes < 64 && (most >> planes) != 0) ++planes;
    const arma::uword stride = words, per_unit = planes * words;
    std::vector<Word> counters(n_units * per_unit, 0);
    for_each_line_by_table<W>(presence, windows, [&](arma::uword i, const PairSet<W>& pairs) {
        Word* unit = counters.data() + static_cast<arma::uword>(units[i]) * per_unit;
        for (arma::uword w = 0; w < words; ++w) {
            Word carry = pairs.w[w];
            for (Word* plane = unit + w; carry != 0; plane += stride) {
                const Word both = *plane & carry;
                *plane ^= carry;
                carry = both;
            }
        }
    });
    for (arma::uword u = 0; u < n_units; ++u) {
        const Word* unit = counters.data() + u * per_unit;
        double* col = out.colptr(u);
        for (arma::uword j = 0; j < k; ++j) {
            std::uint64_t count = 0;
            for (arma::uword p = 0; p < planes; ++p)
                count |= (unit[p * stride + j / kBits] >> (j % kBits) & 1) << p;
            col[j] = static_cast<double>(count);
        }
    }
}

template <class ColumnOf>
void add_line_vectors(const Presence& presence, SegmentWindows& windows, ColumnOf column_of) {
    if (presence.n_rows <= kTableCodes) {
        for_each_line_by_table<2>(presence, windows, [&](arma::uword i, const PairSet<2>& pairs) {
            double* out = column_of(i);
            for (Word x = pairs.w[0]; x != 0; x &= x - 1) out[__builtin_ctzll(x)] += 1.0;
            for (Word x = pairs.w[1]; x != 0; x &= x - 1) out[kBits + __builtin_ctzll(x)] += 1.0;
        });
    } else if (windows.words() == 1) {
        add_line_vectors<1>(presence, windows, column_of);
    } else {
        add_line_vectors<0>(presence, windows, column_of);
    }
}

arma::uword n_pairs(arma::uword n_codes) {
    return n_codes < 2 ? 0 : n_codes * (n_codes - 1) / 2;
}

} // namespace

Factorized factorize_labels(const LineIds& labels) {
    const arma::uword n = labels.n_elem;
    std::vector<std::int64_t> distinct;
    LineIds ids(n, arma::fill::none);
    // Each slot holds a label and 1 + its id (0: empty), so a probe reads one
    // place; the table doubles whenever it would become more than half full.
    struct Slot {
        std::int64_t label;
        std::uint64_t id1;
    };
    std::vector<Slot> slot(64, Slot{0, 0});
    std::uint64_t mask = slot.size() - 1;
    int shift = 64 - 6;
    auto home = [&](std::int64_t label) {
        // Fibonacci hashing: the top bits of the product mix every bit of
        // the label, so runs of consecutive ids spread over the table.
        return (static_cast<std::uint64_t>(label) * 0x9e3779b97f4a7c15ULL) >> shift;
    };
    for (arma::uword i = 0; i < n; ++i) {
        const std::int64_t label = labels[i];
        // Lines of one segment (or unit) usually come in runs: a repeat of
        // the previous label needs no probe.
        if (i > 0 && label == labels[i - 1]) {
            ids[i] = ids[i - 1];
            continue;
        }
        std::uint64_t h = home(label);
        while (slot[h].id1 != 0 && slot[h].label != label) h = (h + 1) & mask;
        if (slot[h].id1 != 0) {
            ids[i] = static_cast<std::int64_t>(slot[h].id1 - 1);
            continue;
        }
        ids[i] = static_cast<std::int64_t>(distinct.size());
        distinct.push_back(label);
        slot[h] = Slot{label, distinct.size()};
        if (2 * distinct.size() > slot.size()) {
            slot.assign(2 * slot.size(), Slot{0, 0});
            mask = slot.size() - 1;
            --shift;
            for (std::uint64_t id = 0; id < distinct.size(); ++id) {
                std::uint64_t g = home(distinct[id]);
                while (slot[g].id1 != 0) g = (g + 1) & mask;
                slot[g] = Slot{distinct[id], id + 1};
            }
        }
    }
    return {std::move(ids), LineIds(distinct.data(), distinct.size())};
}

Presence code_presence(const arma::mat& codes) {
    Presence out(codes.n_rows, codes.n_cols, arma::fill::none);
    const double* x = codes.memptr();
    std::uint8_t* p = out.memptr();
    const arma::uword n = codes.n_elem; // held in a local: the byte stores could alias the member
    // A double > 0 and finite has a bit pattern that, read as an unsigned
    // integer, lies in [1, bits of DBL_MAX]: +0 is 0, the sign bit puts
    // negatives (and -NaN) above, +inf and NaN are above DBL_MAX. One
    // unsigned compare per value, without branches, where two floating-point
    // compares would branch on unpredictable data.
    constexpr std::uint64_t kLargestFinite = 0x7fefffffffffffffULL;
    for (arma::uword j = 0; j < n; ++j) {
        std::uint64_t bits;
        std::memcpy(&bits, x + j, sizeof bits);
        p[j] = bits - 1 < kLargestFinite;
    }
    return out;
}

arma::mat windowed_unit_networks(const Presence& presence, const LineIds& units,
                                 std::int64_t n_units, const LineIds& segments,
                                 std::int64_t n_segments, std::int64_t window) {
    const char* who = "windowed_unit_networks";
    SegmentWindows windows(who, presence.n_cols, presence.n_rows, segments, n_segments, window);
    const std::vector<std::uint64_t> lines =
        count_ids(who, "units", units, presence.n_cols, n_units);
    arma::mat out(n_pairs(presence.n_rows), static_cast<arma::uword>(n_units), arma::fill::zeros);
    if (out.n_rows == 0) return out;
    if (out.n_rows <= kBits) {
        add_unit_sums_by_table<1>(presence, windows, units, lines, out);
    } else if (presence.n_rows <= kTableCodes) {
        add_unit_sums_by_table<2>(presence, windows, units, lines, out);
    } else {
        add_line_vectors(presence, windows, [&](arma::uword i) {
            return out.colptr(static_cast<arma::uword>(units[i]));
        });
    }
    return out;
}

arma::mat windowed_line_networks(const Presence& presence, const LineIds& segments,
                                 std::int64_t n_segments, std::int64_t window) {
    SegmentWindows windows("windowed_line_networks", presence.n_cols, presence.n_rows, segments,
                           n_segments, window);
    arma::mat out(n_pairs(presence.n_rows), presence.n_cols, arma::fill::zeros);
    if (out.n_rows == 0) return out;
    add_line_vectors(presence, windows, [&](arma::uword i) { return out.colptr(i); });
    return out;
}

} // namespace vexa
