"""Scale a vexa analysis out over worker processes, or a cluster, with Dask.

The analysis: windowed co-occurrence networks per speaker -> normalize ->
project -> compare the two groups of speakers, then an all-pairs "who follows
whom" sweep (`sweep_signed_turn_lags`) between the speakers of each
conversation. It runs on a synthetic corpus three ways: in one process without
Dask, on Dask's threaded scheduler, and on a `dask.distributed` cluster (a
`LocalCluster` of worker processes, or a running cluster given by
``--scheduler``). The distributed results are checked equal to the
single-process ones, value for value.

The corpus is partitioned by conversation. Every line's network depends only
on the lines of its own conversation (the window never crosses a
conversation), so a partition holding whole conversations computes exactly
the line networks the whole table would. A speaker who talks in several
conversations gets a partial network in several partitions; those partial
sums are added up by speaker label. They are sums of 0/1 line vectors, whole
numbers far below 2**53, so floating-point addition is exact in any order and
the combined networks equal the single-process ones bit for bit.

Run (``pip install vexa[dask]``)::

    python examples/scale_out.py                          # 2,000,000 lines
    python examples/scale_out.py --lines 200000 --units 1000 --conversations 2000
    python examples/scale_out.py --scheduler tcp://scheduler-host:8786
"""

from __future__ import annotations

import os

# The work is spread over partitions; a threaded BLAS on top of that only
# oversubscribes the cores (Dask's worker processes set the same).
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse
import logging
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, fields, replace
from typing import Any

import dask.bag
import dask.base
import dask.config
import numpy as np
import numpy.typing as npt
from dask.delayed import delayed as dask_delayed
from distributed import Client, LocalCluster

import vexa
from vexa import modeling, normalization, trajectory

FloatArray = npt.NDArray[np.float64]
IntArray = npt.NDArray[np.int64]
ByteArray = npt.NDArray[np.uint8]

# dask and distributed are only partly annotated: their entry points, with
# the types this script relies on.
delayed: Callable[..., Any] = dask_delayed
from_delayed: Callable[..., Any] = dask.bag.from_delayed
dask_compute: Callable[..., tuple[Any, ...]] = dask.base.compute
new_cluster: Callable[..., LocalCluster] = LocalCluster
connect: Callable[..., Client] = Client

# A speaker's path through one conversation: (speaker, turn times, points).
Path = tuple[int, FloatArray, FloatArray]
# The speakers' paths in one conversation: (conversation, paths by speaker).
Conversation = tuple[int, list[Path]]
# Two speakers of one conversation: (conversation, path a, path b), a < b.
Pair = tuple[int, Path, Path]
# One sweep: (conversation, speaker a, speaker b, best lag, its mean distance).
Follow = tuple[int, int, int, int, float]


@dataclass(frozen=True)
class Corpus:
    """Coded lines: 0/1 codes, the speaker and conversation of each line, and
    each line's row in the whole table (partitions keep it)."""

    codes: ByteArray
    units: IntArray
    conversations: IntArray
    rows: IntArray

    def take(self, rows: IntArray) -> Corpus:
        return Corpus(self.codes[rows], self.units[rows], self.conversations[rows], self.rows[rows])


@dataclass(frozen=True)
class Result:
    """Everything the analysis produces; two runs are compared field by field."""

    units: IntArray
    unit_networks: FloatArray
    points: FloatArray
    variance_explained: FloatArray
    loadings: FloatArray
    stats: modeling.GroupStatsResult
    follows: list[Follow]


def make_corpus(
    n_lines: int,
    n_units: int,
    n_conversations: int,
    n_codes: int,
    *,
    speakers: int = 4,
    seed: int = 0,
) -> Corpus:
    """A synthetic corpus. Conversations overlap in time, so the table
    interleaves their lines; each has `speakers` speakers drawn from all
    units, so a unit speaks in many conversations. Odd-numbered units (group
    1) use the first two codes more and the last one less."""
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
    return Corpus(codes, units, conversations, np.arange(n_lines, dtype=np.int64))


def partition(corpus: Corpus, n_parts: int) -> list[Corpus]:
    """Split the table by conversation: all lines of a conversation go to one
    partition, in table order."""
    part = corpus.conversations % n_parts
    return [corpus.take(np.flatnonzero(part == p)) for p in range(n_parts)]


def unit_sums(part: Corpus, window: int) -> tuple[IntArray, IntArray, FloatArray]:
    """The partition's speakers, the table row where each first speaks, and
    their networks summed over the partition's lines."""
    # One thread per task: Dask runs the partitions in parallel already.
    net = vexa.windowed_networks(
        part.codes, part.units, part.conversations, window=window, threads=1
    )
    # Networks numbers units in order of first appearance, so the first line
    # of unit k is the first line whose unit id is k.
    _, first = np.unique(net.line_units, return_index=True)
    return np.asarray(net.units, dtype=np.int64), part.rows[first], net.unit_networks


def combine(
    partials: Sequence[tuple[IntArray, IntArray, FloatArray]],
) -> tuple[IntArray, FloatArray]:
    """Add up the partitions' networks by speaker, ordered by first line in the
    table (the order a single-process run gives)."""
    units = np.concatenate([p[0] for p in partials])
    first = np.concatenate([p[1] for p in partials])
    sums = np.concatenate([p[2] for p in partials])
    distinct, inverse = np.unique(units, return_inverse=True)
    total = np.zeros((len(distinct), sums.shape[1]))
    np.add.at(total, inverse, sums)  # whole numbers: exact in any order
    first_row = np.full(len(distinct), np.iinfo(np.int64).max)
    np.minimum.at(first_row, inverse, first)
    order = np.argsort(first_row)
    return distinct[order], total[order]


def project_rows(x: FloatArray, centre: FloatArray, loadings: FloatArray) -> FloatArray:
    """(x - centre) @ loadings, summed over connections in a fixed order.

    A BLAS product may block the sum differently for different row counts;
    this loop gives each row the same rounding whichever partition it is in.
    """
    columns = np.ascontiguousarray(x.T)
    points = np.zeros((x.shape[0], loadings.shape[1]))
    for j in range(loadings.shape[1]):
        for k in range(len(centre)):
            points[:, j] += (columns[k] - centre[k]) * loadings[k, j]
    return points


def speaker_paths(
    part: Corpus, window: int, centre: FloatArray, loadings: FloatArray
) -> list[Conversation]:
    """Each speaker's path through each conversation of the partition.

    At each of their lines, a speaker's point is their network so far in the
    conversation (their line vectors summed), normalized, centred and
    projected onto the axes of the whole corpus. Time is the line's turn
    number within its conversation.
    """
    net = vexa.windowed_networks(
        part.codes, part.units, part.conversations, window=window, threads=1
    )
    n = len(part.rows)
    if n == 0:
        return []
    # Turn numbers: position of each line within its conversation.
    by_conversation = np.argsort(net.line_segments, kind="stable")
    sorted_segments = net.line_segments[by_conversation]
    starts = np.r_[True, sorted_segments[1:] != sorted_segments[:-1]]
    first = np.maximum.accumulate(np.where(starts, np.arange(n), 0))
    turns = np.empty(n)
    turns[by_conversation] = np.arange(n) - first

    # Lines grouped by (conversation, speaker), in table order within a group.
    key = net.line_segments * len(net.units) + net.line_units
    order = np.argsort(key, kind="stable")
    key = key[order]
    starts = np.r_[True, key[1:] != key[:-1]]
    first = np.maximum.accumulate(np.where(starts, np.arange(n), 0))
    running = np.cumsum(net.line_networks()[order], axis=0)
    # Whole numbers again, so subtracting the sum before the group is exact.
    running -= np.where((first > 0)[:, None], running[np.maximum(first - 1, 0)], 0.0)
    points = project_rows(normalization.normalize_networks(running), centre, loadings)

    conversations: dict[int, list[Path]] = {}
    bounds = np.r_[np.flatnonzero(starts), n]
    for lo, hi in zip(bounds[:-1], bounds[1:]):
        line = order[lo]
        paths = conversations.setdefault(int(part.conversations[line]), [])
        paths.append((int(part.units[line]), turns[order[lo:hi]], points[lo:hi]))
    return list(conversations.items())


def speaker_pairs(conversation: Conversation) -> list[Pair]:
    """Every pair of distinct speakers of a conversation, by speaker label."""
    label, paths = conversation
    paths = sorted(paths, key=lambda p: p[0])
    return [(label, a, b) for i, a in enumerate(paths) for b in paths[i + 1 :]]


def follow(pair: Pair, max_lag: int) -> Follow:
    """How speaker a follows speaker b: the lag with the smallest mean distance."""
    label, (a, times_a, pts_a), (b, times_b, pts_b) = pair
    sweep = trajectory.sweep_signed_turn_lags(pts_a, pts_b, times_a, times_b, max_lag)
    return label, a, b, sweep["best_lag"], sweep["min_mean_distance"]


def compare_groups(units: IntArray, unit_networks: FloatArray) -> Result:
    """Project the speakers' networks and compare group 0 (even units) with
    group 1 (odd units) on the two axes."""
    proj = vexa.project(unit_networks, n_components=2)
    group = units % 2
    stats = modeling.group_stats(proj.points[group == 0], proj.points[group == 1])
    return Result(
        units, unit_networks, proj.points, proj.variance_explained, proj.loadings, stats, []
    )


def axes(result: Result, unit_networks: FloatArray) -> tuple[FloatArray, FloatArray]:
    """The centre of the normalized networks and the loadings: what speakers'
    paths are projected with."""
    return normalization.normalize_networks(unit_networks).mean(axis=0), result.loadings


Timings = dict[str, float]


def run_single(corpus: Corpus, window: int, max_lag: int) -> tuple[Result, Timings]:
    """The reference: the whole table in one process, no Dask."""
    t0 = time.perf_counter()
    net = vexa.windowed_networks(corpus.codes, corpus.units, corpus.conversations, window=window)
    units = np.asarray(net.units, dtype=np.int64)
    t1 = time.perf_counter()
    result = compare_groups(units, net.unit_networks)
    t2 = time.perf_counter()
    centre, loadings = axes(result, net.unit_networks)
    follows = [
        follow(pair, max_lag)
        for conversation in speaker_paths(corpus, window, centre, loadings)
        for pair in speaker_pairs(conversation)
    ]
    t3 = time.perf_counter()
    result = replace(result, follows=sorted(follows))
    return result, {"networks": t1 - t0, "compare": t2 - t1, "sweep": t3 - t2}


def run_dask(
    corpus: Corpus,
    n_parts: int,
    window: int,
    max_lag: int,
    compute: Callable[[Any], Any],
    client: Client | None = None,
) -> tuple[Result, Timings]:
    """The same analysis on Dask: partitions by conversation, per-speaker
    partial sums combined, the sweep as a bag of speaker pairs. `compute`
    runs a Dask collection on the chosen scheduler; with a `client` the
    partitions are first sent to the workers, where they stay for both
    passes."""
    t0 = time.perf_counter()
    parts: list[Any] = partition(corpus, n_parts)
    if client is not None:
        scatter: Callable[..., list[Any]] = client.scatter
        parts = scatter(parts)
    partials = [delayed(unit_sums)(part, window) for part in parts]
    units, unit_networks = compute(delayed(combine)(partials))
    t1 = time.perf_counter()
    result = compare_groups(units, unit_networks)
    t2 = time.perf_counter()
    centre, loadings = axes(result, unit_networks)
    conversations = from_delayed(
        [delayed(speaker_paths)(part, window, centre, loadings) for part in parts]
    )
    follows: list[Follow] = compute(conversations.map(speaker_pairs).flatten().map(follow, max_lag))
    t3 = time.perf_counter()
    result = replace(result, follows=sorted(follows))
    return result, {"networks": t1 - t0, "compare": t2 - t1, "sweep": t3 - t2}


def on(scheduler: Any, **options: Any) -> Callable[[Any], Any]:
    """A compute function for one Dask scheduler."""

    def compute(collection: Any) -> Any:
        return dask_compute(collection, scheduler=scheduler, **options)[0]

    return compute


def differences(a: Result, b: Result) -> list[str]:
    """The fields where two results differ (NaN equals NaN); empty when equal."""
    differ = []
    for field in fields(Result):
        x, y = getattr(a, field.name), getattr(b, field.name)
        if field.name == "stats":
            same = all(
                np.array_equal(getattr(x, f.name), getattr(y, f.name), equal_nan=True)
                for f in fields(modeling.GroupStatsResult)
            )
        elif field.name == "follows":
            same = x == y
        else:
            same = x.shape == y.shape and np.array_equal(x, y, equal_nan=True)
        if not same:
            differ.append(field.name)
    return differ


def local_cluster(workers: int) -> LocalCluster:
    """Worker processes with one thread each, quiet, without a dashboard.

    Dask starts workers with MALLOC_TRIM_THRESHOLD_ set, which fixes glibc's
    mmap threshold at 128 KiB: every large NumPy temporary then comes from a
    fresh mmap and is paged in again, costing this analysis about half as
    much CPU time again. These workers keep glibc's adaptive default.
    """
    environ = dict(dask.config.get("distributed.nanny.pre-spawn-environ"))
    environ.pop("MALLOC_TRIM_THRESHOLD_", None)
    with dask.config.set({"distributed.nanny.pre-spawn-environ": environ}):
        return new_cluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,
            silence_logs=logging.ERROR,
        )


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--lines", type=int, default=2_000_000)
    parser.add_argument("--units", type=int, default=5_000)
    parser.add_argument("--conversations", type=int, default=20_000)
    parser.add_argument("--codes", type=int, default=10)
    parser.add_argument("--window", type=int, default=4)
    parser.add_argument("--max-lag", type=int, default=15)
    parser.add_argument(
        "--workers", type=int, default=2, help="worker processes of the LocalCluster, and threads"
    )
    parser.add_argument("--partitions", type=int, default=8)
    parser.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="a running cluster's scheduler (tcp://host:8786) instead of a LocalCluster",
    )
    args = parser.parse_args(argv)

    t0 = time.perf_counter()
    corpus = make_corpus(args.lines, args.units, args.conversations, args.codes)
    print(
        f"Corpus: {args.lines:,} lines, {args.units:,} units, {args.conversations:,} "
        f"conversations, {args.codes} codes ({time.perf_counter() - t0:.1f} s to make); "
        f"{args.partitions} partitions by conversation"
    )

    rows: list[tuple[str, Timings, float]] = []
    cpu = time.process_time()
    reference, timings = run_single(corpus, args.window, args.max_lag)
    rows.append(("one process", timings, time.process_time() - cpu))
    cpu = time.process_time()
    threaded, timings = run_dask(
        corpus, args.partitions, args.window, args.max_lag, on("threads", num_workers=args.workers)
    )
    rows.append((f"threads ({args.workers})", timings, time.process_time() - cpu))

    t0 = time.perf_counter()
    cluster = None if args.scheduler else local_cluster(args.workers)
    with connect(args.scheduler or cluster) as client:
        startup = time.perf_counter() - t0
        name = (
            f"cluster at {args.scheduler}"
            if args.scheduler
            else f"LocalCluster ({args.workers} processes)"
        )
        cpu = time.process_time() + sum(client.run(time.process_time).values())
        distributed, timings = run_dask(
            corpus, args.partitions, args.window, args.max_lag, on(client), client
        )
        cpu = time.process_time() + sum(client.run(time.process_time).values()) - cpu
        rows.append((name, timings, cpu))
    if cluster is not None:
        cluster.close()

    width = max(len(row[0]) for row in rows) + 2
    print(
        f"\n{'run':<{width}} {'networks':>9} {'project+stats':>14} {'sweep':>8} {'total':>8} "
        f"{'CPU time':>9}"
    )
    for name, t, cpu in rows:
        print(
            f"{name:<{width}} {t['networks']:8.2f}s {t['compare']:13.2f}s {t['sweep']:7.2f}s "
            f"{sum(t.values()):7.2f}s {cpu:8.2f}s"
        )
    print(
        f"(wall-clock seconds; CPU time sums the client and the workers; cluster start-up, "
        f"not in the table: {startup:.1f} s)"
    )

    print(
        f"\n{len(reference.units):,} units, {len(reference.follows):,} speaker pairs swept; "
        f"axis 1 group difference: Cohen's d = {reference.stats.cohens_d[0]:.3f}, "
        f"p = {reference.stats.pvalue_t[0]:.2g}"
    )
    failed = False
    for name, result in (("threads", threaded), ("distributed", distributed)):
        differ = differences(reference, result)
        failed |= bool(differ)
        print(
            f"Check, {name} vs single process: "
            + ("all results equal" if not differ else f"DIFFER in {', '.join(differ)}")
        )
    return 1 if failed else 0


if __name__ == "__main__":
    raise SystemExit(main())
