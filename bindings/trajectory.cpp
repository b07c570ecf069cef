#include "bindings/convert.hpp"
#include "bindings/registry.hpp"

namespace vexa::py {

void register_trajectory(nb::module_& m) {
    // Turn lags and distance correlation come last in the submodule.
    register_trajectory_following(m);
}

} // namespace vexa::py
