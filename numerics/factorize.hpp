// Factorization of integer labels into dense ids.
#pragma once

#include "numerics/linalg.hpp"

#include <cstdint>

namespace vexa {

// Dense ids per line (segment or unit numbers), or integer labels.
using LineIds = arma::Col<std::int64_t>;

// Integer labels as dense ids in order of first appearance: ids[i] is the
// number of distinct labels met before labels[i]'s first occurrence, and
// `distinct` lists the labels in that order.
//
// Domain: any labels, any length (empty included).
// Work: labels spanning a range of at most max(2n, 2^16) values index a
// table directly (O(n) time, O(range) memory); others are hashed into an
// open-addressing table kept at most a quarter full (expected O(n) time,
// O(distinct) memory).
// Errors: none besides std::bad_alloc.
struct Factorized {
    LineIds ids;
    LineIds distinct;
};
Factorized factorize_labels(const LineIds& labels);

} // namespace vexa
