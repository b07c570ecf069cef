#include "numerics/normalization.hpp"

#include "numerics/summation.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace vexa {
namespace {

// Four accumulators, one per row, as two SSE2 registers (GCC/Clang vector
// extension; 16-byte vectors pass in registers on every x86-64 target).
typedef double v2d __attribute__((vector_size(16)));
struct Four {
    v2d lo, hi;
    Four& operator+=(const Four& o) {
        lo += o.lo;
        hi += o.hi;
        return *this;
    }
    friend Four operator+(Four a, const Four& b) { return a += b; }
    double operator[](arma::uword g) const { return g < 2 ? lo[g] : hi[g - 2]; }
};

// Rows are handled four at a time, one row per lane: one sum of squares is a
// chain of dependent additions, four rows side by side fill the adder.
constexpr arma::uword kRowGroup = 4;

// The largest absolute element of a row (NaN elements are passed over; -max
// for a row without elements).
double largest_magnitude(const double* x, arma::uword n) {
    double max_val = -std::numeric_limits<double>::max();
    for (arma::uword j = 0; j < n; ++j) {
        const double a = std::abs(x[j]);
        if (a > max_val) max_val = a;
    }
    return max_val;
}

// The sum of the squares of x[j] / scale, in accu()'s order.
double scaled_square_sum(const double* x, arma::uword n, double scale) {
    return two_accumulator_sum(n, 0.0, [&](double& acc, arma::uword j) {
        const double a = x[j] / scale;
        acc += a * a;
    });
}

// Armadillo's fallback for a norm that underflowed or overflowed: scale by
// the largest absolute element, then sum the squared quotients in accu()'s
// order.
double robust_norm(const double* x, arma::uword n) {
    const double max_val = largest_magnitude(x, n);
    if (max_val == 0.0) return 0.0;
    return std::sqrt(scaled_square_sum(x, n, max_val)) * max_val;
}

// Whether a row's plain sum of squares gives its norm to full precision. A
// square in gradual underflow is off by up to 2^-1075 and keeps only a few
// significant bits (the row [1.84e-160] came out with norm 0.99997 x
// 1.84e-160); n such errors stay below 2^-54 of a sum of at least
// n * 2^-1021. Armadillo falls back only when the plain norm is 0, infinite
// or NaN; rows whose sum clears this bound are unchanged from it.
bool plain_sum_holds(double sum, arma::uword n) {
    return sum >= 2.0 * static_cast<double>(n) * std::numeric_limits<double>::min() &&
           std::isfinite(std::sqrt(sum));
}

// The norm from a row's sum of squares, with the fallback.
double norm_from(double sum, const double* row, arma::uword n) {
    return plain_sum_holds(sum, n) ? std::sqrt(sum) : robust_norm(row, n);
}

// A row whose plain sum of squares does not hold, divided by its norm with
// the scale taken out first: o = (x / max) / sqrt(sum (x / max)^2). Dividing
// by the norm itself would lose the bits of a norm below the normal range
// ([5e-324, 5e-324] has norm 5e-324 in doubles, and the row came back
// [1, 1]) and give nothing for a finite row whose norm overflows. Zeros for
// an all-zero row and for a row holding NaN or an infinity.
void normalize_scaled(const double* x, arma::uword n, double* o) {
    const double max_val = largest_magnitude(x, n);
    const double sum = max_val > 0.0 ? scaled_square_sum(x, n, max_val) : 0.0;
    if (!(std::isfinite(sum) && sum > 0.0)) {
        std::memset(static_cast<void*>(o), 0, n * sizeof(double));
        return;
    }
    const double length = std::sqrt(sum);
    for (arma::uword j = 0; j < n; ++j) o[j] = (x[j] / max_val) / length;
}

// Plain sums of squares of the rows at x and (G = 4) x + n, x + 2n, x + 3n,
// each n elements, into sums[0..G), each in accu()'s order.
template <arma::uword G> void row_square_sums(const double* x, arma::uword n, double* sums) {
    if constexpr (G == 1) {
        sums[0] =
            two_accumulator_sum(n, 0.0, [x](double& acc, arma::uword j) { acc += x[j] * x[j]; });
    } else {
        static_assert(G == 4, "one row per lane of Four");
        const double *x1 = x + n, *x2 = x1 + n, *x3 = x2 + n;
        const Four four = two_accumulator_sum(n, Four{}, [&](Four& acc, arma::uword j) {
            const v2d lo = {x[j], x1[j]}, hi = {x2[j], x3[j]};
            acc += Four{lo * lo, hi * hi};
        });
        for (arma::uword g = 0; g < G; ++g) sums[g] = four[g];
    }
}

// The plain sum of squares of every row of m into sums[0..rows), and after
// each group of rows visit(first row, row count) while those rows are still
// in cache.
template <class Visit> void for_row_sums(const RowMajorView& m, double* sums, Visit visit) {
    const arma::uword nr = m.n_rows(), nc = m.n_cols();
    arma::uword i = 0;
    for (; i + kRowGroup <= nr; i += kRowGroup) {
        row_square_sums<kRowGroup>(m.row(i), nc, sums + i);
        visit(i, kRowGroup);
    }
    for (; i < nr; ++i) {
        row_square_sums<1>(m.row(i), nc, sums + i);
        visit(i, 1);
    }
}

// Result plus the workspace of one norm per row.
void require_result_and_norms(const RowMajorView& m) {
    require_memory(add_bytes(bytes_of<double>(m.n_elem()), bytes_of<double>(m.n_rows())));
}

} // namespace

RowMajor normalize_networks(const RowMajorView& m) {
    const arma::uword nr = m.n_rows(), nc = m.n_cols();
    RowMajor out(nr, nc);
    if (m.n_elem() == 0) return out;
    require_result_and_norms(m);
    workspace<double> sums(nr);
    for_row_sums(m, sums.data(), [&](arma::uword i0, arma::uword g) {
        for (arma::uword i = i0; i < i0 + g; ++i) {
            const double* in = m.row(i);
            double* o = out.row(i);
            if (plain_sum_holds(sums[i], nc)) {
                const double nrm = std::sqrt(sums[i]);
                for (arma::uword j = 0; j < nc; ++j) o[j] = in[j] / nrm;
            } else {
                normalize_scaled(in, nc, o);
            }
        }
    });
    return out;
}

RowMajor scale_networks(const RowMajorView& m) {
    const arma::uword nc = m.n_cols();
    RowMajor out(m.n_rows(), nc);
    if (m.n_elem() == 0) return out;
    require_result_and_norms(m);
    workspace<double> norms(m.n_rows());
    for_row_sums(m, norms.data(), [&](arma::uword i0, arma::uword g) {
        for (arma::uword i = i0; i < i0 + g; ++i) norms[i] = norm_from(norms[i], m.row(i), nc);
    });
    double largest = 0.0;
    for (const double n : norms) {
        if (std::isfinite(n) && n > largest) largest = n;
    }
    const double* in = m.t().memptr();
    double* o = out.t.memptr();
    const arma::uword n = m.n_elem();
    if (largest > 0.0) {
        for (arma::uword k = 0; k < n; ++k) o[k] = in[k] / largest;
    } else {
        std::memcpy(static_cast<void*>(o), static_cast<const void*>(in), n * sizeof(double));
    }
    return out;
}

} // namespace vexa
