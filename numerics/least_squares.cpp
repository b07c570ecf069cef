#include "numerics/least_squares.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace vexa {
namespace {

constexpr const char* kSvdMessage = "pinv(): svd failed";
constexpr int kRefinementSteps = 2;

using ld = long double;

// Iterative refinement of the augmented system [I X; X^T 0] [r; b] = [y; 0]
// (A. Bjorck, "Iterative refinement of linear least squares solutions I",
// BIT 7, 1967), with both residuals f = y - r - X b and g = -X^T r
// accumulated in long double. A backward-stable solve alone leaves an error
// of order cond(X)^2 eps |r| / |X b| in b when the fit does not pass
// through the data (NIST's Wampler4 and 5: 7.6 and 5.6 digits); two such
// steps bring those to about 14. Each step solves with the same
// decomposition, in the scaled coordinates z = D b:
//   dz = V S^-1 U^T f - V S^-2 V^T (D^-1 g),  dr = f - X D^-1 dz.
void refine(const arma::mat& X, const arma::mat& Xs, const arma::mat& Y, const arma::rowvec& scale,
            const arma::mat& U, const arma::vec& sv, const arma::mat& V, arma::mat& Z,
            arma::mat& R) {
    const arma::uword n = X.n_rows, m = X.n_cols, k = Y.n_cols;
    arma::mat F(n, k), G(m, k);
    for (int step = 0; step < kRefinementSteps; ++step) {
        for (arma::uword c = 0; c < k; ++c) {
            for (arma::uword i = 0; i < n; ++i) {
                ld acc = ld(Y(i, c)) - ld(R(i, c));
                for (arma::uword j = 0; j < m; ++j) acc -= ld(X(i, j)) * (ld(Z(j, c)) / scale[j]);
                F(i, c) = double(acc);
            }
            for (arma::uword j = 0; j < m; ++j) {
                ld acc = 0.0L;
                for (arma::uword i = 0; i < n; ++i) acc -= ld(X(i, j)) * ld(R(i, c));
                G(j, c) = double(acc / scale[j]);
            }
        }
        arma::mat A = U.t() * F;
        A.each_col() /= sv;
        arma::mat B = V.t() * G;
        B.each_col() /= arma::square(sv);
        const arma::mat dZ = V * (A - B);
        Z += dZ;
        R += F - Xs * dZ;
    }
}

} // namespace

LeastSquaresFit least_squares(const arma::mat& X, const arma::mat& Y) {
    const arma::uword n = X.n_rows, m = X.n_cols;
    arma::rowvec scale(m);
    for (arma::uword j = 0; j < m; ++j) {
        const double s = arma::norm(X.col(j), 2);
        scale[j] = s > 0.0 && s < std::numeric_limits<double>::infinity() ? s : 1.0;
    }
    arma::mat Xs = X;
    Xs.each_row() /= scale;

    arma::mat U, V;
    arma::vec sv;
    if (!arma::svd_econ(U, sv, V, Xs, "both", "dc")) throw std::runtime_error(kSvdMessage);

    LeastSquaresFit fit;
    const double tol =
        sv.is_empty() ? 0.0
                      : double(std::max(n, m)) * sv.max() * std::numeric_limits<double>::epsilon();
    fit.rank = arma::uword(arma::accu(sv > tol));
    const arma::mat Ur = U.head_cols(fit.rank);
    fit.leverage = arma::sum(arma::square(Ur), 1);

    if (fit.rank == m) {
        // Scaled coefficients z = D b = V S^-1 U^T y, then refinement.
        arma::mat Z = Ur.t() * Y;
        Z.each_col() /= sv;
        Z = V * Z;
        arma::mat R = Y - Xs * Z;
        refine(X, Xs, Y, scale, U, sv, V, Z, R);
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
