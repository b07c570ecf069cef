/*
 * Exposes two ways of scaling matrix rows by L2 norm, one per row and one common to the whole
 * matrix.
 */
#include "numerics/normalization.hpp"
#include "bindings/binding.hpp"
#include "bindings/registry.hpp"

namespace vexa::py {

void register_normalization(nb::module_& m) {
    using namespace nb::literals;
    def<normalize_networks>(m, "normalize_networks", "m"_a,
                            "Divide each row by its own L2 norm (project onto unit hypersphere). "
                            "Zero rows are left unchanged.");
    // Rows (3, 4) and (0, 10) are both divided by 10, whereas normalize_networks divides them by 5
    // and 10.
    def<scale_networks>(m, "scale_networks", "m"_a,
                        "Divide all entries by the *largest* row L2 norm. Preserves relative "
                        "magnitudes across rows.");
}

} // namespace vexa::py
