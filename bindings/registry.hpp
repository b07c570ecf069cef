// Registration of each submodule's functions and classes, in registry order.
#pragma once

#include <nanobind/nanobind.h>

namespace vexa::py {

void register_adjacency(nanobind::module_& m);
void register_normalization(nanobind::module_& m);
void register_modeling(nanobind::module_& m);
void register_door(nanobind::module_& m);
void register_trajectory(nanobind::module_& m);
void register_nesting(nanobind::module_& m);

} // namespace vexa::py
