"""The whole chain on a Dask cluster against one process: windowed_networks ->
project -> paths -> following.

The table of bench_scale.py (10,000,000 lines x 10 codes by default, a
speaker per 200 lines, a conversation per 50 lines of 4 speakers each, int32
labels; with --contiguous each conversation's lines are consecutive, cut
anywhere by the partitions), made partition by partition and held in memory: on the workers of a
LocalCluster of 2 processes x 1 thread, and in this process for the
one-process side (threads=2). The chain: the speakers' networks (window 4),
their projection (2 components), every line's point (reset="segment"), then
who follows whom in every conversation, every pair of its speakers
(by="segment" and statistic "rows" by default). On the cluster the points come
back as NumPy (``compute=True``) for "rows" and "lines"; for "path" they
stay on the cluster, and following reads them there. Both sides are checked
equal first (networks, points, the following table bit for bit); then each
stage is timed, and the ratio and the peak memory of each worker process
(sampled every 50 ms) and of this process are printed:

    python benchmarks/bench_scale_chain.py [--lines N] [--partitions P]
        [--statistic rows|lines|path] [--permutations K] [--by segment|pair]
        [--contiguous]
"""

from __future__ import annotations

import argparse
import os
import resource
import sys
import time
from pathlib import Path
from typing import Any

import numpy as np
import pandas as pd

import vexa

sys.path.insert(0, str(Path(__file__).parent))
from bench_scale import CODES, PeakRSS, partitions, piece  # noqa: E402


def chain(
    data: Any, statistic: str, permutations: int, by: str, **kw: Any
) -> tuple[Any, dict[str, float]]:
    """The chain on `data`, with the time of each stage."""
    times: dict[str, float] = {}
    start = time.perf_counter()
    net = vexa.windowed_networks(CODES, "who", "conv", data=data, window=4, **kw)
    times["networks"] = time.perf_counter() - start
    start = time.perf_counter()
    proj = vexa.project(net, 2)
    times["project"] = time.perf_counter() - start
    start = time.perf_counter()
    lazy = statistic == "path" and "threads" not in kw
    extra = {} if "threads" in kw else {"compute": not lazy}
    p = vexa.paths(net, proj, reset="segment", **kw, **extra)
    times["paths"] = time.perf_counter() - start
    start = time.perf_counter()
    found = vexa.following(p, by=by, statistic=statistic, permutations=permutations, seed=1, **kw)
    times["following"] = time.perf_counter() - start
    times["total"] = sum(times.values())
    return (net, p, found), times


def main() -> None:
    import dask.dataframe as dd
    from distributed import Client, LocalCluster, wait

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=10_000_000)
    parser.add_argument("--partitions", type=int, default=8)
    parser.add_argument("--statistic", default="rows", choices=["rows", "lines", "path"])
    parser.add_argument("--permutations", type=int, default=0)
    parser.add_argument("--by", default="segment", choices=["segment", "pair"])
    parser.add_argument("--contiguous", action="store_true")
    args = parser.parse_args()
    starts, sizes, make = partitions(args.lines, args.partitions, False, args.contiguous)
    print(f"load average at start: {os.getloadavg()[0]:.2f}")

    with (
        LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as lc,
        Client(lc) as client,
    ):
        # Held in the workers' memory, as the one-process side holds its table.
        ddf = client.persist(dd.from_map(piece, range(len(sizes)), starts, sizes, **make))
        wait(ddf)
        # Not timed: the workers' first import of vexa and start of the shuffles.
        chain(ddf.partitions[:1], args.statistic, args.permutations, args.by)
        pids = list(client.run(os.getpid).values())
        watch = PeakRSS(pids)
        (net, p, found), on_cluster = chain(ddf, args.statistic, args.permutations, args.by)
        peaks = watch.stop()
        if args.statistic == "path":
            points = p.points.compute()
        else:
            points = p.points
    whole = pd.concat(
        [piece(k, a, n, **make) for k, (a, n) in enumerate(zip(starts, sizes))], ignore_index=True
    )
    (ref_net, ref_p, ref_found), in_one = chain(
        whole, args.statistic, args.permutations, args.by, threads=2
    )
    assert net.units == ref_net.units
    assert np.array_equal(net.unit_networks, ref_net.unit_networks)
    assert np.array_equal(points, ref_p.points)
    pd.testing.assert_frame_equal(found, ref_found, check_exact=True)

    print(
        f"{args.lines:,} lines x {len(CODES)} codes, {make['speakers']:,} speakers, "
        f"{make['conversations']:,} conversations "
        f"({'contiguous' if args.contiguous else 'scattered'}), "
        f"{len(sizes)} partitions; following "
        f'by="{args.by}", statistic="{args.statistic}", permutations={args.permutations}: '
        f"{len(found):,} rows (results equal)"
    )
    print(f"{'stage':<12}{'2 workers x 1 thread':>22}{'one process, threads=2':>24}{'ratio':>8}")
    for stage in on_cluster:
        a, b = on_cluster[stage], in_one[stage]
        print(f"{stage:<12}{a:>20.2f} s{b:>22.2f} s{a / max(b, 1e-9):>7.2f}x")
    print(
        "worker peaks "
        + ", ".join(f"{x / 2**30:.2f} GiB" for x in peaks)
        + f"; this process peak {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20:.2f}"
        " GiB"
    )
    print(f"load average at end: {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
