// Factorization of integer labels into dense ids.
#pragma once

#include "numerics/linalg.hpp"
#include "numerics/parallel.hpp"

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
// open-addressing table kept at most a quarter full (O(n) expected time
// whatever the labels: the hash is seeded per process, so no fixed set of
// labels collides; O(distinct) memory).
// Cancellation: checks every 65,536 labels, through `progress` when run as
// a part of run_parts / run_tasks, else through the cancellation hook.
// Errors: `cancelled`; std::bad_alloc.
struct Factorized {
    LineIds ids;
    LineIds distinct;
};
Factorized factorize_labels(const LineIds& labels, part_progress* progress = nullptr);

// factorize_labels with the hash seed given, storing in *probes (when not
// null) the number of hash-table slots read while looking labels up (0 when
// the labels index a table directly): a measure of collisions, for tests.
// The ids never depend on the seed.
Factorized factorize_seeded(const LineIds& labels, std::uint64_t seed, part_progress* progress,
                            std::uint64_t* probes);

} // namespace vexa
