/*
 * Binds the turn-lag and distance-correlation functions, turning their result structs into Python
 * dicts by hand. The conv specializations come first, since the def calls below may instantiate
 * conv for these types.
 */
#include "numerics/trajectory_following.hpp"
#include "bindings/convert.hpp"
#include "bindings/registry.hpp"

namespace vexa {
namespace py {

template <> struct conv<TurnLagResult> {
    static nb::dict out(const TurnLagResult& r) {
        nb::dict d;
        d["mean_distance"] = r.mean_distance;
        d["valid_count"] = r.valid_count;
        return d;
    }
};

// One dict for the whole sweep: two summary values, then three arrays.
template <> struct conv<TurnLagSweep> {
    static nb::dict out(const TurnLagSweep& r) {
        nb::dict d;
        d["best_lag"] = r.best_lag;
        d["min_mean_distance"] = r.min_mean_distance;
        // conv_to makes doubles of the elements before the array is built, so a lag of 3 reaches
        // Python as 3.0; the counts below go the same way.
        d["lags"] = vec_to_array(arma::conv_to<arma::vec>::from(r.lags));
        d["mean_distances"] = vec_to_array(r.mean_distances);
        d["valid_counts"] = vec_to_array(arma::conv_to<arma::vec>::from(r.valid_counts));
        return d;
    }
};

void register_trajectory_following(nb::module_& m) {
    using namespace nb::literals;
    def<signed_turn_lag>(m, "signed_turn_lag", "pts_a"_a, "pts_b"_a, "times_a"_a, "times_b"_a,
                         "delta"_a);
    def<sweep_signed_turn_lags>(m, "sweep_signed_turn_lags", "pts_a"_a, "pts_b"_a, "times_a"_a,
                                "times_b"_a, "max_lag"_a = 15);
    def<dist_dist_correlation>(m, "dist_dist_correlation", "X"_a, "Y"_a);
}

} // namespace py
} // namespace vexa
