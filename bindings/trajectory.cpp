#include "numerics/trajectory.hpp"
#include "bindings/convert.hpp"
#include "bindings/registry.hpp"

namespace vexa::py {

// Curve fits and derivatives cross as dicts, keys in field order; each
// array field moves into its NumPy array.
template <> struct conv<PolyCurveFit> {
    static nb::dict out(PolyCurveFit&& r) {
        nb::dict d;
        d["degree"] = nb::int_(r.degree);
        d["coeffs_x"] = nb::cast(vec_to_array(std::move(r.coeffs_x)));
        d["coeffs_y"] = nb::cast(vec_to_array(std::move(r.coeffs_y)));
        d["basis"] = nb::str(r.basis.data(), r.basis.size());
        d["basis_alpha"] = nb::cast(vec_to_array(std::move(r.basis_alpha)));
        d["basis_norm2"] = nb::cast(vec_to_array(std::move(r.basis_norm2)));
        d["cv_error"] = nb::float_(r.cv_error);
        d["aic"] = nb::float_(r.aic);
        d["t"] = nb::cast(vec_to_array(std::move(r.t)));
        d["fitted_points"] = nb::cast(mat_to_array(std::move(r.fitted_points)));
        return d;
    }
};

template <> struct conv<CurveDerivatives> {
    static nb::dict out(CurveDerivatives&& r) {
        nb::dict d;
        d["t"] = nb::cast(vec_to_array(std::move(r.t)));
        d["vx"] = nb::cast(vec_to_array(std::move(r.vx)));
        d["vy"] = nb::cast(vec_to_array(std::move(r.vy)));
        d["speed"] = nb::cast(vec_to_array(std::move(r.speed)));
        d["ax"] = nb::cast(vec_to_array(std::move(r.ax)));
        d["ay"] = nb::cast(vec_to_array(std::move(r.ay)));
        d["heading_rate"] = nb::cast(vec_to_array(std::move(r.heading_rate)));
        d["curvature"] = nb::cast(vec_to_array(std::move(r.curvature)));
        return d;
    }
};

template <> struct conv<TurnLagResult> {
    static nb::dict out(const TurnLagResult& r) {
        nb::dict d;
        d["mean_distance"] = r.mean_distance;
        d["valid_count"] = r.valid_count;
        return d;
    }
};

template <> struct conv<TurnLagSweep> {
    static nb::dict out(TurnLagSweep&& r) {
        nb::dict d;
        d["best_lag"] = r.best_lag;
        d["min_mean_distance"] = r.min_mean_distance;
        d["lags"] = vec_to_array(arma::conv_to<arma::vec>::from(r.lags));
        d["mean_distances"] = vec_to_array(std::move(r.mean_distances));
        d["valid_counts"] = vec_to_array(arma::conv_to<arma::vec>::from(r.valid_counts));
        return d;
    }
};

void register_trajectory(nb::module_& m) {
    using namespace nb::literals;
    def<fit_poly_loocv2d>(
        m, "fit_poly", "points"_a, "t"_a.none() = nb::none(), "max_degree"_a = 3,
        "fixed_degree"_a = 0, "criterion"_a = "loocv", "basis"_a = "orthogonal",
        "Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.");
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
