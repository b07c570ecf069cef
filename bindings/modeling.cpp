#include "bindings/convert.hpp"
#include "bindings/registry.hpp"
#include "bindings/results.hpp"

namespace vexa::py {

void register_modeling(nb::module_& m) {
    register_group_stats_result(m);
}

} // namespace vexa::py
