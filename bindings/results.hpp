// The records behind the result classes GroupStatsResult and
// NestingCandidatesResult: plain values holding one reference per array.
#pragma once

#include <nanobind/nanobind.h>

namespace vexa::py {

struct PyGroupStats {
    int n1 = 0;
    int n2 = 0;
    nanobind::object t, df, pvalue_t, cohens_d, means, sds, U, pvalue_u, effect_r, medians;
};

struct PyNestingCandidates {
    nanobind::object cooccurrence, pairs, containment, duplicates;
};

// Register the read-only classes (no constructor) in their submodules.
void register_group_stats_result(nanobind::module_& m);
void register_nesting_candidates_result(nanobind::module_& m);

} // namespace vexa::py
