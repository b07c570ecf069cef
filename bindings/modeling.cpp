/*
 * Exposes per-dimension statistics on matrices of points to Python: column centring, two kinds of
 * interval and a two-group comparison. The first three bind library functions directly, while the
 * comparison returns a struct that crosses through the field table below. Its members are moved
 * into a PyGroupStats, and that record backs the read-only properties, the repr and the pickling
 * of the Python result class.
 */
#include "numerics/modeling.hpp"

#include "bindings/records.hpp"
#include "bindings/registry.hpp"

#include <string>
#include <tuple>

namespace vexa::py {

// GroupStats crosses as a GroupStatsResult.
template <> struct record<GroupStats> : as_class {
    // Field order is part of the pickle format: record_state writes the values as a tuple in this
    // order and restore_record reads them back by position. Only the length and the type of each
    // value are checked, and arrays are held as plain Python objects, so swapping means and sds
    // here would load an existing pickle with the two exchanged and raise nothing.
    static constexpr std::tuple fields{
        field{"n1", &GroupStats::n1},
        field{"n2", &GroupStats::n2},
        field{"t", &GroupStats::t},
        field{"df", &GroupStats::df},
        field{"pvalue_t", &GroupStats::pvalue_t},
        field{"cohens_d", &GroupStats::cohens_d},
        field{"means", &GroupStats::means},
        field{"sds", &GroupStats::sds},
        field{"U", &GroupStats::U},
        field{"pvalue_u", &GroupStats::pvalue_u},
        field{"effect_r", &GroupStats::effect_r},
        field{"medians", &GroupStats::medians},
    };
};
using PyGroupStats = PyRecord<GroupStats>;

void register_modeling(nb::module_& m) {
    using namespace nb::literals;
    def<center_points>(m, "center_points", "values"_a,
                       "Subtract column means (center each column to zero).");
    // At the default level α is 0.05, so the t quantile is the one at 0.975, with 2.5% left in
    // each tail.
    def<mean_ci>(m, "mean_ci", "points"_a, "conf_level"_a = 0.95,
                 "t-based confidence interval for the mean of a group of OTV unit points.\n\n"
                 "For each dimension computes: mean ± t(α/2, n-1) × (SD / sqrt(n))\n"
                 "where α = 1 - conf_level.\n\n"
                 "Parameters\n----------\n"
                 "points     : ndarray (n_units × n_dims)  — one row per unit in the group\n"
                 "conf_level : float  confidence level, e.g. 0.95 (default)\n\n"
                 "Returns (n_dims × 3) array: columns are [mean, ci_lower, ci_upper].\n"
                 "When n_units == 1 the CI bounds are ±inf.");
    // The bounds are offsets around zero, not positions in the data, so a caller adds a centre
    // before comparing points with them. By the documented formula, column values 1, 2, 3, 4 have
    // quartiles 1.75 and 3.25, an IQR of 1.5 and bounds of ±2.25 at the default factor.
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
    // The converted result is a PyGroupStats returned by value, which nanobind can hand to Python
    // only if its class is registered, so this has to run before group_stats is first called.
    def_result_class<GroupStats>(
        m, "GroupStatsResult",
        "Two-group comparison statistics returned by group_stats().\n\n"
        "Attributes\n----------\n"
        "n1, n2       : int  — sample sizes\n"
        "Parametric (Welch t-test):\n"
        "  t          : ndarray (n_dims,)  — t-statistics\n"
        "  df         : ndarray (n_dims,)  — Welch–Satterthwaite degrees of freedom\n"
        "  pvalue_t   : ndarray (n_dims,)  — two-tailed p-values\n"
        "  cohens_d   : ndarray (n_dims,)  — Cohen's d (pooled SD)\n"
        "  means      : ndarray (2 × n_dims)  — row 0 = group1, row 1 = group2\n"
        "  sds        : ndarray (2 × n_dims)  — sample standard deviations\n"
        "Non-parametric (Wilcoxon rank-sum):\n"
        "  U          : ndarray (n_dims,)  — U for group 1 (= R's W statistic)\n"
        "  pvalue_u   : ndarray (n_dims,)  — two-tailed p-values (normal approx)\n"
        "  effect_r   : ndarray (n_dims,)  — rank-biserial: 1 − 2·U / (n1·n2)\n"
        "  medians    : ndarray (2 × n_dims)  — row 0 = group1, row 1 = group2",
        [](const PyGroupStats& s) {
            // The member is looked up in the field table at compile time, so dropping n1 or n2
            // from the table stops the build here.
            return "<GroupStatsResult n1=" + std::to_string(field_value<&GroupStats::n1>(s)) +
                   " n2=" + std::to_string(field_value<&GroupStats::n2>(s)) + ">";
        });
    // Argument order decides the sign of effect_r: with two units per group and all of g1 above
    // g2, U is 4 and the effect is 1 − 8/4 = −1; swapping the groups gives U = 0 and +1.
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
