#include "numerics/normalization.hpp"

#include "numerics/summation.hpp"

#include <cmath>
#include <vector>

namespace vexa {
namespace {

// Armadillo's fallback for a norm that underflowed or overflowed: scale by
// the largest absolute element, then sum the squared quotients in accu()'s
// order. `x` walks one row of a column-major matrix with `stride`.
double robust_norm(const double* x, arma::uword n, arma::uword stride) {
    double max_val = -std::numeric_limits<double>::max();
    for (arma::uword j = 0; j < n; ++j) {
        const double a = std::abs(x[j * stride]);
        if (a > max_val) max_val = a;
    }
    if (max_val == 0.0) return 0.0;
    const double sum = two_accumulator_sum(n, 0.0, [&](double& acc, arma::uword j) {
        const double a = x[j * stride] / max_val;
        acc += a * a;
    });
    return std::sqrt(sum) * max_val;
}

} // namespace

arma::vec row_norms(const arma::mat& m) {
    const arma::uword nr = m.n_rows, nc = m.n_cols;
    if (nr == 0 || nc == 0) return arma::vec(nr, arma::fill::zeros);
    // Walk the matrix column by column (its storage order) with one pair of
    // accumulators per row, so each row sums in Armadillo's order.
    const arma::vec sums = two_accumulator_sum(nc, arma::vec(nr, arma::fill::zeros),
                                               [&](arma::vec& acc, arma::uword c) {
                                                   const double* col = m.colptr(c);
                                                   double* a = acc.memptr();
                                                   for (arma::uword r = 0; r < nr; ++r)
                                                       a[r] += col[r] * col[r];
                                               });
    arma::vec norms(nr, arma::fill::none);
    for (arma::uword r = 0; r < nr; ++r) {
        const double s = std::sqrt(sums[r]);
        norms[r] = (s != 0.0 && std::isfinite(s)) ? s : robust_norm(m.memptr() + r, nc, nr);
    }
    return norms;
}

arma::mat normalize_networks(const arma::mat& m) {
    const arma::vec norms = row_norms(m);
    const arma::uword nr = m.n_rows;
    // Rows without a finite positive norm are divided by 1 and zeroed after,
    // which keeps the division loop free of branches.
    arma::vec divisor(nr, arma::fill::none);
    std::vector<arma::uword> zero_rows;
    for (arma::uword r = 0; r < nr; ++r) {
        const bool ok = std::isfinite(norms[r]) && norms[r] > 0.0;
        divisor[r] = ok ? norms[r] : 1.0;
        if (!ok) zero_rows.push_back(r);
    }
    arma::mat out(nr, m.n_cols, arma::fill::none);
    if (out.is_empty()) return out;
    const double* d = divisor.memptr();
    for (arma::uword c = 0; c < m.n_cols; ++c) {
        const double* in = m.colptr(c);
        double* o = out.colptr(c);
        for (arma::uword r = 0; r < nr; ++r) o[r] = in[r] / d[r];
    }
    for (const arma::uword r : zero_rows) out.row(r).zeros();
    return out;
}

arma::mat scale_networks(arma::mat m) {
    const arma::vec norms = row_norms(m);
    double largest = 0.0;
    for (const double n : norms) {
        if (std::isfinite(n) && n > largest) largest = n;
    }
    if (largest > 0.0) m /= largest;
    return m;
}

} // namespace vexa
