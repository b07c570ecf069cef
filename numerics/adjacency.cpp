#include "numerics/adjacency.hpp"

#include "numerics/connections.hpp"
#include "numerics/transpose.hpp"

#include <algorithm>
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
    const std::int64_t k = representable ? triangle_size(n, diagonal) : 0;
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

RowMajorI64 connection_indices(int len, int row, bool diagonal) {
    const arma::uword k = static_cast<arma::uword>(pair_count(len, diagonal, "connection_indices"));
    const arma::uword rows = row == -1 ? 2 : 1;
    require_memory(bytes_of<std::int64_t>(rows * k));
    RowMajorI64 out(rows, k);
    out.t.zeros();
    if (row != -1 && row != 0 && row != 1) return out;
    // Row-major: the row indices of all connections, then their column indices.
    std::int64_t* p = k == 0 ? nullptr : out.row(0);
    std::int64_t* q = k == 0 || row != -1 ? nullptr : out.row(1);
    arma::uword j = 0;
    for (std::int64_t c = 0; c < len; ++c) {
        const std::int64_t r_end = diagonal ? c + 1 : c;
        for (std::int64_t r = 0; r < r_end; ++r, ++j) {
            if (row == -1) {
                p[j] = r;
                q[j] = c;
            } else {
                p[j] = (row == 0) ? r : c;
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
    // into its place in the triangle (numerics/connections.hpp). Square
    // tiles keep the transposed reads M(c, r), which stride through memory,
    // inside the cache.
    const auto k = static_cast<arma::uword>(triangle_size(std::int64_t(n), diagonal));
    arma::rowvec out(k, arma::fill::none);
    double* o = out.memptr();
    for (arma::uword c0 = 0; c0 < n; c0 += kFoldTile) {
        const arma::uword c1 = std::min(n, c0 + kFoldTile);
        for (arma::uword r0 = 0; r0 < c1; r0 += kFoldTile) {
            const arma::uword r1 = std::min(c1, r0 + kFoldTile);
            for (arma::uword c = std::max(c0, r0); c < c1; ++c) {
                double* oc = o + triangle_start(c, diagonal);
                const double* col = m + c * n; // M(., c)
                const arma::uword r_end = std::min(r1, c);
                for (arma::uword r = r0; r < r_end; ++r) oc[r] = col[r] + m[c + r * n];
                if (diagonal && c < r1) oc[c] = col[c]; // each self-connection once
            }
        }
    }
    return out;
}

namespace {

// Entries of a row-major nr x nc matrix x at the positions (r, c) with
// r < c (r <= c when Diag), column by column, each as x(r, c) + 0.0 when
// PlusZero. Column c starts at start(c) in `out`. Square tiles keep the
// strided reads down a column of x inside the cache.
template <bool Diag, bool PlusZero, class Start>
void gather_upper(const double* x, arma::uword nr, arma::uword nc, Start start, double* out) {
    for (arma::uword c0 = 0; c0 < nc; c0 += kFoldTile) {
        const arma::uword c1 = std::min(nc, c0 + kFoldTile);
        for (arma::uword r0 = 0; r0 < std::min(nr, c1); r0 += kFoldTile) {
            const arma::uword r1 = std::min(nr, r0 + kFoldTile);
            for (arma::uword c = std::max(c0, r0); c < c1; ++c) {
                double* oc = out + start(c);
                const arma::uword r_end = std::min(r1, Diag ? c + 1 : c);
                for (arma::uword r = r0; r < r_end; ++r)
                    oc[r] = PlusZero ? x[r * nc + c] + 0.0 : x[r * nc + c];
            }
        }
    }
}

} // namespace

arma::rowvec network_to_vector(const RowMajorView& x, bool full, bool diagonal) {
    const arma::uword nr = x.n_rows(), nc = x.n_cols();
    const double* src = x.t().memptr();
    if (full) {
        arma::rowvec out(x.n_elem(), arma::fill::none);
        if (out.n_elem == 0) return out;
        require_memory(bytes_of<double>(out.n_elem));
        // Column-major order of x: one transposing copy of its rows.
        transpose_copy(src, nr, nc, out.memptr());
        return out;
    }

    if (diagonal) {
        // Columns 0 .. m-1 hold c + 1 entries each, the rest nr each.
        const arma::uword m = std::min(nr, nc);
        arma::rowvec out(triangle_start(m, true) + (nc - m) * nr, arma::fill::none);
        if (out.n_elem == 0) return out;
        require_memory(bytes_of<double>(out.n_elem));
        const auto start = [nr](arma::uword c) {
            return c < nr ? triangle_start(c, true) : triangle_start(nr, true) + (c - nr) * nr;
        };
        gather_upper<true, false>(src, nr, nc, start, out.memptr());
        return out;
    }

    // Not square, or no strict upper triangle: Armadillo's trimatu checks,
    // with its messages, made before anything is allocated.
    if (nr != nc) throw std::logic_error("trimatu(): given matrix must be square sized");
    if (nr < 2) throw std::out_of_range("trimatu(): requested diagonal is out of bounds");
    arma::rowvec out(triangle_start(nr), arma::fill::none);
    require_memory(bytes_of<double>(out.n_elem));
    const auto start = [](arma::uword c) { return triangle_start(c); };
    gather_upper<false, true>(src, nr, nc, start, out.memptr());
    return out;
}

std::size_t PairNames::total_chars() const {
    // Name r is the row name of the pairs (r, c) with c > r (c >= r with the
    // diagonal) and the column name of the pairs (r', r) with r' < r (r' <= r).
    const std::size_t n = names.size();
    std::size_t total = bytes_of<char>(count * kSeparator.size());
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t uses = (n - r - 1) + r + (diagonal ? 2 : 0);
        total = add_bytes(total, names[r].size() > SIZE_MAX / (uses + 1) ? SIZE_MAX
                                                                         : names[r].size() * uses);
    }
    return total;
}

PairNames connection_names(const std::vector<std::string>& names, bool diagonal) {
    PairNames out;
    out.count = static_cast<std::size_t>(
        pair_count(clamp_count(names.size()), diagonal, "connection_names"));
    out.names = names;
    out.diagonal = diagonal;
    require_memory(
        add_bytes(out.total_chars(), bytes_of<char>(out.count * PairNames::kBytesPerName)));
    return out;
}

} // namespace vexa
