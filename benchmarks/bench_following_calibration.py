"""Size and power of vexa.following's permutation test.

Size: tables where the units code independently (each line's speaker drawn
from the two units of its segment, 5 codes present with probability 0.35),
p-values at windows 1, 4 and None, by="segment" (one p-value per segment of
40 lines) and by="pair" (one per pair over 3 segments of its own): the
Kolmogorov-Smirnov p of their uniformity and the share below 0.05.

Power: 40-line segments as above, where b repeats a's code rows 2 lines later
(b's line at t copies a's line at t - 2 when a spoke then, with each code
flipped with probability `flip`): the share of p < 0.05 and of best lag 2,
by="segment", and by="pair" over 5 such segments.

    python benchmarks/bench_following_calibration.py              # the tables of the guide
    python benchmarks/bench_following_calibration.py --pairs 100  # a quick look
"""

from __future__ import annotations

import argparse
import time

import numpy as np
from scipy import stats

import vexa

CODES, PRESENT, LENGTH = 5, 0.35, 40
WINDOWS: list[int | None] = [1, 4, None]
STATISTICS = ["rows", "lines", "path"]


def table(n_groups: int, per_group: int, flip: float | None, rng: np.random.Generator):
    """Codes, units and segments: n_groups pairs of units, each speaking in
    per_group segments of their own. flip None: independent rows; else b
    echoes a 2 lines later with codes flipped with that probability."""
    codes, units, segments = [], [], []
    for g in range(n_groups):
        for s in range(per_group):
            who = rng.integers(0, 2, LENGTH)
            rows = (rng.random((LENGTH, CODES)) < PRESENT).astype(float)
            if flip is not None:
                for t in range(2, LENGTH):
                    if who[t] == 1 and who[t - 2] == 0:
                        noise = rng.random(CODES) < flip
                        rows[t] = np.where(noise, 1.0 - rows[t - 2], rows[t - 2])
            codes.append(rows)
            units.extend(f"{g}:{'ab'[w]}" for w in who)
            segments.extend([g * per_group + s] * LENGTH)
    return np.vstack(codes), np.array(units), np.array(segments)


def run(codes, units, segments, window, statistic, by, permutations, seed):
    net = vexa.windowed_networks(codes, units, segments, window=window)
    p = vexa.paths(net, vexa.project(net, 2), reset="segment")
    groups = sorted({u.split(":")[0] for u in units}, key=int)
    pairs = [(f"{g}:a", f"{g}:b") for g in groups]
    return vexa.following(
        p,
        pairs,
        by=by,
        statistic=statistic,
        permutations=permutations,
        stop_after=None,
        seed=seed,
    )


def size_table(n_pairs: int, permutations: int) -> None:
    print(f"\nSize: independent units, {n_pairs} p-values per cell, {permutations} permutations")
    print(f"{'statistic':>9} {'by':>8} {'window':>6} {'KS p':>7} {'< 0.05':>7}")
    for statistic in STATISTICS:
        for by, per_group in [("segment", 1), ("pair", 3)]:
            for window in WINDOWS:
                rng = np.random.default_rng(1)
                codes, units, segments = table(n_pairs, per_group, None, rng)
                got = run(codes, units, segments, window, statistic, by, permutations, 2)
                p = got["p_value"].dropna().to_numpy()
                # Discrete p-values (1 + k) / (1 + B): compare against the
                # uniform on (0, 1] after a random jitter within each step.
                jitter = p - rng.random(len(p)) / (1 + permutations)
                ks = stats.kstest(jitter, "uniform").pvalue
                print(f"{statistic:>9} {by:>8} {str(window):>6} {ks:7.3f} {np.mean(p < 0.05):7.1%}")


def power_table(n_segments: int, permutations: int) -> None:
    print(
        f"\nPower: b repeats a's rows 2 lines later; {n_segments} segments (by segment) or "
        f"{n_segments // 5} pairs of 5 segments (by pair), {permutations} permutations"
    )
    print(
        f"{'statistic':>9} {'flip':>5} {'window':>6} {'p<.05':>7} {'lag 2':>7} {'pair p<.05':>11}"
    )
    for statistic in STATISTICS:
        for flip in [0.1, 0.0]:
            for window in WINDOWS:
                rng = np.random.default_rng(3)
                codes, units, segments = table(n_segments, 1, flip, rng)
                seg = run(codes, units, segments, window, statistic, "segment", permutations, 4)
                codes, units, segments = table(n_segments // 5, 5, flip, rng)
                pair = run(codes, units, segments, window, statistic, "pair", permutations, 5)
                print(
                    f"{statistic:>9} {flip:5.1f} {str(window):>6} "
                    f"{np.mean(seg['p_value'] < 0.05):7.1%} {np.mean(seg['best_lag'] == 2):7.1%} "
                    f"{np.mean(pair['p_value'] < 0.05):11.1%}"
                )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--pairs", type=int, default=300)
    parser.add_argument("--permutations", type=int, default=199)
    args = parser.parse_args()
    start = time.perf_counter()
    size_table(args.pairs, args.permutations)
    power_table(args.pairs, args.permutations)
    print(f"\n{time.perf_counter() - start:.0f} s")


if __name__ == "__main__":
    main()
