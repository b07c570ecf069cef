"""vexa.following at scale: a whole corpus's p-values, the cost of a permutation, memory.

1. Every speaker pair of every conversation of the 2,000,000-line scale-out
   corpus of bench_paths.py (20,000 conversations of 4 speakers, window 4),
   permutations=999, stop_after=10, on 2 threads; the observed statistic is
   first checked equal to a NumPy formulation on a sample of rows.
2. One permutation's CPU against the single sweep, on one conversation in 20
   (every permutation run, one thread), for each statistic.
3. Peak memory growth (the process's high-water mark, reset before the call)
   of one pair in one 1,000,000-line segment of 400 units, for each
   statistic, in a fresh process each.

    python benchmarks/bench_following.py
    python benchmarks/bench_following.py --lines 200000   # a quick run
"""

from __future__ import annotations

import argparse
import functools
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

import vexa

sys.path.insert(0, str(Path(__file__).parent))
from bench_paths import make_corpus  # noqa: E402


def timed(f):
    t0, c0 = time.perf_counter(), time.process_time()
    out = f()
    return out, time.perf_counter() - t0, time.process_time() - c0


def numpy_rows(p, segment, a, b, max_lag, min_pairs=2):
    """The rows statistic of one row, by NumPy: every (b line, a line) pair
    within max_lag, the distances of their code rows, the mean per lag."""
    here = np.flatnonzero(p.line_segments == segment)
    rows = p.networks.presence[here]
    who = p.line_units[here]
    ta, tb = np.flatnonzero(who == a), np.flatnonzero(who == b)
    lag = tb[:, None] - ta[None, :]
    dist = np.sqrt((rows[tb][:, None, :] != rows[ta][None, :, :]).sum(axis=2))
    best = None
    for d in range(max_lag + 1):
        for q in [d] if d == 0 else [d, -d]:
            hit = lag == q
            if hit.sum() >= min_pairs:
                mean = dist[hit].mean()
                if best is None or mean < best[1] - 1e-12:
                    best = (q, mean)
    return best


def whole_corpus(n: int, threads: int) -> None:
    codes, units, conversations = make_corpus(n, 5_000, n // 100, 10)
    net = vexa.windowed_networks(codes, units, conversations, window=4, threads=threads)
    p = vexa.paths(net, vexa.project(net, 2), reset="segment", threads=threads)
    single, t_single, cpu_single = timed(lambda: vexa.following(p, threads=threads))
    for r in np.random.default_rng(0).choice(len(single), 200, replace=False):
        row = single.iloc[r]
        want = numpy_rows(p, row["segment"], p.units.index(row["a"]), p.units.index(row["b"]), 15)
        if want is None:
            assert row["n_compared"] == 0
        else:
            assert row["best_lag"] == want[0]
            assert abs(row["best_distance"] - want[1]) <= 1e-12
    got, t_null, cpu_null = timed(
        lambda: vexa.following(p, permutations=999, stop_after=10, seed=0, threads=threads)
    )
    print(
        f"\nwhole corpus: {n:,} lines, {len(got):,} rows (speaker pairs of each conversation), "
        f"{threads} threads; observed statistic equal to NumPy on 200 rows"
    )
    print(f"  no permutations                      {t_single:7.2f} s (CPU {cpu_single:7.2f} s)")
    print(
        f"  permutations=999, stop_after=10      {t_null:7.2f} s (CPU {cpu_null:7.2f} s); "
        f"p < 0.05 in {(got['p_value'] < 0.05).mean():.1%}, q < 0.05 in "
        f"{(got['q_value'] < 0.05).mean():.1%}"
    )


def per_permutation(n: int, every: int) -> None:
    codes, units, conversations = make_corpus(n, 5_000, n // 100, 10)
    keep = conversations % every == 0
    net = vexa.windowed_networks(codes[keep], units[keep], conversations[keep], window=4)
    p = vexa.paths(net, vexa.project(net, 2), reset="segment")
    draws = 99
    print(f"\none permutation against the single sweep: {keep.sum():,} lines, 1 thread")
    for statistic in ["rows", "lines", "path"]:
        run = functools.partial(vexa.following, p, statistic=statistic, threads=1)
        single, _, cpu_single = timed(run)
        null, _, cpu_null = timed(
            functools.partial(run, permutations=draws, stop_after=None, seed=0)
        )
        assert null["best_distance"].equals(single["best_distance"])
        per = (cpu_null - cpu_single) / draws / cpu_single
        print(
            f"  {statistic:>5}: single {cpu_single:6.3f} s CPU, {draws} permutations "
            f"{cpu_null:7.2f} s CPU: {per:.2f} x the single sweep per permutation"
        )


MEMORY_CHILD = """
import sys, numpy as np, vexa
statistic = sys.argv[1]
rng = np.random.default_rng(0)
n = 1_000_000
codes = (rng.random((n, 10)) < 0.3).view(np.uint8)
units = rng.integers(0, 400, n)
net = vexa.windowed_networks(codes, units, window=4)
p = vexa.paths(net, vexa.project(net, 2), reset="segment")
del codes


def hwm():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM"):
            return int(line.split()[1]) * 1024


def rss():
    for line in open("/proc/self/status"):
        if line.startswith("VmRSS"):
            return int(line.split()[1]) * 1024


open("/proc/self/clear_refs", "w").write("5")
before = rss()
got = vexa.following(p, [(p.units[0], p.units[1])], statistic=statistic, permutations=9, seed=0)
print((hwm() - before) / 2**20, int(got["n_compared"][0]))
"""


def memory() -> None:
    print("\none pair in one 1,000,000-line segment of 400 units (permutations=9)")
    for statistic in ["rows", "lines", "path"]:
        out = subprocess.run(
            [sys.executable, "-c", MEMORY_CHILD, statistic],
            check=True,
            capture_output=True,
            text=True,
        ).stdout.split()
        print(f"  {statistic:>5}: peak growth {float(out[0]):7.1f} MB ({out[1]} pairs at best lag)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--lines", type=int, default=2_000_000)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    memory()
    per_permutation(args.lines, 20)
    whole_corpus(args.lines, args.threads)


if __name__ == "__main__":
    main()
