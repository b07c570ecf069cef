"""vexa.windowed_networks on a Dask cluster against one process.

A table of 10,000,000 lines x 10 codes (int8), 50,000 speakers and 200,000
conversations (int32 labels, or strings with --strings) is made partition by
partition where it is used (and held in memory): on the workers of a LocalCluster of 2 processes
x 1 thread, and in this process for the one-process side (threads=2). Both
sides are checked equal first; then each is timed, and the ratio, the number
of tasks the cluster ran and the peak memory of each worker process (sampled
every 50 ms) and of this process are printed:

    python benchmarks/bench_scale.py [--lines N] [--partitions P] [--strings]
"""

from __future__ import annotations

import argparse
import resource
import threading
import time

import numpy as np
import pandas as pd

import vexa

CODES = [f"c{j}" for j in range(10)]


def piece(part: int, lines: int, speakers: int, conversations: int, strings: bool) -> pd.DataFrame:
    """One partition: conversations of 4 speakers each, drawn from the corpus."""
    rng = np.random.default_rng(part)
    table = pd.DataFrame((rng.random((lines, len(CODES))) < 0.2).astype(np.int8), columns=CODES)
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


def main() -> None:
    import dask.dataframe as dd
    from distributed import Client, LocalCluster, get_task_stream, wait

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=10_000_000)
    parser.add_argument("--partitions", type=int, default=8)
    parser.add_argument("--strings", action="store_true")
    args = parser.parse_args()
    speakers, conversations = args.lines // 200, args.lines // 50
    size = -(-args.lines // args.partitions)
    sizes = [min(size, args.lines - s) for s in range(0, args.lines, size)]
    make = dict(speakers=speakers, conversations=conversations, strings=args.strings)

    def one(data: object) -> vexa.Networks:
        return vexa.windowed_networks(CODES, "who", "conv", data=data, threads=2)

    def cluster(data: object) -> vexa.Networks:
        return vexa.windowed_networks(CODES, "who", "conv", data=data)

    with (
        LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) as lc,
        Client(lc) as client,
    ):
        # Held in the workers' memory, as the one-process side holds its table.
        ddf = client.persist(dd.from_map(piece, range(len(sizes)), sizes, **make))
        wait(ddf)
        # Not timed: the workers' first import of vexa and start of the shuffle.
        cluster(ddf.partitions[:2])
        pids = list(client.run(lambda: __import__("os").getpid()).values())
        watch = PeakRSS(pids)
        start = time.perf_counter()
        with get_task_stream(client) as stream:
            net = cluster(ddf)
        on_cluster = time.perf_counter() - start
        peaks = watch.stop()
    whole = pd.concat([piece(k, n, **make) for k, n in enumerate(sizes)], ignore_index=True)
    start = time.perf_counter()
    ref = one(whole)
    in_one = time.perf_counter() - start
    assert net.units == ref.units and np.array_equal(net.unit_networks, ref.unit_networks)
    labels = "string" if args.strings else "int32"
    print(
        f"{args.lines:,} lines x {len(CODES)} codes, {len(sizes)} partitions, {labels} labels "
        f"(results equal)\n"
        f"  2 workers x 1 thread: {on_cluster:.2f} s, {len(stream.data)} tasks, worker peaks "
        + ", ".join(f"{p / 2**30:.2f} GiB" for p in peaks)
        + f"\n  one process, threads=2: {in_one:.2f} s; ratio {on_cluster / in_one:.2f}x\n"
        f"  this process peak {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20:.2f} GiB"
    )


if __name__ == "__main__":
    main()
