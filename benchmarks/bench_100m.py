"""100,000,000 lines on one machine: networks, projection and paths from a
Parquet dataset read in pieces.

The table: --lines lines x 10 codes (int8), int32 speaker and conversation
labels. Conversations of 37 lines follow one another (4 speakers each, drawn
from --speakers); one line in ten belongs instead to one of 1,000 long
conversations that run through the whole table, so segments cross every
piece boundary. It is written to a Parquet file in /tmp in row groups of
--piece lines (not a multiple of 37) and deleted afterwards.

Timed: reading the row groups one at a time and making the speakers'
windowed networks (window 4) with windows exact across the pieces, the
projection, and every line's path. Printed: the time of each step, the total,
and the peak resident memory of this process. With --check (default when the
table has at most 20,000,000 lines) the networks and paths are first checked
equal to those of the whole table read at once and given to
vexa.windowed_networks in one call, which is timed too, for the ratio.

    python benchmarks/bench_100m.py [--lines N] [--piece N] [--check | --no-check]
"""

from __future__ import annotations

import argparse
import os
import resource
import tempfile
import time

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq

import vexa
from vexa._pieces import windowed_networks_in_pieces

CODES = [f"c{j}" for j in range(10)]
LENGTH, LONG = 37, 1_000


def chunk(start: int, lines: int, speakers: int) -> pd.DataFrame:
    rng = np.random.default_rng(start)
    table = pd.DataFrame((rng.random((lines, len(CODES))) < 0.2).astype(np.int8), columns=CODES)
    line = np.arange(start, start + lines)
    conv = LONG + line // LENGTH
    long = rng.random(lines) < 0.1
    conv[long] = rng.integers(0, LONG, int(long.sum()))
    seat = rng.integers(0, 4, lines)
    speaker = (conv * 7919 + seat * 104729) % speakers
    table["who"], table["conv"] = speaker.astype(np.int32), conv.astype(np.int32)
    return table


def write(path: str, lines: int, piece: int, speakers: int) -> None:
    writer = None
    for start in range(0, lines, piece):
        t = pa.Table.from_pandas(
            chunk(start, min(piece, lines - start), speakers), preserve_index=False
        )
        writer = writer or pq.ParquetWriter(path, t.schema)
        writer.write_table(t, row_group_size=piece)
    if writer is not None:
        writer.close()


def pieces(path: str):
    f = pq.ParquetFile(path)
    for g in range(f.num_row_groups):
        yield f.read_row_group(g).to_pandas()


def peak_gib() -> float:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 2**20


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=100_000_000)
    parser.add_argument("--piece", type=int, default=3_333_333)
    parser.add_argument("--speakers", type=int, default=500_000)
    parser.add_argument("--check", action=argparse.BooleanOptionalAction, default=None)
    args = parser.parse_args()
    check = args.lines <= 20_000_000 if args.check is None else args.check

    print(f"load average {os.getloadavg()}")
    path = os.path.join(tempfile.gettempdir(), f"vexa-bench-100m-{os.getpid()}.parquet")
    try:
        start = time.perf_counter()
        write(path, args.lines, args.piece, args.speakers)
        print(
            f"wrote {args.lines:,} lines in row groups of {args.piece:,}: "
            f"{os.path.getsize(path) / 2**30:.2f} GiB in {time.perf_counter() - start:.1f} s"
        )
        if check:
            t0 = time.perf_counter()
            whole = vexa.windowed_networks(CODES, "who", "conv", data=pd.read_parquet(path))
            t_whole = time.perf_counter() - t0
        t0 = time.perf_counter()
        net = windowed_networks_in_pieces(pieces(path), CODES, "who", "conv", window=4)
        t_net = time.perf_counter() - t0
        t0 = time.perf_counter()
        projection = vexa.project(net)
        t_project = time.perf_counter() - t0
        t0 = time.perf_counter()
        paths = vexa.paths(net, projection)
        t_paths = time.perf_counter() - t0
        if check:
            assert net.units == whole.units
            assert np.array_equal(net.unit_networks, whole.unit_networks)
            assert np.array_equal(paths.points, vexa.paths(whole, projection).points)
            print(
                f"equal to one call on the whole table; networks in pieces / whole: "
                f"{t_net:.1f} s / {t_whole:.1f} s = {t_net / t_whole:.2f}x"
            )
        total = t_net + t_project + t_paths
        print(
            f"{len(net.line_units):,} lines, {len(net.units):,} speakers, "
            f"{int(net.line_segments.max()) + 1:,} conversations\n"
            f"networks (read + pieces) {t_net:.1f} s, project {t_project:.2f} s, "
            f"paths {t_paths:.1f} s; total {total:.1f} s (target < 120 s)\n"
            f"peak RSS {peak_gib():.2f} GiB (target < 16 GiB); load average {os.getloadavg()}"
        )
    finally:
        if os.path.exists(path):
            os.remove(path)


if __name__ == "__main__":
    main()
