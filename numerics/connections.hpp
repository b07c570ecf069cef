// The connection layout: how many connections c codes make, where the
// connection of codes (a, b) sits in a connection vector, and which codes
// connection k joins. Every connection vector, index array and name list of
// the package follows it; nothing else computes these facts.
//
// Undirected: the pairs (r, s), r < s, by the upper code s, then by the lower
// code r: (0,1), (0,2), (1,2), (0,3), ...; pair (r, s) at s(s-1)/2 + r,
// c(c-1)/2 in all. The triangle with the diagonal, (r, s) with r <= s, in the
// same order: (r, s) at s(s+1)/2 + r, c(c+1)/2 in all.
//
// Ordered: the connections a -> b, a != b, c(c-1) in all. Each undirected
// pair (r, s), r < s, at index u splits into r -> s at 2u and s -> r at
// 2u + 1: (0->1), (1->0), (0->2), (2->0), (1->2), (2->1), ... So the
// undirected vector of a line is the elementwise maximum of the two entries
// of each pair, and dropping the last bit of an ordered index gives the
// undirected one.
//
// Counts and indices are formed in 64 bits: exact for every c below 2^31.
// Nothing here allocates or throws; callers check their ranges first.
#pragma once

#include <cstdint>
#include <utility>

namespace vexa {

// The positions (r, s) of an n x n upper triangle, r < s (r <= s with the
// diagonal), for any n >= 0: n(n-1)/2 or n(n+1)/2. Negative n gives the
// same polynomial (n(n-1)/2 at n = -3 is 6).
constexpr std::int64_t triangle_size(std::int64_t n, bool diagonal = false) noexcept {
    return diagonal ? n * (n + 1) / 2 : n * (n - 1) / 2;
}

// Index of the triangle's first position in column s: the pairs (r, s) follow
// from there on, r = 0, 1, ... Domain: s >= 0.
constexpr std::uint64_t triangle_start(std::uint64_t s, bool diagonal = false) noexcept {
    return diagonal ? s * (s + 1) / 2 : (s == 0 ? 0 : s * (s - 1) / 2);
}

enum class ConnectionKind : std::uint8_t { undirected, ordered };

// The connections of `codes` codes of one kind (see the top of this file).
class Connections {
  public:
    constexpr Connections(ConnectionKind kind, std::uint64_t codes) noexcept
        : kind_(kind), codes_(codes) {}

    constexpr ConnectionKind kind() const noexcept { return kind_; }
    constexpr bool ordered() const noexcept { return kind_ == ConnectionKind::ordered; }
    constexpr std::uint64_t codes() const noexcept { return codes_; }

    // c(c-1)/2 undirected, c(c-1) ordered; 0 below two codes.
    constexpr std::uint64_t size() const noexcept {
        const std::uint64_t pairs = codes_ < 2 ? 0 : std::uint64_t(triangle_size(codes_));
        return ordered() ? 2 * pairs : pairs;
    }

    // The index of the undirected pair {r, s}, r < s. Domain: r < s < codes.
    static constexpr std::uint64_t pair_index(std::uint64_t r, std::uint64_t s) noexcept {
        return triangle_start(s) + r;
    }

    // The index of connection (a, b): undirected, of the pair {a, b} in
    // either order; ordered, of a -> b. Domain: a != b, both < codes.
    constexpr std::uint64_t index(std::uint64_t a, std::uint64_t b) const noexcept {
        const std::uint64_t u = a < b ? pair_index(a, b) : pair_index(b, a);
        return ordered() ? 2 * u + (a > b ? 1 : 0) : u;
    }

    // The codes (a, b) of connection k: undirected a < b; ordered the source
    // a and the target b. Domain: k < size().
    std::pair<std::uint64_t, std::uint64_t> pair(std::uint64_t k) const noexcept {
        const std::uint64_t u = ordered() ? k / 2 : k;
        // s: the largest with s(s-1)/2 <= u, by bisection.
        std::uint64_t lo = 1, hi = 2;
        while (triangle_start(hi) <= u) hi *= 2;
        while (hi - lo > 1) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            (triangle_start(mid) <= u ? lo : hi) = mid;
        }
        const std::uint64_t r = u - triangle_start(lo);
        if (ordered() && (k & 1) != 0) return {lo, r};
        return {r, lo};
    }

  private:
    ConnectionKind kind_;
    std::uint64_t codes_;
};

} // namespace vexa
