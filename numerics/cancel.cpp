/*
 * Keeps one process-wide hook in an atomic pointer and turns its true result into an exception.
 */
#include "numerics/cancel.hpp"

#include <atomic>

namespace vexa {
namespace {
std::atomic<cancel_hook> installed_hook{nullptr};
} // namespace

void set_cancel_hook(cancel_hook hook) noexcept {
    installed_hook.store(hook);
}

void check_cancel() {
    // Loaded once, so a concurrent removal cannot null the pointer between the test and the call.
    const cancel_hook hook = installed_hook.load(std::memory_order_acquire);
    if (hook != nullptr && hook()) throw cancelled();
}

} // namespace vexa
