"""Windowed networks, paths and following of a coded table on a Dask cluster.

The table is a Dask DataFrame: 12 code columns, the speaker of each line, and
the conversation, identified by two columns (site and meeting). Its
partitions are made on the workers, and the lines of one conversation are
spread over all of them. ``vexa.windowed_networks(..., data=table)`` groups
the lines by conversation on the cluster, sums each group's networks per
speaker on one thread per task, and brings back only the speakers' networks.
The networks are projected on the client; each speaker's path through each
conversation and who follows whom among a few speakers are computed on the
cluster, where the lines are (``vexa.paths`` and ``vexa.following``, with a
permutation test). Everything is the same, bit for bit, as the whole table in
one process (checked with ``--check``). The speakers are drawn on the first
two axes.

Run (``pip install "vexa[dask]"``)::

    python examples/scale_out.py                        # a LocalCluster of 2 processes
    python examples/scale_out.py --lines 200000 --check
    python examples/scale_out.py --scheduler tcp://scheduler-host:8786
"""

from __future__ import annotations

import argparse
import time
from collections.abc import Callable, Sequence
from typing import Any

import dask.dataframe as dd
import numpy as np
import pandas as pd
from distributed import Client, LocalCluster

import vexa

CODES = [f"code{j}" for j in range(12)]

# dask and distributed are only partly annotated: the entry points used here.
from_map: Callable[..., Any] = dd.from_map
new_cluster: Callable[..., LocalCluster] = LocalCluster
connect: Callable[..., Client] = Client


def coded_lines(part: int, lines: int, speakers: int, meetings: int) -> pd.DataFrame:
    """One partition of the table: `lines` coded lines, made where it runs.
    Speakers and meetings are drawn from the whole corpus, so every
    partition holds lines of most conversations."""
    rng = np.random.default_rng(part)
    speaker = rng.integers(0, speakers, lines)
    # Each speaker codes their own few codes more often.
    rate = np.full((lines, len(CODES)), 0.1)
    rate[np.arange(lines), speaker % len(CODES)] = 0.6
    table = pd.DataFrame((rng.random(rate.shape) < rate).astype(np.int8), columns=CODES)
    table["speaker"] = pd.Series(speaker).map("speaker {}".format).astype("category")
    table["site"] = pd.Categorical(rng.choice(["north", "south"], lines))
    table["meeting"] = rng.integers(0, meetings, lines)
    return table


def corpus(lines: int, partitions: int, speakers: int, meetings: int) -> Any:
    """The coded table as a Dask DataFrame of `partitions` partitions."""
    size = -(-lines // partitions)
    sizes = [min(size, lines - start) for start in range(0, lines, size)]
    return from_map(coded_lines, range(len(sizes)), sizes, speakers=speakers, meetings=meetings)


def networks(table: Any) -> vexa.Networks:
    return vexa.windowed_networks(CODES, "speaker", ["site", "meeting"], data=table, window=4)


def follow(net: vexa.Networks, projection: vexa.Projection) -> pd.DataFrame:
    """Who follows whom among the first four speakers, conversation by
    conversation, along their paths through it, with p-values."""
    paths = vexa.paths(net, projection, reset="segment")
    first = net.units[:4]
    pairs = [(a, b) for i, a in enumerate(first) for b in first[i + 1 :]]
    return vexa.following(
        paths, pairs, statistic="path", max_lag=5, permutations=50, stop_after=5, seed=1
    )


def draw(projection: vexa.Projection, path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(6, 5))
    x, y = projection.points[:, 0], projection.points[:, 1]
    ax.scatter(x, y, s=12)
    ax.set_xlabel(f"axis 1 ({projection.variance_explained[0]:.0%} of the variance)")
    ax.set_ylabel(f"axis 2 ({projection.variance_explained[1]:.0%})")
    ax.set_title("Speakers' windowed networks, projected")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=2_000_000)
    parser.add_argument("--partitions", type=int, default=8)
    parser.add_argument("--speakers", type=int, default=500)
    parser.add_argument("--meetings", type=int, default=2_000)
    parser.add_argument("--scheduler", help="a running cluster (tcp://host:8786)")
    parser.add_argument("--check", action="store_true", help="compare with one process")
    parser.add_argument("--figure", help="save the projected speakers to this PNG")
    args = parser.parse_args(argv)

    if args.scheduler:
        client = connect(args.scheduler)
    else:
        cluster = new_cluster(
            n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None
        )
        client = connect(cluster)
    with client:
        table = corpus(args.lines, args.partitions, args.speakers, args.meetings)
        start = time.perf_counter()
        net = networks(table)
        print(f"{net!r} in {time.perf_counter() - start:.2f} s on {client}")
        projection = vexa.project(net)
        print(f"{projection!r}; variance explained {projection.variance_explained.round(3)}")
        start = time.perf_counter()
        follows = follow(net, projection)
        print(f"paths and following in {time.perf_counter() - start:.2f} s: {len(follows)} rows")
        print(follows.dropna(subset=["p_value"]).nsmallest(3, "p_value").to_string())
        if args.check:
            whole = networks(table.compute())
            same = (
                net.units == whole.units
                and np.array_equal(net.unit_networks, whole.unit_networks)
                and follows.equals(follow(whole, vexa.project(whole)))
            )
            print(f"equal to one process: {same}")
            if not same:
                return 1
    if not args.scheduler:
        cluster.close()
    if args.figure:
        draw(projection, args.figure)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
