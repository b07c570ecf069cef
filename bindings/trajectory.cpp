/*
 * Binds the 2D curve and turn-lag functions for Python. A call enters through def, which ties a
 * C++ function to a Python name, argument names and defaults; a result struct leaves through its
 * record specialization, whose tuple pairs each dict key with the member it is read from. The
 * specializations stand ahead of register_trajectory because C++ requires a template to be
 * specialized before the first use that would instantiate it.
 */
#include "numerics/trajectory_curves.hpp"
#include "numerics/trajectory_following.hpp"

#include "bindings/records.hpp"
#include "bindings/registry.hpp"

#include <tuple>

namespace vexa::py {

// Curve fits, derivatives and turn lags cross as dicts, keys in field order.
template <> struct record<PolyCurveFit> : as_dict {
    // A key is free text while the member is checked by the compiler: renaming a member fails to
    // build until its entry follows, but changing a key silently changes what Python callers must
    // look up.
    static constexpr std::tuple fields{
        field{"degree", &PolyCurveFit::degree},
        field{"coeffs_x", &PolyCurveFit::coeffs_x},
        field{"coeffs_y", &PolyCurveFit::coeffs_y},
        field{"basis", &PolyCurveFit::basis},
        field{"basis_alpha", &PolyCurveFit::basis_alpha},
        field{"basis_norm2", &PolyCurveFit::basis_norm2},
        field{"cv_error", &PolyCurveFit::cv_error},
        field{"aic", &PolyCurveFit::aic},
        field{"t", &PolyCurveFit::t},
        field{"fitted_points", &PolyCurveFit::fitted_points},
    };
};

template <> struct record<CurveDerivatives> : as_dict {
    static constexpr std::tuple fields{
        field{"t", &CurveDerivatives::t},
        field{"vx", &CurveDerivatives::vx},
        field{"vy", &CurveDerivatives::vy},
        field{"speed", &CurveDerivatives::speed},
        field{"ax", &CurveDerivatives::ax},
        field{"ay", &CurveDerivatives::ay},
        field{"heading_rate", &CurveDerivatives::heading_rate},
        field{"curvature", &CurveDerivatives::curvature},
    };
};

template <> struct record<TurnLagResult> : as_dict {
    static constexpr std::tuple fields{
        field{"mean_distance", &TurnLagResult::mean_distance},
        field{"valid_count", &TurnLagResult::valid_count},
    };
};

template <> struct record<TurnLagSweep> : as_dict {
    static constexpr std::tuple fields{
        field{"best_lag", &TurnLagSweep::best_lag},
        field{"min_mean_distance", &TurnLagSweep::min_mean_distance},
        field{"lags", &TurnLagSweep::lags},
        field{"mean_distances", &TurnLagSweep::mean_distances},
        field{"valid_counts", &TurnLagSweep::valid_counts},
    };
};

void register_trajectory(nb::module_& m) {
    using namespace nb::literals;
    // The Python name is shorter than the C++ one. Since `t` both accepts None and defaults to it,
    // leaving it out and passing None reach the fit as the same call.
    def<fit_poly_loocv2d>(
        m, "fit_poly", "points"_a, "t"_a.none() = nb::none(), "max_degree"_a = 3,
        "fixed_degree"_a = 0, "criterion"_a = "loocv", "basis"_a = "orthogonal",
        "Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.");
    // The evaluators take one coefficient array per axis, not the dict of fit_poly, so a caller
    // picks the entries out of that dict itself.
    def<eval_curve>(m, "eval_curve", "coeffs_x"_a, "coeffs_y"_a, "t_eval"_a);
    def<eval_derivatives>(m, "eval_derivatives", "coeffs_x"_a, "coeffs_y"_a, "t_eval"_a);
    def<integrated_distance>(m, "integrated_distance", "coeffs_ax"_a, "coeffs_ay"_a, "coeffs_bx"_a,
                             "coeffs_by"_a, "t_start"_a = 0.0, "t_end"_a = 1.0);
    def<lagged_distance>(m, "lagged_distance", "coeffs_fol_x"_a, "coeffs_fol_y"_a, "coeffs_ldr_x"_a,
                         "coeffs_ldr_y"_a, "lag"_a = 0.0);
    def<signed_turn_lag>(m, "signed_turn_lag", "pts_a"_a, "pts_b"_a, "times_a"_a, "times_b"_a,
                         "delta"_a);
    def<sweep_signed_turn_lags>(m, "sweep_signed_turn_lags", "pts_a"_a, "pts_b"_a, "times_a"_a,
                                "times_b"_a, "max_lag"_a = 15);
    def<dist_dist_correlation>(m, "dist_dist_correlation", "X"_a, "Y"_a);
}

} // namespace vexa::py
