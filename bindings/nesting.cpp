#include "numerics/nesting.hpp"
#include "bindings/convert.hpp"
#include "bindings/registry.hpp"
#include "bindings/results.hpp"

namespace vexa::py {

// NestingCandidates becomes a NestingCandidatesResult: each member moved
// into a new NumPy array, in field order.
template <> struct conv<NestingCandidates> {
    static PyNestingCandidates out(NestingCandidates&& r) {
        PyNestingCandidates py;
        py.cooccurrence = nb::cast(int_mat_to_array(std::move(r.cooccurrence)));
        py.pairs = nb::cast(int_mat_to_array(std::move(r.pairs)));
        py.containment = nb::cast(vec_to_array(std::move(r.containment)));
        py.duplicates = nb::cast(int_mat_to_array(std::move(r.duplicates)));
        return py;
    }
};

void register_nesting(nb::module_& m) {
    using namespace nb::literals;
    register_nesting_candidates_result(m);
    def<nesting_candidates>(
        m, "nesting_candidates", "codes"_a, "threshold"_a = 0.95, "min_rows"_a = 5,
        "Pairs of codes where one is (nearly) always coded with another.\n\n"
        "A value is present when it is finite and > 0 (NaN is absent). A pair\n"
        "(sub, parent) is reported when the sub occurs on at least min_rows lines,\n"
        "at least `threshold` of them also carry the parent, and the parent occurs\n"
        "on more lines than the two share. Codes with identical presence are\n"
        "duplicates, never pairs. Nesting is applied before accumulation, so this\n"
        "signal is shared by every model; codebook and name signals are the caller's.\n\n"
        "Parameters\n----------\n"
        "codes     : ndarray (lines × codes)  — 0/1 or counts\n"
        "threshold : float in (0, 1], default 0.95\n"
        "min_rows  : int, default 5\n\n"
        "Returns NestingCandidatesResult.");
}

} // namespace vexa::py
