#include "numerics/least_squares.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace vexa {
namespace {

constexpr const char* kSvdMessage = "pinv(): svd failed";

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
    const double tol = sv.is_empty() ? 0.0
                                     : double(std::max(n, m)) * sv.max() *
                                           std::numeric_limits<double>::epsilon();
    fit.rank = arma::uword(arma::accu(sv > tol));
    const arma::mat Ur = U.head_cols(fit.rank);
    fit.leverage = arma::sum(arma::square(Ur), 1);

    if (fit.rank == m) {
        // b = D V S^-1 U^T y.
        arma::mat Z = Ur.t() * Y;
        Z.each_col() /= sv;
        fit.coeffs = V * Z;
        fit.coeffs.each_col() /= scale.t();
        return fit;
    }
    // Minimum norm in the original coefficients, which scaling would change.
    arma::mat P;
    if (!arma::pinv(P, X)) throw std::runtime_error(kSvdMessage);
    fit.coeffs = P * Y;
    return fit;
}

} // namespace vexa
