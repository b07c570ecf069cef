"""vexa.paths and vexa.following against their NumPy / loop formulations.

One process. Each comparison checks the results equal, then prints the times,
their ratio and (for paths) the peak memory of the call, sampled from the
process's resident set while it runs.

    python benchmarks/bench_paths.py                     # the sizes below
    python benchmarks/bench_paths.py --paths-lines 1000000 --numpy-lines 200000 \
        --following-lines 200000 --permutations 19       # a quick run

paths: vexa at --paths-lines (10,000,000) lines x 10 codes, 2 components; the
NumPy formulation (line networks, cumulative sums per unit, normalize, centre,
project) holds a lines x connections matrix and several copies of it, so it
runs at --numpy-lines (2,000,000), where vexa runs too for the ratio.

following: every speaker pair within each conversation of the scale-out
corpus (examples/scale_out.py's shape: 2,000,000 lines, 5,000 speakers,
20,000 conversations, 10 codes, window 4), speaker paths restarting in each
conversation, by statistic="path", against the loop over
sweep_signed_turn_lags pair by pair (b's path against a's; the pairs' arrays
prepared outside the timing); then the null model with
--permutations on one conversation in --null-every (10), extrapolated to the
whole corpus.
"""

from __future__ import annotations

import argparse
import functools
import os

# The kernels run their own threads; a threaded BLAS (the projection's SVD)
# would only keep spinning threads beside them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import threading
import time
from collections.abc import Callable
from typing import Any

import numpy as np
from _vexa import normalization

import vexa
from vexa import following, paths
from vexa.trajectory import sweep_signed_turn_lags

PAGE = os.sysconf("SC_PAGE_SIZE")
MiB = 2.0**20


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def timed(fn: Callable[[], Any]) -> tuple[Any, float, float]:
    """fn(), its wall time and the CPU time of the process (all threads)."""
    t0, c0 = time.perf_counter(), time.process_time()
    out = fn()
    return out, time.perf_counter() - t0, time.process_time() - c0


def peak_during(fn: Callable[[], Any]) -> tuple[Any, float, float]:
    """fn(), its wall time and the peak resident set above the start (bytes),
    sampled every millisecond."""
    start = rss()
    peak = [start]
    done = threading.Event()

    def sample() -> None:
        while not done.is_set():
            peak[0] = max(peak[0], rss())
            time.sleep(0.001)

    sampler = threading.Thread(target=sample)
    sampler.start()
    t0 = time.perf_counter()
    try:
        out = fn()
    finally:
        elapsed = time.perf_counter() - t0
        done.set()
        sampler.join()
    return out, elapsed, max(peak[0], rss()) - start


def make_corpus(
    n_lines: int,
    n_units: int,
    n_conversations: int,
    n_codes: int,
    *,
    speakers: int = 4,
    seed: int = 0,
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The scale-out corpus: (codes 0/1 uint8, speakers, conversations).
    Conversations overlap in time, so their lines interleave; each has
    `speakers` speakers drawn from all units. Odd units use the first two
    codes more and the last one less."""
    rng = np.random.default_rng(seed)
    conversations = rng.integers(0, n_conversations, n_lines)
    clock = conversations + 3.0 * rng.random(n_lines)
    conversations = conversations[np.argsort(clock, kind="stable")]
    cast = rng.integers(0, n_units, (n_conversations, speakers))
    units = cast[conversations, rng.integers(0, speakers, n_lines)]
    rate = rng.uniform(0.1, 0.4, n_codes)
    shift = np.zeros(n_codes)
    shift[:2], shift[-1] = 0.15, -0.08
    group = (units % 2).astype(np.float64)[:, None]
    codes = (rng.random((n_lines, n_codes)) < rate + group * shift).view(np.uint8)
    return codes, units, conversations


def numpy_paths(net: vexa.Networks, proj: vexa.Projection) -> np.ndarray:
    """Cumulative sums of the line networks per unit, normalized, centred, projected."""
    lines = net.line_networks()
    order = np.argsort(net.line_units, kind="stable")
    grouped = lines[order]
    del lines
    np.cumsum(grouped, axis=0, out=grouped)
    key = net.line_units[order]
    starts = np.flatnonzero(np.r_[True, key[1:] != key[:-1]])
    before = np.repeat(np.r_[0, starts[1:]], np.diff(np.r_[starts, len(key)]))
    # Whole numbers: subtracting the sum before the group is exact.
    offsets = np.where((before > 0)[:, None], grouped[np.maximum(before - 1, 0)], 0.0)
    grouped -= offsets
    del offsets
    placed = (normalization.normalize_networks(grouped) - proj.centre) @ proj.loadings
    out = np.empty_like(placed)
    out[order] = placed
    return out


def bench_paths(n_big: int, n_small: int, threads: int) -> None:
    print(f"paths: 10 codes, 2 components, window 4, {threads} threads")
    print(
        f"{'lines':>11} {'vexa s':>8} {'NumPy s':>8} {'ratio':>6} {'vexa CPU s':>11} "
        f"{'NumPy CPU s':>12} {'CPU ratio':>10} {'peak MiB':>9} "
        f"{'result+presence MiB':>20} {'peak/(result+presence)':>23}"
    )
    for n in dict.fromkeys([n_small, n_big]):
        codes, units, segments = make_corpus(n, n // 1000, n // 100, 10, seed=1)
        net = vexa.windowed_networks(codes, units, segments, window=4, threads=threads)
        del codes
        proj = vexa.project(net, 2)
        run = functools.partial(paths, net, proj, threads=threads)
        got, _, peak = peak_during(run)
        got, t_vexa, cpu_vexa = timed(run)  # without the memory sampler beside it
        base = got.points.nbytes + net.presence.nbytes
        t_numpy = cpu_numpy = float("nan")
        if n == n_small:
            want, t_numpy, cpu_numpy = timed(functools.partial(numpy_paths, net, proj))
            np.testing.assert_allclose(got.points, want, rtol=0, atol=1e-10)
            del want
        print(
            f"{n:>11,} {t_vexa:8.2f} {t_numpy:8.2f} {t_numpy / t_vexa:6.1f} {cpu_vexa:11.2f} "
            f"{cpu_numpy:12.2f} {cpu_numpy / cpu_vexa:10.1f} "
            f"{peak / MiB:9.0f} {base / MiB:20.0f} {peak / base:23.2f}"
        )
        del got, net


def pair_arrays(
    p: Any,
) -> list[tuple[int, int, int, np.ndarray, np.ndarray, np.ndarray, np.ndarray]]:
    """Every speaker pair of each conversation: (segment, a, b, pts a, pts b,
    times a, times b), a < b by unit id, in segment order."""
    turns = p.turns().astype(np.float64)
    key = p.line_segments * len(p.units) + p.line_units
    order = np.argsort(key, kind="stable")
    key = key[order]
    bounds = np.r_[np.flatnonzero(np.r_[True, key[1:] != key[:-1]]), len(key)]
    by_segment: dict[int, list[tuple[int, np.ndarray, np.ndarray]]] = {}
    for lo, hi in zip(bounds[:-1], bounds[1:]):
        rows = order[lo:hi]
        s, u = divmod(int(key[lo]), len(p.units))
        by_segment.setdefault(s, []).append(
            (u, np.ascontiguousarray(p.points[rows, :2]), turns[rows])
        )
    out = []
    for s in sorted(by_segment):
        speakers = by_segment[s]
        for i, (a, pa, ta) in enumerate(speakers):
            for b, pb, tb in speakers[i + 1 :]:
                out.append((s, a, b, pa, pb, ta, tb))
    return out


def bench_following(n: int, permutations: int, threads: int, every: int, max_lag: int = 15) -> None:
    codes, units, conversations = make_corpus(n, 5_000, n // 100, 10)
    net = vexa.windowed_networks(codes, units, conversations, window=4, threads=threads)
    p = paths(net, vexa.project(net, 2), reset="segment", threads=threads)
    pairs = pair_arrays(p)

    loop, t_loop, cpu_loop = timed(
        lambda: [sweep_signed_turn_lags(pb, pa, tb, ta, max_lag) for *_, pa, pb, ta, tb in pairs]
    )
    got, t_vexa, cpu_vexa = timed(
        functools.partial(
            following, p, max_lag=max_lag, min_pairs=1, statistic="path", threads=threads
        )
    )

    assert len(got) == len(pairs)
    np.testing.assert_array_equal(got["segment"], [q[0] for q in pairs])
    labels = np.asarray(p.units)
    np.testing.assert_array_equal(got["a"].to_numpy(dtype=np.int64), labels[[q[1] for q in pairs]])
    has = got["n_compared"].to_numpy() > 0
    # Ties may go to another lag (following: the smallest |lag|); the mean
    # there is the smallest all the same.
    at = got["best_lag"].to_numpy(dtype=np.int64, na_value=0) + max_lag
    np.testing.assert_array_equal(
        np.array([s["mean_distances"][i] for s, i in zip(loop, at, strict=True)])[has],
        np.array([s["min_mean_distance"] for s in loop])[has],
    )
    np.testing.assert_array_equal(
        got["best_distance"].to_numpy()[has], np.array([s["min_mean_distance"] for s in loop])[has]
    )
    print(
        f"\nfollowing: {n:,} lines, {len(pairs):,} speaker pairs, max_lag {max_lag}, "
        f"{threads} threads (results equal)"
    )
    print(f"  loop over sweep_signed_turn_lags {t_loop:7.2f} s (CPU {cpu_loop:7.2f} s)")
    print(
        f"  vexa.following                   {t_vexa:7.2f} s (CPU {cpu_vexa:7.2f} s)   ratio "
        f"{t_loop / t_vexa:.1f} (CPU {cpu_loop / cpu_vexa:.1f})"
    )
    if permutations:
        bench_null(codes, units, conversations, p, permutations, threads, max_lag, every)


def bench_null(
    codes: np.ndarray,
    units: np.ndarray,
    conversations: np.ndarray,
    p: Any,
    permutations: int,
    threads: int,
    max_lag: int,
    every: int,
) -> None:
    """The null model on one conversation in `every`: their paths (reset by
    segment, in the whole corpus's projection) are those of the whole corpus,
    so the time scales to it by the share of sweeps."""
    keep = conversations % every == 0
    net = vexa.windowed_networks(codes[keep], units[keep], conversations[keep], window=4)
    sub = paths(net, p.projection, reset="segment", threads=threads)
    np.testing.assert_array_equal(sub.points, p.points[keep])
    single, t_single, cpu_single = timed(
        functools.partial(following, sub, max_lag=max_lag, statistic="path", threads=threads)
    )
    null, t_null, cpu_null = timed(
        functools.partial(
            following,
            sub,
            max_lag=max_lag,
            statistic="path",
            permutations=permutations,
            stop_after=None,
            seed=0,
            threads=threads,
        )
    )
    assert null.drop(columns=["p_value", "q_value"]).equals(single)
    per = (cpu_null - cpu_single) / permutations / cpu_single
    full = len(p.line_units) / keep.sum()
    print(
        f"\nnull model, one conversation in {every}: {keep.sum():,} lines, {len(single):,} rows, "
        f"permutations={permutations}, {threads} threads"
    )
    print(f"  single sweep      {t_single:7.3f} s (CPU {cpu_single:7.3f} s)")
    print(
        f"  with the null     {t_null:7.2f} s (CPU {cpu_null:7.2f} s); one permutation costs "
        f"{per:.2f} x the single sweep (CPU)"
    )
    print(
        f"  whole corpus, extrapolated: {t_null * full:7.1f} s on {threads} threads "
        f"(x {full:.1f} lines); p < 0.05 in {(null['p_value'] < 0.05).mean():.1%} of rows"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--paths-lines", type=int, default=10_000_000)
    parser.add_argument("--numpy-lines", type=int, default=2_000_000)
    parser.add_argument("--following-lines", type=int, default=2_000_000)
    parser.add_argument("--permutations", type=int, default=999)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument(
        "--null-every", type=int, default=10, help="the null model on one conversation in this many"
    )
    parser.add_argument("--skip-paths", action="store_true", help="run following only")
    args = parser.parse_args()
    if not args.skip_paths:
        bench_paths(args.paths_lines, args.numpy_lines, args.threads)
    bench_following(args.following_lines, args.permutations, args.threads, args.null_every)


if __name__ == "__main__":
    main()
