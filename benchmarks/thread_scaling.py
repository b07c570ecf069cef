"""Throughput of 1 thread against several threads calling the same function.

    python benchmarks/thread_scaling.py [--threads 2] [--calls 8] [--repeats 3]

Each thread makes `calls` calls on its own inputs; throughput is calls per
second over all threads. With the interpreter lock released during the
computation, 2 threads on 2 free cores approach 2x one thread's throughput;
what stays serial is the conversion of results into Python objects. Measure
on a quiet machine: other processes on the cores lower the ratio.
"""

import argparse
import threading
import time

import numpy as np
from _vexa import door, modeling, trajectory


def make_cases():
    """(function name, size label, factory of a zero-argument call on fresh inputs)."""

    def dist():
        rng = np.random.default_rng()
        x, y = rng.normal(size=(4000, 3)), rng.normal(size=(4000, 5))
        return lambda: trajectory.dist_dist_correlation(x, y)

    def stats():
        rng = np.random.default_rng()
        g1, g2 = rng.normal(size=(5000, 50)), rng.normal(0.1, 1.0, size=(5000, 50))
        return lambda: modeling.group_stats(g1, g2)

    def lookback():
        rng = np.random.default_rng()
        x = rng.poisson(1.0, (10_000, 300)).astype(float)
        x[rng.random(x.shape) < 0.05] = np.nan
        ids = list(np.cumsum(rng.random(10_000) < 1 / 200).astype(int))
        return lambda: door.lookback_block(x, 20, True, True, ids)

    return [
        ("dist_dist_correlation", "4000x3, 4000x5", dist),
        ("group_stats", "2 x 5000x50", stats),
        ("lookback_block", "10000x300, k=20", lookback),
    ]


def run(calls_by_thread):
    """(wall time, process CPU time) for every thread to make all its calls,
    started together."""
    barrier = threading.Barrier(len(calls_by_thread) + 1)

    def worker(fn, n):
        barrier.wait()
        for _ in range(n):
            fn()

    threads = [threading.Thread(target=worker, args=c) for c in calls_by_thread]
    for t in threads:
        t.start()
    barrier.wait()
    t0, c0 = time.perf_counter(), time.process_time()
    for t in threads:
        t.join()
    return time.perf_counter() - t0, time.process_time() - c0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--calls", type=int, default=8, help="calls per thread")
    parser.add_argument("--repeats", type=int, default=3, help="best of this many runs")
    args = parser.parse_args()
    k = args.threads
    # CPU: process CPU time over wall time; up to k cores' worth (k00%) when
    # the threads compute in parallel, whatever else loads the machine.
    print(
        f"{'function':<22} {'size':<16} {'1 thread':>9} {f'{k} threads':>10}  speed-up"
        f"  {'CPU 1':>5} {f'CPU {k}':>5}"
    )
    for name, size, factory in make_cases():
        fns = [factory() for _ in range(k)]
        fns[0]()  # warm up (first-touch of memory, lazy set-up)
        one = min(run([(fns[0], args.calls)]) for _ in range(args.repeats))
        many = min(run([(f, args.calls) for f in fns]) for _ in range(args.repeats))
        rate1, ratek = args.calls / one[0], k * args.calls / many[0]
        print(
            f"{name:<22} {size:<16} {rate1:7.1f}/s {ratek:8.1f}/s  {ratek / rate1:7.2f}x"
            f"  {one[1] / one[0]:5.0%} {many[1] / many[0]:5.0%}",
            flush=True,
        )


if __name__ == "__main__":
    main()
