#include "numerics/normalization.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace vexa {
namespace {

// Two doubles processed as one (GCC/Clang vector extension; SSE2 on x86-64).
typedef double v2d __attribute__((vector_size(16)));

// Rows are handled four at a time: one sum of squares is a chain of
// dependent additions, four interleaved chains keep the adder busy.
constexpr arma::uword kRowGroup = 4;

// Armadillo's fallback for a norm that underflowed or overflowed: scale by
// the largest absolute element, then sum the squared quotients in two
// accumulators.
double robust_norm(const double* x, arma::uword n) {
    double max_val = -std::numeric_limits<double>::max();
    for (arma::uword j = 0; j < n; ++j) {
        const double a = std::abs(x[j]);
        if (a > max_val) max_val = a;
    }
    if (max_val == 0.0) return 0.0;
    double acc1 = 0.0, acc2 = 0.0;
    arma::uword j = 0;
    for (; j + 1 < n; j += 2) {
        const double a = x[j] / max_val;
        const double b = x[j + 1] / max_val;
        acc1 += a * a;
        acc2 += b * b;
    }
    if (j < n) {
        const double a = x[j] / max_val;
        acc1 += a * a;
    }
    return std::sqrt(acc1 + acc2) * max_val;
}

// Norms of the G rows at x, x + n, ... (n elements each) into norms[0..G).
// Lane 0 of each accumulator sums the squares at even positions, lane 1 at
// odd positions, and the norm is the root of their sum: Armadillo's order.
template <arma::uword G> void row_norms(const double* x, arma::uword n, double* norms) {
    v2d acc[G];
    for (arma::uword g = 0; g < G; ++g) acc[g] = v2d{0.0, 0.0};
    arma::uword j = 0;
    for (; j + 2 <= n; j += 2) {
        for (arma::uword g = 0; g < G; ++g) {
            v2d v;
            std::memcpy(&v, x + g * n + j, sizeof v);
            acc[g] += v * v;
        }
    }
    for (arma::uword g = 0; g < G; ++g) {
        const double* row = x + g * n;
        double even = acc[g][0];
        if (j < n) even += row[j] * row[j];
        const double s = std::sqrt(even + acc[g][1]);
        norms[g] = (s != 0.0 && std::isfinite(s)) ? s : robust_norm(row, n);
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
