#include "numerics/windowed.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa {
namespace {

[[noreturn]] void fail_invalid(const char* who, const char* what) {
    throw std::invalid_argument(std::string(who) + ": " + what);
}

// Every id in 0 .. count-1, one per line.
void check_ids(const char* who, const char* name, const LineIds& ids, arma::uword n_lines,
               std::int64_t count) {
    if (count < 0) throw std::invalid_argument(std::string(who) + ": " + name + " count is < 0");
    if (ids.n_elem != n_lines)
        throw std::invalid_argument(std::string(who) + ": " + name + " must hold one id per line");
    for (const std::int64_t id : ids) {
        if (id < 0 || id >= count)
            throw std::out_of_range(std::string(who) + ": " + name + " id out of range");
    }
}

using Word = std::uint64_t;
constexpr arma::uword kBits = 64;

// Line i's present codes as a bit set of `words` words (bit a%64 of word
// a/64). Eight presence bytes at a time: each byte's bits are ORed into its
// lowest bit (the shifts stay inside the byte for that bit), and one multiply
// gathers the eight low bits into the top byte.
void line_bits(const std::uint8_t* line, arma::uword n_codes, arma::uword words, Word* out) {
    constexpr Word kLow = 0x0101010101010101ULL, kGather = 0x0102040810204080ULL;
    for (arma::uword w = 0; w < words; ++w) {
        const arma::uword first = w * kBits, end = std::min(first + kBits, n_codes);
        Word bits = 0;
        arma::uword a = first;
        for (; a + 8 <= end; a += 8) {
            Word x;
            std::memcpy(&x, line + a, sizeof x);
            x |= x >> 4;
            x |= x >> 2;
            x |= x >> 1;
            bits |= (((x & kLow) * kGather) >> 56) << (a - first);
        }
        for (; a < end; ++a) bits |= Word(line[a] != 0) << (a - first);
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
        check_ids(who, "segments", segments, n_lines, n_segments);
        // Dense ids from a factorization never outnumber the lines; the
        // check keeps a wrong count from allocating state for nothing.
        if (arma::uword(n_segments) > n_lines) fail_invalid(who, "more segments than lines");
        const auto n_seg = static_cast<std::size_t>(n_segments);
        union_.assign(n_seg * words_, 0);
        state_.assign(n_seg, Ring{});
        if (window == 0) return;
        for (const std::int64_t s : segments) ++state_[static_cast<std::size_t>(s)].capacity;
        std::uint64_t slots = 0;
        bool counting = false;
        for (Ring& r : state_) {
            r.capacity = std::min<std::uint64_t>(r.capacity, std::uint64_t(window));
            r.offset = slots;
            slots += r.capacity;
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
                for (std::uint64_t k = 0; k < r.capacity; ++k) u |= ring[k * words + w];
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
    const arma::uword words = kWords != 0 ? kWords : windows.words();
    std::vector<arma::uword> tri(n_codes);
    for (arma::uword s = 0; s < n_codes; ++s) tri[s] = s * (s - 1) / 2; // 0 for s = 0
    std::vector<Word> here(words);
    for (arma::uword i = 0; i < n; ++i) {
        line_bits(presence.colptr(i), n_codes, words, here.data());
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

template <class ColumnOf>
void add_line_vectors(const Presence& presence, SegmentWindows& windows, ColumnOf column_of) {
    if (windows.words() == 1) {
        add_line_vectors<1>(presence, windows, column_of);
    } else {
        add_line_vectors<0>(presence, windows, column_of);
    }
}

arma::uword n_pairs(arma::uword n_codes) { return n_codes < 2 ? 0 : n_codes * (n_codes - 1) / 2; }

} // namespace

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
    check_ids(who, "units", units, presence.n_cols, n_units);
    arma::mat out(n_pairs(presence.n_rows), static_cast<arma::uword>(n_units), arma::fill::zeros);
    if (out.n_rows == 0) return out;
    add_line_vectors(presence, windows,
                     [&](arma::uword i) { return out.colptr(static_cast<arma::uword>(units[i])); });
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
