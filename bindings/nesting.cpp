/*
 * Exposes the search for codes nested in other codes, together with the class that carries its
 * result. The library struct is turned into a PyNestingCandidates through the field table, and the
 * properties, repr and pickling read from that record.
 */
#include "numerics/nesting.hpp"
#include "bindings/records.hpp"
#include "bindings/registry.hpp"

#include <string>
#include <tuple>

namespace vexa::py {

// NestingCandidates crosses as a NestingCandidatesResult.
template <> struct record<NestingCandidates> : as_class {
    // Each entry ties a Python attribute name to a library member, and its position is also its
    // slot in the pickled tuple, so reordering entries changes how existing pickles load.
    static constexpr std::tuple fields{
        field{"cooccurrence", &NestingCandidates::cooccurrence},
        field{"pairs", &NestingCandidates::pairs},
        field{"containment", &NestingCandidates::containment},
        field{"duplicates", &NestingCandidates::duplicates},
    };
};
using PyNestingCandidates = PyRecord<NestingCandidates>;

void register_nesting(nb::module_& m) {
    using namespace nb::literals;
    def_result_class<NestingCandidates>(
        m, "NestingCandidatesResult",
        "Nested-code candidates returned by nesting_candidates().\n\n"
        "Attributes\n----------\n"
        "cooccurrence : ndarray int64 (n_codes × n_codes)  — (i, i) = lines with code i,\n"
        "               (i, j) = lines with both\n"
        "pairs        : ndarray int64 (k × 2)  — (sub, parent) column indices, by sub then parent\n"
        "containment  : ndarray (k,)  — cooccurrence[sub, parent] / cooccurrence[sub, sub]\n"
        "duplicates   : ndarray int64 (d × 2)  — (i, j), i < j, identical presence; never nested",
        [](const PyNestingCandidates& s) {
            // len of an array counts its first dimension, so a 3 × 2 pairs array prints as
            // pairs=3, not 6.
            return "<NestingCandidatesResult pairs=" +
                   std::to_string(nb::len(field_value<&NestingCandidates::pairs>(s))) +
                   " duplicates=" +
                   std::to_string(nb::len(field_value<&NestingCandidates::duplicates>(s))) + ">";
        });
    // With the defaults, a sub on 20 lines needs 19 shared with the parent (19/20 = 0.95), and the
    // parent must occur on at least 20 lines. A sub on 4 lines is left out even if all 4 are
    // shared.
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
