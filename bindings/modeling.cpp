#include "numerics/modeling.hpp"

#include "bindings/convert.hpp"
#include "bindings/registry.hpp"
#include "bindings/results.hpp"
#include <utility>

namespace vexa::py {

// GroupStats crosses as a PyGroupStats, moved into a new GroupStatsResult.
template <> struct conv<GroupStats> {
    static PyGroupStats out(GroupStats&& s) {
        PyGroupStats r;
        r.n1 = s.n1;
        r.n2 = s.n2;
        r.t = nb::cast(vec_to_array(std::move(s.t)));
        r.df = nb::cast(vec_to_array(std::move(s.df)));
        r.pvalue_t = nb::cast(vec_to_array(std::move(s.pvalue_t)));
        r.cohens_d = nb::cast(vec_to_array(std::move(s.cohens_d)));
        r.means = nb::cast(mat_to_array(std::move(s.means)));
        r.sds = nb::cast(mat_to_array(std::move(s.sds)));
        r.U = nb::cast(vec_to_array(std::move(s.U)));
        r.pvalue_u = nb::cast(vec_to_array(std::move(s.pvalue_u)));
        r.effect_r = nb::cast(vec_to_array(std::move(s.effect_r)));
        r.medians = nb::cast(mat_to_array(std::move(s.medians)));
        return r;
    }
};

void register_modeling(nb::module_& m) {
    using namespace nb::literals;
    def<center_points>(m, "center_points", "values"_a,
                       "Subtract column means (center each column to zero).");
    def<mean_ci>(m, "mean_ci", "points"_a, "conf_level"_a = 0.95,
                 "t-based confidence interval for the mean of a group of OTV unit points.\n\n"
                 "For each dimension computes: mean ± t(α/2, n-1) × (SD / sqrt(n))\n"
                 "where α = 1 - conf_level.\n\n"
                 "Parameters\n----------\n"
                 "points     : ndarray (n_units × n_dims)  — one row per unit in the group\n"
                 "conf_level : float  confidence level, e.g. 0.95 (default)\n\n"
                 "Returns (n_dims × 3) array: columns are [mean, ci_lower, ci_upper].\n"
                 "When n_units == 1 the CI bounds are ±inf.");
    def<outlier_ci>(
        m, "outlier_ci", "points"_a, "iqr_factor"_a = 1.5,
        "Outlier interval based on IQR (Tukey fence) for a group of OTV unit points.\n\n"
        "For each dimension d:\n"
        "  lower[d] = -iqr_factor * IQR(points[:, d])\n"
        "  upper[d] = +iqr_factor * IQR(points[:, d])\n\n"
        "Symmetric around 0, matching Varnel's formula:\n"
        "  oi = IQR(each dim) * iqr_factor\n"
        "  result = matrix([[−oi], [+oi]])\n\n"
        "IQR uses type-7 / Hyndman-Fan #7 quantile (R default,\n"
        "identical to numpy's percentile(method='linear')).\n\n"
        "Parameters\n----------\n"
        "points     : ndarray (n_units × n_dims)  — one row per unit\n"
        "iqr_factor : float  multiplier applied to IQR (default 1.5)\n\n"
        "Returns (n_dims × 2) array: columns are [lower, upper].\n"
        "All entries are NaN when n_units == 0.");
    register_group_stats_result(m);
    def<group_stats>(m, "group_stats", "g1"_a, "g2"_a,
                     "Per-dimension two-group comparison statistics.\n\n"
                     "Computes Welch t-test (t, df, p-value, Cohen's d, means, SDs) and\n"
                     "Wilcoxon rank-sum test (U, p-value, rank-biserial effect, medians)\n"
                     "for each dimension independently.\n\n"
                     "Parameters\n----------\n"
                     "g1 : ndarray (n1 × n_dims)  — unit points for group 1\n"
                     "g2 : ndarray (n2 × n_dims)  — unit points for group 2\n\n"
                     "Returns GroupStatsResult.\n\n"
                     "Notes\n-----\n"
                     "Parametric entries are NaN when n < 2 for either group.\n"
                     "Wilcoxon p-values use the normal approximation (tie + continuity\n"
                     "correction), matching R's wilcox.test(..., exact=FALSE, correct=TRUE).\n"
                     "Equivalent to Varnel-api's group.stats().");
}

} // namespace vexa::py
