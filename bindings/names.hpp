// Pair names as a Python list of str, each str built once in its final form.
#pragma once

#include "numerics/adjacency.hpp"

#include <nanobind/nanobind.h>

namespace vexa::py {

// A new Python list of str (rendered as a list of str).
struct StrList {
    nanobind::object list;
};

// One str per pair name, made straight from the two parts and the
// separator: a pure-ASCII name is written into a new compact str, any other
// is decoded from UTF-8 once. No intermediate string per name.
StrList pair_names_to_list(const PairNames& names);

} // namespace vexa::py
