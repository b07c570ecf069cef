// Running the parts of one operation on several threads.
//
// An operation splits its work into independent parts (or tasks) and hands
// them to run_parts (or run_tasks), which returns once every part is done.
// Threads are started per call and joined before it returns: nothing lives
// between calls. The calling thread runs part 0 itself, so a run of one part
// starts no thread.
//
// Stopping. Each part gets a `part_progress` and reports its work to it
// (add); every kPartCheckWork units it checks whether to stop: when another
// part has failed, or when the cancellation hook (numerics/cancel.hpp) asks
// to, it throws `cancelled`. The calling thread also checks the hook while it
// waits for the other threads, so a run stops within a few milliseconds of
// work of a cancellation whichever thread was busy. run_parts then rethrows
// the first failure (the cancellation itself, or a part's exception) once
// every thread has been joined, and everything the parts held is released.
//
// Results never depend on how many threads actually ran: a thread the system
// refuses to start has its part run on the calling thread instead.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace vexa {

// Units of work between two checks of a part (see part_progress::add).
constexpr std::ptrdiff_t kPartCheckWork = std::ptrdiff_t(1) << 16;

// A part's view of the run: counts its work and stops it when asked. Owned
// by run_parts; one per part, never shared between threads.
class part_progress {
  public:
    explicit part_progress(const std::atomic<bool>& stop) : stop_(&stop) {}

    // Records `units` of work just done (about one element of an inner loop
    // each); every kPartCheckWork units calls check(). Throws `cancelled`.
    void add(std::size_t units) {
        left_ -= static_cast<std::ptrdiff_t>(units);
        if (left_ < 0) {
            left_ = kPartCheckWork;
            check();
        }
    }

    // Throws `cancelled` when the run is stopping (another part failed) or
    // when the cancellation hook asks to stop; otherwise does nothing.
    void check() const;

  private:
    const std::atomic<bool>* stop_;
    std::ptrdiff_t left_ = kPartCheckWork;
};

// Threads worth starting for `work` units split into at most `groups`
// independent groups, with at least `per_part` units per thread (starting a
// thread costs tens of microseconds), and at most `threads` (0 counts as 1).
// Always >= 1.
unsigned parts_for(unsigned threads, std::uint64_t work, std::uint64_t per_part,
                   std::uint64_t groups);

// Runs body(p, progress) for p = 0 .. parts-1, part 0 on the calling thread
// and each other part on a thread of its own, and returns when all are done.
// parts == 0 runs nothing. Throws the first exception of a part (or
// `cancelled`, see above) after every thread has been joined.
void run_parts(unsigned parts, const std::function<void(unsigned, part_progress&)>& body);

// Runs task(t, progress) for t = 0 .. n_tasks-1 on up to `threads` threads,
// each taking the next task nobody has taken yet, so that long and short
// tasks balance. Tasks must be independent; errors as run_parts.
void run_tasks(std::size_t n_tasks, unsigned threads,
               const std::function<void(std::size_t, part_progress&)>& task);

} // namespace vexa
