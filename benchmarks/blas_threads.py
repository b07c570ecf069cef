"""How many threads may the OpenBLAS bundled with _vexa use?

    python benchmarks/blas_threads.py [--quick]

NumPy loads its own OpenBLAS, so _vexa's copy (in _vexa.libs/) is a second
one. This script reports the worker threads it holds after import, then times
group_stats, fit_poly and nesting_candidates (the inputs of make bench) with
_vexa's OpenBLAS limited to 1 thread and allowed all cores, once called alone
and once from a thread pool of one worker per core whose tasks also run NumPy
matrix products (the way analysts call vexa). Best of repeats, milliseconds.
Needs threadpoolctl (pyproject.toml, group "bench").
"""

import argparse
import os
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import _vexa  # noqa: F401  (loads the bundled OpenBLAS)
import numpy as np
from _vexa import modeling, trajectory
from threadpoolctl import ThreadpoolController

sys.path.insert(0, str(Path(__file__).resolve().parent))
import bench_nesting  # noqa: E402


def ours(controller):
    """The threadpoolctl handle of _vexa's OpenBLAS (not NumPy's)."""
    libs = controller.select(internal_api="openblas")
    mine = [lib for lib in libs.lib_controllers if "_vexa.libs" in lib.filepath]
    if not mine:
        raise SystemExit("no OpenBLAS from _vexa.libs loaded: is this a bundled build?")
    return mine[0]


def workloads():
    rng = np.random.default_rng(0)
    g1, g2 = rng.normal(size=(5000, 50)), rng.normal(size=(5000, 50)) + 0.1
    t = np.linspace(0, 1, 50)
    pts = np.c_[np.sin(3 * t), t**2] + rng.normal(scale=0.05, size=(50, 2))
    big = np.c_[np.sin(3 * np.linspace(0, 1, 20000)), np.linspace(0, 1, 20000)]
    codes = next(c for c in bench_nesting.cases(quick=False) if c.size == "large").vexa
    return {
        "group_stats 5000x50": lambda: modeling.group_stats(g1, g2),
        "fit_poly 50 points": lambda: trajectory.fit_poly(pts),
        "fit_poly 20000 points": lambda: trajectory.fit_poly(big),
        "nesting_candidates 20000x100": codes,
    }


def best(fn, repeats, calls):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        for _ in range(calls):
            fn()
        times.append((time.perf_counter() - t0) / calls)
    return min(times) * 1e3


def pooled(fn, workers, tasks):
    """Wall time per task when `workers` threads each run fn and a NumPy product."""
    a = np.random.default_rng(1).normal(size=(300, 300))

    def task(_):
        fn()
        return a @ a

    with ThreadPoolExecutor(workers) as pool:
        t0 = time.perf_counter()
        list(pool.map(task, range(tasks)))
        return (time.perf_counter() - t0) / tasks * 1e3


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    repeats, tasks = (3, 40) if args.quick else (7, 200)
    cores = os.cpu_count()
    lib = ours(ThreadpoolController())
    print(
        f"cores {cores}; _vexa's OpenBLAS {lib.version}, default threads {lib.num_threads}; "
        f"threads in this process after import: {len(os.listdir('/proc/self/task'))}"
    )
    print(f"{'workload':<30} {'alone 1':>9} {'alone N':>9} {'pool 1':>9} {'pool N':>9}  (ms)")
    for name, fn in workloads().items():
        fn()
        row = []
        for mode in ("alone", "pool"):
            for threads in (1, cores):
                lib.set_num_threads(threads)
                row.append(
                    best(fn, repeats, 3)
                    if mode == "alone"
                    else min(pooled(fn, cores, tasks) for _ in range(repeats))
                )
        print(f"{name:<30} " + " ".join(f"{x:9.3f}" for x in row))


if __name__ == "__main__":
    main()
