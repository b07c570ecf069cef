// Cooperative cancellation of long computations.
//
// Operations that can run for long (about 0.1 s and more on large inputs)
// count the work they do in a `work_meter` and, every kCancelWork units,
// ask the installed cancellation hook whether to stop. A unit is roughly one
// element visited by an inner loop (a few ns), so the hook runs every few
// milliseconds of work. Counting work instead of reading a clock keeps the
// inner loops free of system calls: the meter costs one subtraction and one
// predictable branch per outer iteration.
//
// When the hook asks to stop, the operation throws `cancelled`; everything it
// holds is released by its owners as the exception unwinds. The caller that
// installed the hook turns the exception back into its own error.
//
// No hook installed (the default): nothing is ever cancelled.
#pragma once

#include <cstddef>
#include <exception>

namespace vexa {

// Returns true when the running computation should stop. May be called from
// any thread, concurrently, and must not throw.
using cancel_hook = bool (*)() noexcept;

// Installs `hook` for every thread (nullptr removes it). Safe to call while
// other threads run operations; they see the change at their next check.
void set_cancel_hook(cancel_hook hook) noexcept;

// Thrown when the hook asked a computation to stop.
struct cancelled : std::exception {
    const char* what() const noexcept override { return "computation cancelled"; }
};

// Calls the installed hook (if any); throws `cancelled` when it asks to stop.
void check_cancel();

// Units of work between two calls of the hook: about 4 million elements, a
// few milliseconds at the loops' speed of roughly one element per ns.
constexpr std::ptrdiff_t kCancelWork = std::ptrdiff_t(1) << 22;

// Counts the work of one computation and checks for cancellation every
// kCancelWork units. Local to a call; not shared between threads.
class work_meter {
  public:
    // Records `units` of work just done; may throw `cancelled`.
    void add(std::size_t units) {
        left_ -= static_cast<std::ptrdiff_t>(units);
        if (left_ < 0) {
            left_ = kCancelWork;
            check_cancel();
        }
    }

  private:
    std::ptrdiff_t left_ = kCancelWork;
};

} // namespace vexa
