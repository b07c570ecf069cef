"""vexa.windowed_networks on a Dask cluster against one process.

A table of 10,000,000 lines x 10 codes (int8), 50,000 speakers and 200,000
conversations (int32 labels, or strings with --strings) is made partition by
partition where it is used (and held in memory): on the workers of a
LocalCluster of 2 processes x 1 thread, and in this process for the
one-process side (threads=2). By default every conversation's lines are
scattered over the whole table (so over every partition, the most context to
carry between partitions); with --contiguous each conversation's lines are
consecutive, as in a coded transcript. Both sides are checked equal first;
then each is timed, and the ratio, the number of tasks the cluster ran, the
peak memory of each worker process (sampled every 50 ms) and of this process,
and the load average at the start are printed; --breakdown adds the compute
time of each kind of task (of the last run) and the time spent moving data
between processes. Each side runs --repeat times (3); the best time is shown:

    python benchmarks/bench_scale.py [--lines N] [--partitions P] [--strings]
        [--contiguous] [--breakdown] [--repeat R]
"""

from __future__ import annotations

import argparse
import os
import resource
import threading
import time
from typing import Any

import numpy as np
import pandas as pd

import vexa

CODES = [f"c{j}" for j in range(10)]


def piece(
    part: int,
    start: int,
    lines: int,
    total: int,
    speakers: int,
    conversations: int,
    strings: bool,
    contiguous: bool,
) -> pd.DataFrame:
    """One partition, lines start.. of the table: conversations of 4 speakers
    each, drawn from the corpus, or with `contiguous` the conversations in
    runs of consecutive lines (of random lengths, cut anywhere by the
    partitions)."""
    rng = np.random.default_rng(part)
    table = pd.DataFrame((rng.random((lines, len(CODES))) < 0.2).astype(np.int8), columns=CODES)
    if contiguous:
        cuts = np.random.default_rng(8).choice(total - 1, conversations - 1, replace=False) + 1
        ends = np.sort(cuts)
        conversation = np.searchsorted(ends, np.arange(start, start + lines), side="right")
        conversation = conversation.astype(np.int32)
    else:
        conversation = rng.integers(0, conversations, lines).astype(np.int32)
    seats = np.random.default_rng(7).integers(0, speakers, (conversations, 4))
    speaker = seats[conversation, rng.integers(0, 4, lines)].astype(np.int32)
    if strings:
        table["who"] = np.char.add("speaker ", speaker.astype(str)).astype(object)
        table["conv"] = np.char.add("conv ", conversation.astype(str)).astype(object)
    else:
        table["who"], table["conv"] = speaker, conversation
    return table


class PeakRSS:
    """The largest resident set of each worker process, sampled in a thread."""

    def __init__(self, pids: list[int]) -> None:
        import psutil

        self.processes = [psutil.Process(p) for p in pids]
        self.peak = [0] * len(pids)
        self.running = True
        self.thread = threading.Thread(target=self.sample, daemon=True)
        self.thread.start()

    def sample(self) -> None:
        while self.running:
            for k, p in enumerate(self.processes):
                self.peak[k] = max(self.peak[k], p.memory_info().rss)
            time.sleep(0.05)

    def stop(self) -> list[int]:
        self.running = False
        self.thread.join()
        return self.peak


def partitions(
    lines: int, parts: int, strings: bool, contiguous: bool
) -> tuple[list[int], list[int], dict[str, Any]]:
    """The first line and length of each partition, and the keywords of
    `piece` for the corpus (a speaker per 200 lines, a conversation per 50)."""
    size = -(-lines // parts)
    starts = list(range(0, lines, size))
    sizes = [min(size, lines - s) for s in starts]
    make = dict(
        total=lines,
        speakers=lines // 200,
        conversations=lines // 50,
        strings=strings,
        contiguous=contiguous,
    )
    return starts, sizes, make


def main() -> None:
    import dask.dataframe as dd
    from distributed import Client, LocalCluster, get_task_stream, wait

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=10_000_000)
    parser.add_argument("--partitions", type=int, default=8)
    parser.add_argument("--strings", action="store_true")
    parser.add_argument("--contiguous", action="store_true")
    parser.add_argument("--breakdown", action="store_true")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each side; best is shown")
    args = parser.parse_args()
    starts, sizes, make = partitions(args.lines, args.partitions, args.strings, args.contiguous)

    def one(data: object) -> vexa.Networks:
        return vexa.windowed_networks(CODES, "who", "conv", data=data, threads=2)

    def cluster(data: object) -> vexa.Networks:
        return vexa.windowed_networks(CODES, "who", "conv", data=data)

    with (
        LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as lc,
        Client(lc) as client,
    ):
        # Held in the workers' memory, as the one-process side holds its table.
        ddf = client.persist(dd.from_map(piece, range(len(sizes)), starts, sizes, **make))
        wait(ddf)
        # Not timed: the workers' first import of vexa.
        cluster(ddf.partitions[:2])
        pids = list(client.run(lambda: __import__("os").getpid()).values())
        load = os.getloadavg()[0]
        watch = PeakRSS(pids)
        times = []
        for _ in range(args.repeat):
            start = time.perf_counter()
            with get_task_stream(client) as stream:
                net = cluster(ddf)
            times.append(time.perf_counter() - start)
        on_cluster = min(times)
        peaks = watch.stop()
    whole = pd.concat(
        [piece(k, a, n, **make) for k, (a, n) in enumerate(zip(starts, sizes))], ignore_index=True
    )
    times = []
    for _ in range(args.repeat):
        start = time.perf_counter()
        ref = one(whole)
        times.append(time.perf_counter() - start)
    in_one = min(times)
    assert net.units == ref.units and np.array_equal(net.unit_networks, ref.unit_networks)
    labels = "string" if args.strings else "int32"
    layout = "contiguous" if args.contiguous else "scattered"
    print(
        f"{args.lines:,} lines x {len(CODES)} codes, {len(sizes)} partitions, {labels} labels, "
        f"{layout} conversations (results equal; load average {load:.1f} at start)\n"
        f"  2 workers x 1 thread: {on_cluster:.2f} s, {len(stream.data)} tasks "
        f"({own_tasks(stream.data)} besides Dask's own conversion of the partitions), worker peaks "
        + ", ".join(f"{p / 2**30:.2f} GiB" for p in peaks)
        + f"\n  one process, threads=2: {in_one:.2f} s; ratio {on_cluster / in_one:.2f}x\n"
        f"  this process peak {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20:.2f} GiB"
    )
    if args.breakdown:
        print_breakdown(stream.data)


def own_tasks(tasks: list[dict[str, Any]]) -> int:
    """The tasks besides those Dask adds to hand over the held partitions
    (their conversion to its string dtype, one per partition)."""
    return sum("to_string_dtype" not in str(task["key"]) for task in tasks)


def print_breakdown(tasks: list[dict[str, Any]]) -> None:
    """Compute seconds per kind of task, and seconds moving data in or out."""
    compute: dict[str, float] = {}
    moving: dict[str, float] = {}
    for task in tasks:
        key = task["key"][0] if isinstance(task["key"], tuple) else task["key"]
        name = str(key).split("-")[0]
        for part in task["startstops"]:
            span = part["stop"] - part["start"]
            if part["action"] == "compute":
                compute[name] = compute.get(name, 0.0) + span
            elif part["action"] == "transfer":
                moving[name] = moving.get(name, 0.0) + span
    print("    task                     compute  fetching its inputs")
    for name, seconds in sorted(compute.items(), key=lambda item: -item[1]):
        print(f"    {name:<24} {seconds:6.2f} s  {moving.get(name, 0.0):6.2f} s")


if __name__ == "__main__":
    main()
