"""Side-by-side timings of vexa against the best NumPy/SciPy formulation.

    python benchmarks/compare.py [--quick] [--filter SUBSTRING] [--memory]

Every bench_*.py module here that defines `cases(quick)` (the others are
scripts run on their own) yields
Case objects: a function name, a size label, and two zero-argument callables
computing the same result on the same inputs (vexa and its peer). The runner
checks that both agree, then times them interleaved in one process and prints
one row per function and size: best-of-repeats time per call, and the ratio
peer / vexa (above 1 means vexa is faster).

With --memory it prints, for every large case, the peak RSS growth of one
call with its inputs already allocated, measured in a fresh subprocess for
vexa and for its peer, beside the size of the result and the budget of
1.2 x result + 1 MB.
"""

import argparse
import gc
import importlib
import os
import subprocess
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

HERE = Path(__file__).resolve().parent


@dataclass
class Case:
    function: str
    size: str
    vexa: Callable[[], Any]
    peer: Callable[[], Any]
    peer_name: str = "numpy"
    # check(vexa_result, peer_result) raises when they disagree.
    check: Callable[[Any, Any], None] = field(default=None)
    rtol: float = 1e-12
    atol: float = 0.0


def default_check(case):
    def check(a, b):
        np.testing.assert_allclose(
            np.asarray(a, dtype=float),
            np.asarray(b, dtype=float),
            rtol=case.rtol,
            atol=case.atol,
            equal_nan=True,
        )

    return check


def calls_per_batch(fn, target=0.02, clock=time.perf_counter):
    """Number of calls that take about `target` seconds."""
    n = 1
    while True:
        t0 = clock()
        for _ in range(n):
            fn()
        dt = clock() - t0
        if dt >= target or n >= 1 << 20:
            return n
        n *= 2 if dt == 0 else max(2, min(10, int(target / dt) + 1))


def time_pair(a, b, repeats, clock=time.perf_counter, target=0.02):
    """Best time per call of a and b, measured in alternating batches of
    about `target` seconds on `clock` (time.process_time counts only this
    process's CPU time, which a loaded machine disturbs less than the wall
    clock)."""
    na, nb = calls_per_batch(a, target, clock), calls_per_batch(b, target, clock)
    best_a = best_b = float("inf")
    for _ in range(repeats):
        for fn, n, which in ((a, na, 0), (b, nb, 1)):
            t0 = clock()
            for _ in range(n):
                fn()
            dt = (clock() - t0) / n
            if which == 0:
                best_a = min(best_a, dt)
            else:
                best_b = min(best_b, dt)
    return best_a, best_b


def fmt_time(t):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if t >= scale:
            return f"{t / scale:7.2f} {unit}"
    return f"{t / 1e-9:7.1f} ns"


def result_bytes(r):
    """Bytes held by a result: array buffers, and str objects of a list."""
    if isinstance(r, np.ndarray):
        return r.nbytes
    if isinstance(r, (list, tuple)):
        return sum(
            result_bytes(v) if isinstance(v, np.ndarray) else sys.getsizeof(v) for v in r
        ) + sys.getsizeof(r)
    if isinstance(r, dict):
        return sum(result_bytes(v) for v in r.values())
    return sum(getattr(r, k).nbytes for k in dir(r) if isinstance(getattr(r, k, None), np.ndarray))


def vm_hwm():
    """Peak resident set size of this process so far, in bytes."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM")


def rss_child(module, function, size, which):
    """Runs in a fresh process: peak RSS growth of one call of one side."""
    sys.path.insert(0, str(HERE))
    for case in importlib.import_module(module).cases(False):
        if case.function == function and case.size == size:
            fn = case.vexa if which == "vexa" else case.peer
            break
    else:
        raise SystemExit(f"no case {function} {size}")
    fn()  # first call: lazy imports and one-time tables are not the call's cost
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # reset the peak to the current resident size
    before = vm_hwm()
    r = fn()
    print(vm_hwm() - before, result_bytes(r))


def _side_by_side_modules():
    """The bench_*.py modules that provide cases(quick); the others (corpus-scale
    runs, simulations) are scripts run on their own."""
    sys.path.insert(0, str(HERE))
    return [
        p.stem
        for p in sorted(HERE.glob("bench_*.py"))
        if "\ndef cases(" in p.read_text(encoding="utf-8")
    ]


def memory_table(filter_text):
    sys.path.insert(0, str(HERE))
    print(
        f"{'function':<26} {'size':<6} {'result':>9} {'budget':>9} {'vexa':>9} {'peer':>9}  "
        f"{'vexa/peer':>9}  within budget"
    )
    mb = 1 << 20
    for name in _side_by_side_modules():
        for case in importlib.import_module(name).cases(False):
            if case.size != "large" or filter_text not in case.function:
                continue
            grown = {}
            for which in ("vexa", "peer"):
                # A fixed mmap threshold: large blocks go back to the system when
                # freed, so the warm-up call leaves no resident memory to reuse.
                env = dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072")
                out = subprocess.run(
                    [
                        sys.executable,
                        __file__,
                        "--rss-child",
                        name,
                        case.function,
                        case.size,
                        which,
                    ],
                    capture_output=True,
                    text=True,
                    check=True,
                    env=env,
                )
                grown[which], res = (int(v) for v in out.stdout.split())
                if which == "vexa":
                    result = res
            budget = 1.2 * result + mb
            print(
                f"{case.function:<26} {case.size:<6} {result / mb:7.1f}MB {budget / mb:7.1f}MB "
                f"{grown['vexa'] / mb:7.1f}MB {grown['peer'] / mb:7.1f}MB  "
                f"{grown['vexa'] / max(grown['peer'], 1):8.2f}x  "
                f"{'yes' if grown['vexa'] <= budget else 'NO'}",
                flush=True,
            )


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats, smaller large size")
    parser.add_argument("--filter", default="", help="only functions containing this text")
    parser.add_argument(
        "--memory",
        action="store_true",
        help="peak RSS growth per call (large sizes, fresh processes)",
    )
    parser.add_argument("--rss-child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.rss_child:
        rss_child(*args.rss_child)
        return 0
    if args.memory:
        memory_table(args.filter)
        return 0
    repeats = 3 if args.quick else 7

    sys.path.insert(0, str(HERE))
    modules = _side_by_side_modules()
    print(f"{'function':<26} {'size':<6} {'vexa':>10} {'peer':>10}  {'peer/vexa':>9}  peer")
    failures = 0
    for name in modules:
        for case in importlib.import_module(name).cases(args.quick):
            if args.filter not in case.function:
                continue
            check = case.check or default_check(case)
            try:
                check(case.vexa(), case.peer())
            except AssertionError as e:
                failures += 1
                print(f"{case.function:<26} {case.size:<6} RESULTS DIFFER: {e}")
                continue
            tv, tp = time_pair(case.vexa, case.peer, repeats)
            print(
                f"{case.function:<26} {case.size:<6} {fmt_time(tv)} {fmt_time(tp)}  "
                f"{tp / tv:8.2f}x  {case.peer_name}",
                flush=True,
            )
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
