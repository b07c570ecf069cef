#include "bindings/convert.hpp"
#include "bindings/registry.hpp"
#include "bindings/results.hpp"

namespace vexa::py {

void register_nesting(nb::module_& m) {
    register_nesting_candidates_result(m);
}

} // namespace vexa::py
