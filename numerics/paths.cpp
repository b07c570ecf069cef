#include "numerics/paths.hpp"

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

[[noreturn]] void fail(const char* who, const std::string& what) {
    throw std::invalid_argument(std::string(who) + ": " + what);
}

} // namespace

Windows::Windows(arma::uword n_codes, std::int64_t window,
                 const std::vector<std::uint64_t>& lengths)
    : n_codes_(n_codes), words_(words_of(n_codes)), whole_(window == 0),
      offset_(lengths.size() + 1, 0), head_(whole_ ? 0 : lengths.size(), 0) {
    for (std::size_t s = 0; s < lengths.size(); ++s) {
        const std::uint64_t slots = whole_ ? 1
                                           : std::min<std::uint64_t>(std::uint64_t(window - 1),
                                                                     lengths[s] - (lengths[s] > 0));
        offset_[s + 1] = offset_[s] + slots * words_;
    }
    state_.assign(offset_.back(), 0);
}

void Windows::push(std::size_t s, const std::uint8_t* line, std::uint64_t* now,
                   std::uint64_t* all) {
    // The code set: eight presence bytes at a time, each byte's bits ORed
    // into its lowest bit and the eight low bits gathered by one multiply.
    constexpr std::uint64_t kLow = 0x0101010101010101ULL, kGather = 0x0102040810204080ULL;
    for (arma::uword w = 0; w < words_; ++w) {
        const arma::uword first = w * kBits, end = std::min(first + kBits, n_codes_);
        std::uint64_t bits = 0;
        arma::uword a = first;
        for (; a + 8 <= end; a += 8) {
            std::uint64_t x;
            std::memcpy(&x, line + a, sizeof x);
            x |= x >> 4;
            x |= x >> 2;
            x |= x >> 1;
            bits |= (((x & kLow) * kGather) >> 56) << (a - first);
        }
        for (; a < end; ++a) bits |= std::uint64_t(line[a] != 0) << (a - first);
        now[w] = bits;
    }
    std::uint64_t* state = state_.data() + offset_[s];
    if (whole_) {
        for (arma::uword w = 0; w < words_; ++w) all[w] = state[w] |= now[w];
        return;
    }
    std::copy_n(now, words_, all);
    const std::uint64_t size = offset_[s + 1] - offset_[s];
    if (size == 0) return;
    for (std::uint64_t q = 0; q < size; q += words_)
        for (arma::uword w = 0; w < words_; ++w) all[w] |= state[q + w];
    std::uint64_t& head = head_[s];
    std::copy_n(now, words_, state + head);
    head = head + words_ == size ? 0 : head + words_;
}

unsigned line_pairs(const std::uint64_t* now, const std::uint64_t* all, arma::uword words,
                    std::uint32_t* pairs) {
    // Pairs (a, b) with a on this line and b anywhere in the window; a pair
    // of two codes of this line is taken from its smaller code only.
    unsigned n = 0;
    for (arma::uword wa = 0; wa < words; ++wa) {
        for (std::uint64_t x = now[wa]; x != 0; x &= x - 1) {
            const unsigned bit = unsigned(__builtin_ctzll(x));
            const auto a = std::uint32_t(wa * kBits + bit);
            const std::uint32_t base = a * (a - 1) / 2; // (b, a) for b < a
            for (arma::uword wb = 0; wb < words; ++wb) {
                std::uint64_t y = all[wb];
                if (wb < wa) {
                    y &= ~now[wb];
                } else if (wb == wa) {
                    // Drop a itself and this line's codes below a.
                    const std::uint64_t below = (std::uint64_t(1) << bit) - 1;
                    y &= ~((now[wb] & below) | (std::uint64_t(1) << bit));
                }
                for (; y != 0; y &= y - 1) {
                    const auto b = std::uint32_t(wb * kBits + arma::uword(__builtin_ctzll(y)));
                    pairs[n++] = b < a ? base + b : b * (b - 1) / 2 + a;
                }
            }
        }
    }
    return n;
}

void check_ids(const char* who, const char* name, const LineIds& ids, arma::uword n_lines,
               std::int64_t count) {
    if (ids.n_elem != n_lines)
        fail(who, std::string(name) + " must hold one id per line (" + std::to_string(n_lines) +
                      "); got " + std::to_string(ids.n_elem));
    if (count < 0 || std::uint64_t(count) > n_lines)
        fail(who, std::string("the number of ") + name + " must be from 0 to the lines (" +
                      std::to_string(n_lines) + "); got " + std::to_string(count));
    for (arma::uword i = 0; i < n_lines; ++i) {
        if (ids[i] < 0 || ids[i] >= count)
            throw std::out_of_range(std::string(who) + ": " + name + " id " +
                                    std::to_string(ids[i]) + " at line " + std::to_string(i) +
                                    " is outside 0 .. " + std::to_string(count - 1));
    }
}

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
        const std::uint32_t j = pairs[p];
        *r.squared_norm += 2.0 * double(r.counts[j]) + 1.0;
        ++r.counts[j];
        const double* row = lt.colptr(j);
        for (arma::uword c = 0; c < m; ++c) r.projected[c] += row[c];
    }
    const double q = *r.squared_norm;
    const double norm = std::sqrt(q);
    for (arma::uword c = 0; c < m; ++c)
        out[c] = (q > 0.0 ? r.projected[c] / norm : 0.0) - centred[c];
}

} // namespace

arma::mat running_paths(const Presence& presence, const LineIds& units, std::int64_t n_units,
                        const LineIds& segments, std::int64_t n_segments, std::int64_t window,
                        const arma::vec& centre, const arma::mat& loadings, bool reset_by_segment,
                        unsigned threads) {
    const char* who = "running_paths";
    const arma::uword n = presence.n_cols, c = presence.n_rows;
    const arma::uword k = c * (c > 0 ? c - 1 : 0) / 2;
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
    const arma::mat lt = loadings.t();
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
            for (arma::uword i = 0; i < n; ++i) {
                const auto u = std::size_t(units[i]);
                windows.push(std::size_t(segments[i]), presence.colptr(i), now.data(), all.data());
                progress.add(c);
                if (u % parts != part) continue;
                const unsigned np = line_pairs(now.data(), all.data(), words, pairs.data());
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
        for (std::int64_t s = part; s < n_segments; s += parts) {
            Windows win(c, window, {by.offsets[s + 1] - by.offsets[s]});
            std::uint32_t used = 0;
            for (std::uint64_t at = by.offsets[s]; at < by.offsets[s + 1]; ++at) {
                const arma::uword i = by.lines[at];
                const auto u = std::size_t(units[i]);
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
                const unsigned np = line_pairs(now.data(), all.data(), words, pairs.data());
                progress.add(c + np * m);
                const std::size_t q = slot[u];
                add_line({counts.data() + q * k, &squared[q], projected.data() + q * m},
                         pairs.data(), np, lt, centred, out.colptr(i));
            }
        }
    });
    return out;
}

} // namespace vexa
