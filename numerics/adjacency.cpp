#include "numerics/adjacency.hpp"

#include "numerics/cancel.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace vexa {
namespace {

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// Tile edge of the folding loop: 64 x 64 doubles of the transposed side
// (32 KiB) stay in cache while one tile of the triangle is written.
constexpr arma::uword kFoldTile = 64;

// n*(n+1)/2 or n*(n-1)/2 for a count n given in 64 bits, checked against the
// 32-bit result range. `what` names the caller in the error message.
int pair_count(std::int64_t n, bool diagonal, const char* what) {
    // With |n| <= 2^31 the product cannot overflow 64 bits; larger n is out of
    // range anyway.
    const bool representable = n >= -kInt32Max - 1 && n <= kInt32Max + 1;
    const std::int64_t k = representable ? (diagonal ? n * (n + 1) : n * (n - 1)) / 2 : 0;
    if (!representable || k > kInt32Max) {
        throw std::overflow_error(std::string(what) + ": the number of connections for n = " +
                                  std::to_string(n) + " exceeds the 32-bit range (2147483647)");
    }
    return static_cast<int>(k);
}

// An element count as a signed 64-bit value; anything past 2^31 is out of
// range for pair_count and is reported there.
std::int64_t clamp_count(std::size_t n) {
    return n > std::size_t(kInt32Max) ? kInt32Max + 1 : std::int64_t(n);
}

} // namespace

int choose_two(int n) {
    return pair_count(n, false, "choose_two");
}

int n_connections(int n, bool diagonal) {
    return pair_count(n, diagonal, "n_connections");
}

imat64 connection_indices(int len, int row, bool diagonal) {
    const arma::uword k = static_cast<arma::uword>(pair_count(len, diagonal, "connection_indices"));
    imat64 out(row == -1 ? 2 : 1, k, arma::fill::zeros);
    if (row != -1 && row != 0 && row != 1) return out;
    std::int64_t* p = out.memptr();
    for (std::int64_t c = 0; c < len; ++c) {
        const std::int64_t r_end = diagonal ? c + 1 : c;
        for (std::int64_t r = 0; r < r_end; ++r) {
            if (row == -1) {
                p[0] = r;
                p[1] = c;
                p += 2;
            } else {
                *p++ = (row == 0) ? r : c;
            }
        }
    }
    return out;
}

arma::rowvec code_connections(const arma::rowvec& v) {
    const arma::uword n = v.n_elem;
    const arma::uword k =
        static_cast<arma::uword>(pair_count(clamp_count(n), false, "code_connections"));
    arma::rowvec out(k, arma::fill::none);
    const double* x = v.memptr();
    double* o = out.memptr();
    for (arma::uword c = 1; c < n; ++c) {
        const double vc = x[c];
        for (arma::uword r = 0; r < c; ++r) *o++ = vc * x[r];
    }
    return out;
}

arma::rowvec fold_directed_network(const arma::vec& v, bool diagonal) {
    const arma::uword n = static_cast<arma::uword>(std::round(std::sqrt(double(v.n_elem))));
    if (n == 0 || (!diagonal && n == 1)) {
        // Empty (or, without the diagonal, impossible) triangle: Armadillo
        // gives the empty index set or its bounds error.
        return arma::rowvec(arma::trimatu_ind(arma::SizeMat(n, n), diagonal ? 0 : 1).n_elem,
                            arma::fill::zeros);
    }
    // A vector shorter than n * n is padded with zeros.
    arma::vec padded;
    const double* m = v.memptr(); // M(r, c) = m[r + c * n]
    if (v.n_elem < n * n) {
        padded.zeros(n * n);
        std::copy(v.memptr(), v.memptr() + v.n_elem, padded.memptr());
        m = padded.memptr();
    }

    // Entry (r, c) of the triangle is M(r, c) + M(c, r), written straight
    // into its place c(c-1)/2 + r (c(c+1)/2 + r with the diagonal). Square
    // tiles keep the transposed reads M(c, r), which stride through memory,
    // inside the cache.
    const arma::uword k = diagonal ? n * (n + 1) / 2 : n * (n - 1) / 2;
    arma::rowvec out(k, arma::fill::none);
    double* o = out.memptr();
    for (arma::uword c0 = 0; c0 < n; c0 += kFoldTile) {
        const arma::uword c1 = std::min(n, c0 + kFoldTile);
        for (arma::uword r0 = 0; r0 < c1; r0 += kFoldTile) {
            const arma::uword r1 = std::min(c1, r0 + kFoldTile);
            for (arma::uword c = std::max(c0, r0); c < c1; ++c) {
                double* oc = o + (diagonal ? c * (c + 1) / 2 : c * (c - 1) / 2);
                const double* col = m + c * n; // M(., c)
                const arma::uword r_end = std::min(r1, c);
                for (arma::uword r = r0; r < r_end; ++r) oc[r] = col[r] + m[c + r * n];
                if (diagonal && c < r1) oc[c] = col[c]; // each self-connection once
            }
        }
    }
    return out;
}

arma::rowvec network_to_vector(arma::mat x, bool full, bool diagonal) {
    if (full) return into_row(std::move(x));

    const arma::uword nr = x.n_rows, nc = x.n_cols;
    if (diagonal) {
        arma::uword k = 0;
        for (arma::uword c = 0; c < nc; ++c) k += std::min(c + 1, nr);
        arma::rowvec out(k, arma::fill::none);
        double* o = out.memptr();
        const double* col = x.memptr(); // column c starts at c * nr
        for (arma::uword c = 0; c < nc && nr != 0; ++c, col += nr)
            o = std::copy(col, col + std::min(c + 1, nr), o);
        return out;
    }

    if (nr != nc || nr < 2) {
        // Not square, or no strict upper triangle: Armadillo's checks throw.
        (void)arma::mat(arma::trimatu(x, 1));
    }
    arma::rowvec out(nr * (nr - 1) / 2, arma::fill::none);
    double* o = out.memptr();
    for (arma::uword c = 1; c < nc; ++c) {
        const double* col = x.colptr(c);
        for (arma::uword r = 0; r < c; ++r) *o++ = col[r] + 0.0;
    }
    return out;
}

std::vector<std::string> connection_names(const std::vector<std::string>& names, bool diagonal) {
    const std::size_t k = static_cast<std::size_t>(
        pair_count(clamp_count(names.size()), diagonal, "connection_names"));
    std::vector<std::string> out;
    out.reserve(k);
    work_meter meter;
    for (std::size_t c = 0; c < names.size(); ++c) {
        const std::size_t r_end = diagonal ? c + 1 : c;
        meter.add(16 * r_end); // one allocation and copy per name
        for (std::size_t r = 0; r < r_end; ++r) {
            std::string& s = out.emplace_back();
            s.reserve(names[r].size() + 3 + names[c].size());
            s.append(names[r]).append(" & ").append(names[c]);
        }
    }
    return out;
}

} // namespace vexa
