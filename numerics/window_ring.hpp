// The moving window of lines, per segment, that windowed networks, paths and
// following read: each line's code set and the union of the code sets of the
// lines in its window. Also the checks of the line ids all of them take.
//
// Input. A table of n lines and c codes as a c x n presence matrix (one
// column per line; any nonzero byte counts as present), one segment id per
// line (dense ids 0 .. count-1). A segment is every line with the same id, in
// table order, wherever those lines stand. The window of line i is the last
// `window` lines of i's segment up to and including i (window >= 1), or all
// of them (window == 0, "the whole segment so far").
//
// Code sets are bit sets of ceil(c/64) 64-bit words: bit a%64 of word a/64
// for code a.
#pragma once

#include "numerics/bits.hpp"
#include "numerics/factorize.hpp"
#include "numerics/linalg.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vexa {

// Checks that `ids` holds one id per line and that `count` ids are possible
// (0 <= count <= n_lines). Throws std::invalid_argument, the message starting
// with `who`: "<name> must hold one id per line", "<name> count is < 0" or
// "more <name> than lines".
void check_count(const char* who, const char* name, const LineIds& ids, arma::uword n_lines,
                 std::int64_t count);

// check_count, and that every id lies in 0 .. count-1, else
// std::out_of_range "<who>: <name> id out of range (id <id> at line <i>)".
void check_ids(const char* who, const char* name, const LineIds& ids, arma::uword n_lines,
               std::int64_t count);

namespace ring {

using Word = std::uint64_t;
constexpr arma::uword kBits = 64;

inline arma::uword words_of(arma::uword n_codes) {
    return (n_codes + kBits - 1) / kBits;
}

// Line `line`'s present codes (n_codes presence bytes) as a bit set of
// `words` words. Eight presence bytes at a time: each byte's bits are ORed
// into its lowest bit (the shifts stay inside the byte for that bit), and one
// multiply gathers the eight low bits into the top byte. A last group of
// fewer than eight bytes is read as eight, with the bytes past the line
// masked off, when they lie before `limit` (the end of the table): that is
// every line but the last few.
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
// ones keep per-code counts (see WindowRing).
constexpr std::int64_t kScanLines = 8;

} // namespace ring

// The windows of a set of segments, advanced line by line in table order.
// Per segment: the union of the code sets of the lines in its window (the
// codes present somewhere in it) and, for a sliding window, a ring of those
// sets (the slot after the newest holds the oldest).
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
// State: O(c * min(window, 8)) bits per segment for short windows, the
// ring's bits plus c 32-bit counts per segment for long ones, c bits per
// segment for the whole segment. Segments are independent: threads that
// advance disjoint sets of segments may share one WindowRing.
class WindowRing {
  public:
    // The windows of the segments of `segments` (n_segments of them), for a
    // table of n_lines lines and n_codes codes. Checks the window (>= 0),
    // the line count (< 2^32), the segment count and, for a long window
    // (whose segment lengths are counted first), the ids; otherwise the
    // caller checks the ids. Errors as for check_ids, std::invalid_argument
    // "<who>: window must be >= 0 ..." and std::length_error "<who>: 2^32
    // lines or more".
    WindowRing(const char* who, arma::uword n_lines, arma::uword n_codes, const LineIds& segments,
               std::int64_t n_segments, std::int64_t window);

    // The windows of segments with the given numbers of lines (segment s:
    // lengths[s] lines); window >= 0, not checked.
    WindowRing(arma::uword n_codes, std::int64_t window, const std::vector<std::uint64_t>& lengths);

    arma::uword words() const { return words_; }

    // Moves a line of segment s, whose code set is `here`, into the
    // segment's window, dropping the line that falls out of it, and returns
    // the window's union (valid until the segment's next line). kWords: the
    // words of a code set when fixed at compile time, else 0.
    template <arma::uword kWords> const ring::Word* advance(std::size_t s, const ring::Word* here) {
        using ring::Word;
        const arma::uword words = kWords != 0 ? kWords : words_;
        Word* all = union_.data() + s * words;
        if (window_ == 0) {
            for (arma::uword w = 0; w < words; ++w) all[w] |= here[w];
            return all;
        }
        std::uint32_t& head = head_[s];
        if (window_ <= ring::kScanLines) {
            // The ring holds the window - 1 lines before this one: their
            // union with this line's codes is the window's. The ring is read
            // before this line's codes replace its oldest slot.
            const auto slots = static_cast<std::uint32_t>(window_ - 1);
            Word* r = ring_.data() + s * slots * words;
            for (arma::uword w = 0; w < words; ++w) {
                Word u = here[w];
                for (std::uint32_t k = 0; k < slots; ++k) u |= r[k * words + w];
                all[w] = u;
            }
            if (slots == 0) return all;
            for (arma::uword w = 0; w < words; ++w) r[head * words + w] = here[w];
            head = head + 1 == slots ? 0 : head + 1;
            return all;
        }
        Word* slot = ring_.data() + (offset_[s] + head) * words;
        std::uint32_t* count = counts_.data() + s * n_codes_;
        // The slot holds the oldest line once the ring is full (an empty
        // slot holds no codes).
        ring::for_each_bit(slot, words, [&](arma::uword a) {
            if (--count[a] == 0) all[a / ring::kBits] &= ~(Word(1) << (a % ring::kBits));
        });
        for (arma::uword w = 0; w < words; ++w) slot[w] = here[w];
        ring::for_each_bit(here, words, [&](arma::uword a) {
            if (count[a]++ == 0) all[a / ring::kBits] |= Word(1) << (a % ring::kBits);
        });
        head = head + 1 == capacity_[s] ? 0 : head + 1;
        return all;
    }

    // Reads line `line` (its n_codes presence bytes) of segment s: writes
    // its code set to `now` and its window's union to `all` (words() words
    // each).
    void push(std::size_t s, const std::uint8_t* line, ring::Word* now, ring::Word* all) {
        ring::line_bits(line, n_codes_, words_, line + n_codes_, now);
        const ring::Word* u = advance<0>(s, now);
        std::copy_n(u, words_, all);
    }

  private:
    void allocate(std::int64_t n_segments, const std::uint32_t* lengths);

    arma::uword n_codes_, words_;
    std::int64_t window_;
    workspace<ring::Word> union_;       // per segment, words_ each
    workspace<std::uint32_t> head_;     // per segment: next slot to write
    workspace<ring::Word> ring_;        // code sets, words_ per slot
    workspace<std::uint32_t> capacity_; // long windows: slots per segment
    workspace<std::uint64_t> offset_;   // long windows: first slot per segment
    workspace<std::uint32_t> counts_;   // long windows: per segment, n_codes_ each
};

} // namespace vexa
