// Sums in Armadillo's order, for results that must match Armadillo's own to
// the last bit.
#pragma once

#include "numerics/linalg.hpp"

#include <utility>

namespace vexa {

// Armadillo's accu() order: the terms at even positions summed into one
// accumulator and those at odd positions into another, each in increasing
// position, the two added at the end. `add(acc, j)` adds term j into acc.
// Acc is a double, or a vector of accumulators when many sums are formed at
// once (one per element, each in this order).
template <class Acc, class Add> Acc two_accumulator_sum(arma::uword n, Acc zero, Add add) {
    Acc even = zero;
    Acc odd = std::move(zero);
    arma::uword j = 1;
    for (; j < n; j += 2) {
        add(even, j - 1);
        add(odd, j);
    }
    if (j - 1 < n) add(even, j - 1);
    return even + odd;
}

} // namespace vexa
