#include "numerics/least_squares.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

namespace vexa {
namespace {

constexpr const char* kSvdMessage = "pinv(): svd failed";
constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr int kRefinementSteps = 2;

using ld = long double;

// Iterative refinement of the augmented system [I X; X^T 0] [r; b] = [y; 0]
// (A. Bjorck, "Iterative refinement of linear least squares solutions I",
// BIT 7, 1967), with both residuals f = y - r - X b and g = -X^T r
// accumulated in long double. A backward-stable solve alone leaves an error
// of order cond(X)^2 eps |r| / |X b| in b when the fit does not pass
// through the data (NIST's Wampler4 and 5: 7.6 and 5.6 digits); two such
// steps bring those to about 14. Works in the scaled coordinates z = D b;
// `correction(F, Gs)` solves the system for the right-hand sides (f, D^-1 g)
// with the factorisation at hand and returns dz (then dr = f - X D^-1 dz).
template <class Correction>
void refine(const arma::mat& X, const arma::mat& Xs, const arma::mat& Y, const arma::rowvec& scale,
            Correction correction, arma::mat& Z, arma::mat& R) {
    const arma::uword n = X.n_rows, m = X.n_cols, k = Y.n_cols;
    arma::mat F(n, k), G(m, k);
    std::vector<ld> b(m);
    for (int step = 0; step < kRefinementSteps; ++step) {
        for (arma::uword c = 0; c < k; ++c) {
            const double* y = Y.colptr(c);
            const double* r = R.colptr(c);
            double* fc = F.colptr(c);
            for (arma::uword j = 0; j < m; ++j) b[j] = ld(Z(j, c)) / scale[j];
            // Row by row, so that each f_i stays in a register; rows are
            // independent, so their dependency chains overlap.
            for (arma::uword i = 0; i < n; ++i) {
                ld fi = ld(y[i]) - ld(r[i]);
                for (arma::uword j = 0; j < m; ++j) fi -= ld(X.at(i, j)) * b[j];
                fc[i] = double(fi);
            }
            // Four partial sums per column, for the same reason.
            for (arma::uword j = 0; j < m; ++j) {
                const double* x = X.colptr(j);
                ld acc[4] = {0.0L, 0.0L, 0.0L, 0.0L};
                arma::uword i = 0;
                for (; i + 4 <= n; i += 4) {
                    for (int u = 0; u < 4; ++u) acc[u] += ld(x[i + u]) * ld(r[i + u]);
                }
                for (; i < n; ++i) acc[0] += ld(x[i]) * ld(r[i]);
                G(j, c) = double(-((acc[0] + acc[1]) + (acc[2] + acc[3])) / scale[j]);
            }
        }
        const arma::mat dZ = correction(F, G);
        Z += dZ;
        R += F - Xs * dZ;
    }
}

// T^-1 B and T^-T B for the small upper-triangular factor T (m x m, nonzero
// diagonal) by substitution: m is a polynomial degree plus one, far below
// the size where LAPACK's condition estimate and call overhead pay off.
arma::mat solve_upper(const arma::mat& T, arma::mat B) {
    const arma::uword m = T.n_rows;
    for (arma::uword c = 0; c < B.n_cols; ++c) {
        double* x = B.colptr(c);
        for (arma::uword i = m; i-- > 0;) {
            double v = x[i];
            for (arma::uword j = i + 1; j < m; ++j) v -= T(i, j) * x[j];
            x[i] = v / T(i, i);
        }
    }
    return B;
}
arma::mat solve_upper_transposed(const arma::mat& T, arma::mat B) {
    const arma::uword m = T.n_rows;
    for (arma::uword c = 0; c < B.n_cols; ++c) {
        double* x = B.colptr(c);
        for (arma::uword i = 0; i < m; ++i) {
            double v = x[i];
            for (arma::uword j = 0; j < i; ++j) v -= T(j, i) * x[j];
            x[i] = v / T(i, i);
        }
    }
    return B;
}

} // namespace

LeastSquaresFit least_squares(const arma::mat& X, const arma::mat& Y) {
    const arma::uword n = X.n_rows, m = X.n_cols;
    LeastSquaresFit fit;
    if (m == 0) {
        fit.coeffs.zeros(0, Y.n_cols);
        fit.leverage.zeros(n);
        return fit;
    }
    arma::rowvec scale(m);
    for (arma::uword j = 0; j < m; ++j) {
        const double s = arma::norm(X.col(j), 2);
        scale[j] = s > 0.0 && s < std::numeric_limits<double>::infinity() ? s : 1.0;
    }
    arma::mat Xs = X;
    Xs.each_row() /= scale;
    const double rank_tol = double(std::max(n, m)) * kEps;

    // Householder QR first: X D = Q T. When T's diagonal shows the scaled
    // design clearly of full rank, z = T^-1 Q^T y.
    arma::mat Q, T;
    if (n >= m && arma::qr_econ(Q, T, Xs)) {
        const arma::vec td = arma::abs(T.diag());
        if (td.min() > rank_tol * td.max()) {
            fit.rank = m;
            fit.leverage = arma::sum(arma::square(Q), 1);
            arma::mat Z = solve_upper(T, Q.t() * Y);
            arma::mat R = Y - Xs * Z;
            // dz = T^-1 (Q^T f - T^-T gs).
            auto correction = [&](const arma::mat& F, const arma::mat& Gs) {
                return solve_upper(T, Q.t() * F - solve_upper_transposed(T, Gs));
            };
            refine(X, Xs, Y, scale, correction, Z, R);
            fit.coeffs = Z.each_col() / scale.t();
            return fit;
        }
    }

    // Otherwise the singular values decide: X D = U S V^T.
    arma::mat U, V;
    arma::vec sv;
    if (!arma::svd_econ(U, sv, V, Xs, "both", "dc")) throw std::runtime_error(kSvdMessage);
    const double tol = sv.max() * rank_tol;
    fit.rank = arma::uword(arma::accu(sv > tol));
    const arma::mat Ur = U.head_cols(fit.rank);
    fit.leverage = arma::sum(arma::square(Ur), 1);

    if (fit.rank == m) {
        // z = V S^-1 U^T y; dz = V S^-1 U^T f - V S^-2 V^T gs.
        arma::mat Z = Ur.t() * Y;
        Z.each_col() /= sv;
        Z = V * Z;
        arma::mat R = Y - Xs * Z;
        auto correction = [&](const arma::mat& F, const arma::mat& Gs) {
            arma::mat A = Ur.t() * F;
            A.each_col() /= sv;
            arma::mat B = V.t() * Gs;
            B.each_col() /= arma::square(sv);
            return arma::mat(V * (A - B));
        };
        refine(X, Xs, Y, scale, correction, Z, R);
        fit.coeffs = Z.each_col() / scale.t();
        return fit;
    }
    // Minimum norm in the original coefficients, which scaling would change.
    arma::mat P;
    if (!arma::pinv(P, X)) throw std::runtime_error(kSvdMessage);
    fit.coeffs = P * Y;
    return fit;
}

} // namespace vexa
