#include "numerics/parallel.hpp"

#include "numerics/cancel.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vexa {

void part_progress::check() const {
    if (stop_->load(std::memory_order_relaxed)) throw cancelled();
    check_cancel();
}

unsigned parts_for(unsigned threads, std::uint64_t work, std::uint64_t per_part,
                   std::uint64_t groups) {
    const std::uint64_t most =
        std::max<std::uint64_t>(1, work / std::max<std::uint64_t>(1, per_part));
    return static_cast<unsigned>(
        std::max<std::uint64_t>(1, std::min<std::uint64_t>({std::max(threads, 1u), most, groups})));
}

namespace {

// What the parts of one run share: the stop flag, the first failure and the
// number of parts still running.
struct Run {
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable done;
    std::exception_ptr failure;
    unsigned running = 0;

    // Keeps the first failure and tells every part to stop.
    void fail(std::exception_ptr e) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (!failure) failure = std::move(e);
        stop.store(true, std::memory_order_relaxed);
    }

    void run(const std::function<void(unsigned, part_progress&)>& body, unsigned p) noexcept {
        try {
            part_progress progress(stop);
            progress.check(); // a part that starts after a failure does nothing
            body(p, progress);
        } catch (...) {
            fail(std::current_exception());
        }
    }
};

} // namespace

void run_parts(unsigned parts, const std::function<void(unsigned, part_progress&)>& body) {
    if (parts == 0) return;
    Run run;
    std::vector<std::thread> pool;
    std::vector<unsigned> inline_parts;
    // Reserved first: once a thread runs, nothing here may throw.
    pool.reserve(parts);
    inline_parts.reserve(parts);
    run.running = parts - 1;
    for (unsigned p = 1; p < parts; ++p) {
        try {
            pool.emplace_back([&run, &body, p] {
                run.run(body, p);
                const std::lock_guard<std::mutex> lock(run.mutex);
                if (--run.running == 0) run.done.notify_all();
            });
        } catch (const std::system_error&) {
            inline_parts.push_back(p);
            const std::lock_guard<std::mutex> lock(run.mutex);
            --run.running;
        }
    }
    run.run(body, 0);
    for (const unsigned p : inline_parts) run.run(body, p);
    // The other threads may still work: wait for them, checking the hook
    // every few milliseconds, which only the calling thread can act on.
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(run.mutex);
            if (run.done.wait_for(lock, std::chrono::milliseconds(5),
                                  [&] { return run.running == 0; }))
                break;
        }
        if (!run.stop.load(std::memory_order_relaxed)) {
            try {
                check_cancel();
            } catch (...) {
                run.fail(std::current_exception());
            }
        }
    }
    for (std::thread& t : pool) t.join();
    if (run.failure) std::rethrow_exception(run.failure);
}

void run_tasks(std::size_t n_tasks, unsigned threads,
               const std::function<void(std::size_t, part_progress&)>& task) {
    std::atomic<std::size_t> next{0};
    const auto parts = static_cast<unsigned>(std::min<std::size_t>(std::max(threads, 1u), n_tasks));
    run_parts(parts, [&](unsigned, part_progress& progress) {
        for (std::size_t t = next++; t < n_tasks; t = next++) {
            progress.check();
            task(t, progress);
        }
    });
}

} // namespace vexa
