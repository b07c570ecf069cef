/*
 * Describes two result records to Python as classes with read-only attributes and a short repr.
 * Each function adds one class to the module it is given, and the attributes read straight from
 * the members of the C++ record. No constructor is bound, so Python code can receive these objects
 * but cannot create them by calling the class.
 */
#include "bindings/results.hpp"

#include <nanobind/stl/string.h>

#include <string>

namespace vexa::py {

namespace nb = nanobind;

void register_group_stats_result(nb::module_& m) {
    // Each attribute name is paired with its member by hand: the compiler checks that the member
    // exists, not that the string matches it, so a swapped pair would build and report the wrong
    // statistic. def_ro prevents rebinding an attribute from Python but does not by itself freeze
    // the object behind it.
    nb::class_<PyGroupStats>(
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
        "  medians    : ndarray (2 × n_dims)  — row 0 = group1, row 1 = group2")
        .def_ro("n1", &PyGroupStats::n1)
        .def_ro("n2", &PyGroupStats::n2)
        .def_ro("t", &PyGroupStats::t)
        .def_ro("df", &PyGroupStats::df)
        .def_ro("pvalue_t", &PyGroupStats::pvalue_t)
        .def_ro("cohens_d", &PyGroupStats::cohens_d)
        .def_ro("means", &PyGroupStats::means)
        .def_ro("sds", &PyGroupStats::sds)
        .def_ro("U", &PyGroupStats::U)
        .def_ro("pvalue_u", &PyGroupStats::pvalue_u)
        .def_ro("effect_r", &PyGroupStats::effect_r)
        .def_ro("medians", &PyGroupStats::medians)
        .def("__repr__", [](const PyGroupStats& s) {
            // Only the sample sizes are printed, which keeps the repr to one line whatever the
            // number of dimensions; groups of 3 and 5 units give <GroupStatsResult n1=3 n2=5>.
            return "<GroupStatsResult n1=" + std::to_string(s.n1) + " n2=" + std::to_string(s.n2) +
                   ">";
        });
}

void register_nesting_candidates_result(nb::module_& m) {
    // Entry i of containment belongs to row i of pairs, so the two have to be filtered or sorted
    // together. A sub on 20 lines that shares 19 with its parent has containment 0.95.
    nb::class_<PyNestingCandidates>(
        m, "NestingCandidatesResult",
        "Nested-code candidates returned by nesting_candidates().\n\n"
        "Attributes\n----------\n"
        "cooccurrence : ndarray int64 (n_codes × n_codes)  — (i, i) = lines with code i,\n"
        "               (i, j) = lines with both\n"
        "pairs        : ndarray int64 (k × 2)  — (sub, parent) column indices, by sub then parent\n"
        "containment  : ndarray (k,)  — cooccurrence[sub, parent] / cooccurrence[sub, sub]\n"
        "duplicates   : ndarray int64 (d × 2)  — (i, j), i < j, identical presence; never nested")
        .def_ro("cooccurrence", &PyNestingCandidates::cooccurrence)
        .def_ro("pairs", &PyNestingCandidates::pairs)
        .def_ro("containment", &PyNestingCandidates::containment)
        .def_ro("duplicates", &PyNestingCandidates::duplicates)
        .def("__repr__", [](const PyNestingCandidates& s) {
            // nb::len asks Python for the length, which for a two-dimensional array is its row
            // count, so each pair counts once.
            return "<NestingCandidatesResult pairs=" + std::to_string(nb::len(s.pairs)) +
                   " duplicates=" + std::to_string(nb::len(s.duplicates)) + ">";
        });
}

} // namespace vexa::py
