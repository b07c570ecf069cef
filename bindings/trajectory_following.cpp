#include "bindings/convert.hpp"
#include "bindings/registry.hpp"

namespace vexa::py {

void register_trajectory_following(nb::module_& /*m*/) {}

} // namespace vexa::py
