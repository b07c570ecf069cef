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

// Armadillo's fallback for a norm that underflowed or overflowed: scale by
// the largest absolute element, then sum the squared quotients in accu()'s
// order.
double robust_norm(const double* x, arma::uword n) {
    double max_val = -std::numeric_limits<double>::max();
    for (arma::uword j = 0; j < n; ++j) {
        const double a = std::abs(x[j]);
        if (a > max_val) max_val = a;
    }
    if (max_val == 0.0) return 0.0;
    const double sum = two_accumulator_sum(n, 0.0, [&](double& acc, arma::uword j) {
        const double a = x[j] / max_val;
        acc += a * a;
    });
    return std::sqrt(sum) * max_val;
}

// The norm from a row's sum of squares, with the fallback. Armadillo falls
// back only when the plain norm is 0, infinite or NaN; a sum of squares below
// the smallest normal double also takes it here, because squares in gradual
// underflow keep only a few significant bits (the row [1.84e-160] came out
// with norm 0.99997 x 1.84e-160). Rows whose sum is normal are unchanged.
double norm_from(double sum, const double* row, arma::uword n) {
    const double s = std::sqrt(sum);
    return (sum >= std::numeric_limits<double>::min() && std::isfinite(s)) ? s
                                                                           : robust_norm(row, n);
}

// Norms of the rows at x and (G = 4) x + n, x + 2n, x + 3n, each n
// elements, into norms[0..G), every sum of squares in accu()'s order.
template <arma::uword G> void row_norms(const double* x, arma::uword n, double* norms) {
    if constexpr (G == 1) {
        const double sum =
            two_accumulator_sum(n, 0.0, [x](double& acc, arma::uword j) { acc += x[j] * x[j]; });
        norms[0] = norm_from(sum, x, n);
    } else {
        static_assert(G == 4, "one row per lane of Four");
        const double *x1 = x + n, *x2 = x1 + n, *x3 = x2 + n;
        const Four sums = two_accumulator_sum(n, Four{}, [&](Four& acc, arma::uword j) {
            const v2d lo = {x[j], x1[j]}, hi = {x2[j], x3[j]};
            acc += Four{lo * lo, hi * hi};
        });
        for (arma::uword g = 0; g < G; ++g) norms[g] = norm_from(sums[g], x + g * n, n);
    }
}

// The norm of every row of m into norms[0..rows), and after each group of
// rows visit(first row, row count) while those rows are still in cache.
template <class Visit> void for_row_norms(const RowMajorView& m, double* norms, Visit visit) {
    const arma::uword nr = m.n_rows(), nc = m.n_cols();
    arma::uword i = 0;
    for (; i + kRowGroup <= nr; i += kRowGroup) {
        row_norms<kRowGroup>(m.row(i), nc, norms + i);
        visit(i, kRowGroup);
    }
    for (; i < nr; ++i) {
        row_norms<1>(m.row(i), nc, norms + i);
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
    workspace<double> norms(nr);
    for_row_norms(m, norms.data(), [&](arma::uword i0, arma::uword g) {
        for (arma::uword i = i0; i < i0 + g; ++i) {
            const double nrm = norms[i];
            const double* in = m.row(i);
            double* o = out.row(i);
            if (std::isfinite(nrm) && nrm > 0.0) {
                for (arma::uword j = 0; j < nc; ++j) o[j] = in[j] / nrm;
            } else {
                std::memset(static_cast<void*>(o), 0, nc * sizeof(double));
            }
        }
    });
    return out;
}

RowMajor scale_networks(const RowMajorView& m) {
    RowMajor out(m.n_rows(), m.n_cols());
    if (m.n_elem() == 0) return out;
    require_result_and_norms(m);
    workspace<double> norms(m.n_rows());
    for_row_norms(m, norms.data(), [](arma::uword, arma::uword) {});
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
