/*
 * Exposes two smoothing operations over blocks of connection counts, a sliding window pool and an
 * exponential moving average, as Python functions.
 */
#include "numerics/door.hpp"
#include "bindings/binding.hpp"
#include "bindings/registry.hpp"

namespace vexa::py {

void register_door(nb::module_& m) {
    using namespace nb::literals;
    // Argument names and defaults form the Python signature, so renaming one breaks keyword
    // callers.
    def<lookback_block>(m, "lookback_block", "block"_a, "lookback_size"_a = 20,
                        "aggregate_mean"_a = false, "weighting_linear"_a = false,
                        "segment_ids"_a = std::vector<int>{},
                        "Apply sliding lookback window pool over a block of connection counts.");
    def<ema_block>(
        m, "ema_block", "block"_a, "alpha"_a = 0.1, "segment_ids"_a = std::vector<int>{},
        "Apply Exponential Moving Average (EMA) smoothing over a block of connection counts.");
}

} // namespace vexa::py
