"""The whole analysis chain with text labels against the same chain with
integer labels, in one process.

The corpus: --lines lines (10,000,000) x 10 codes (int8), 50,000 speakers and
200,000 conversations of four speakers each, conversations in runs of lines
as in a transcript. The chain, stage by stage:

    networks   windowed_networks(codes, "who", "conv", data=table, window=4)
    groups     each unit's group (odd or even speaker) from a Series indexed
               by speaker label, reindexed by the networks' units
    project    project(networks, 2, groups=groups, empty="keep")
    stats      modeling.group_stats of the two groups' points
    paths      paths(networks, projection, reset="segment")
    following  following(paths) over every pair of speakers sharing a
               conversation (about 1,200,000 rows)
    to_frame   Paths.to_frame()

with threads=--threads (2). The labels are held as analysts hold them: int32
columns; object columns of str as pandas' CSV reader gives them
(read_csv(dtype=object): one str per label and chunk of the file); the
reader's default str columns (Arrow strings in chunks); and pandas' Arrow
strings in one chunk ("string[pyarrow]"). Each text chain is checked equal
to the integer one first (the same units in the same order, equal networks,
points, paths and following rows), then the chains are timed, best of
--repeat by total, with the peak resident memory each adds above its input
(Linux: /proc/self/clear_refs, then VmHWM), and the CPU time of the process
over the chain (all threads; steadier than wall times on a busy machine).
The target: every text chain within 1.3x the integer chain and under 10 s.

    python benchmarks/bench_chain_labels.py [--lines N] [--repeat R] [--threads T]
"""

from __future__ import annotations

import argparse
import io
import os
import time
from collections.abc import Callable
from typing import Any

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
import pandas as pd
from bench_labels import CONVERSATIONS, SPEAKERS, status, table

import vexa
from vexa import modeling

CODES = [f"c{j}" for j in range(10)]
STAGES = ["networks", "groups", "project", "stats", "paths", "following", "to_frame"]


def corpus(n: int) -> tuple[pd.DataFrame, np.ndarray, np.ndarray]:
    """(codes as a DataFrame, speaker ids, conversation ids) per line: the
    table of bench_labels."""
    codes, speaker, conversation = table(n)
    return pd.DataFrame(codes, columns=CODES), speaker, conversation


def text_columns(speaker: np.ndarray, conversation: np.ndarray) -> dict[str, pd.DataFrame]:
    """The label columns as pandas' CSV reader reads them from a file: as
    objects (dtype=object) and as its default str columns (Arrow, in chunks)."""
    who = np.char.add("speaker ", speaker.astype(str))
    conv = np.char.add("conv ", conversation.astype(str))
    text = "who,conv\n" + "\n".join(np.char.add(np.char.add(who, ","), conv).tolist()) + "\n"
    return {
        "object (read_csv)": pd.read_csv(io.StringIO(text), dtype=object),
        "str (read_csv)": pd.read_csv(io.StringIO(text)),
    }


def reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
    except OSError:
        return False
    return True


def chain(table: pd.DataFrame, group_of: pd.Series, threads: int) -> tuple[dict[str, float], Any]:
    """The chain on `table`, with each stage's wall time."""
    times: dict[str, float] = {}
    cpu = time.process_time()
    clock = time.perf_counter()

    def lap(stage: str) -> None:
        nonlocal clock
        now = time.perf_counter()
        times[stage] = now - clock
        clock = now

    net = vexa.windowed_networks(CODES, "who", "conv", data=table, window=4, threads=threads)
    lap("networks")
    groups = group_of.reindex(net.units).to_numpy()
    lap("groups")
    proj = vexa.project(net, 2, groups=groups, empty="keep")
    lap("project")
    first = groups == proj.group_labels[0]
    stats = modeling.group_stats(proj.points[first], proj.points[~first])
    lap("stats")
    p = vexa.paths(net, proj, reset="segment", threads=threads)
    lap("paths")
    follow = vexa.following(p, threads=threads)
    lap("following")
    frame = p.to_frame()
    lap("to_frame")
    times["cpu"] = time.process_time() - cpu
    return times, (net, proj, stats, p, follow, frame)


def check_equal(got: Any, ref: Any, name_of: Callable[[Any], str], conv_of: Callable) -> None:
    """The text chain's results are the integer chain's, label for label."""
    net, proj, stats, p, follow, frame = got
    rnet, rproj, rstats, rp, rfollow, rframe = ref
    assert net.units == [name_of(u) for u in rnet.units]
    np.testing.assert_array_equal(net.unit_networks, rnet.unit_networks)
    np.testing.assert_array_equal(net.line_units, rnet.line_units)
    np.testing.assert_array_equal(net.line_segments, rnet.line_segments)
    np.testing.assert_array_equal(proj.points, rproj.points)
    assert proj.group_labels == rproj.group_labels
    np.testing.assert_array_equal(stats.t, rstats.t)
    np.testing.assert_array_equal(p.points, rp.points)
    expected = rfollow.assign(a=rfollow["a"].map(name_of), b=rfollow["b"].map(name_of))
    pd.testing.assert_frame_equal(follow, expected)
    assert list(frame["unit"].cat.categories) == [name_of(u) for u in rnet.units]
    np.testing.assert_array_equal(frame["unit"].cat.codes, rframe["unit"].cat.codes)
    np.testing.assert_array_equal(frame["axis 2"], rframe["axis 2"])


def wall(times: dict[str, float]) -> float:
    """The chain's wall time: the sum of its stages."""
    return sum(times[stage] for stage in STAGES)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=2)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    n = args.lines
    codes, speaker, conversation = corpus(n)
    texts = text_columns(speaker, conversation)
    texts["string[pyarrow]"] = texts["object (read_csv)"].astype("string[pyarrow]")
    tables = {"int32": codes.assign(who=speaker, conv=conversation)}
    tables.update((kind, pd.concat([codes, t], axis=1)) for kind, t in texts.items())
    del texts
    odd = np.arange(SPEAKERS) % 2 == 1
    group = np.where(odd, "odd", "even")
    group_of = {
        "int32": pd.Series(group, index=np.arange(SPEAKERS)),
        "text": pd.Series(group, index=[f"speaker {k}" for k in range(SPEAKERS)]),
    }

    def run(kind: str) -> tuple[dict[str, float], Any]:
        return chain(tables[kind], group_of["int32" if kind == "int32" else "text"], args.threads)

    _, ref = run("int32")
    for kind in tables:
        if kind != "int32":
            _, got = run(kind)
            check_equal(got, ref, lambda u: f"speaker {u}", lambda s: f"conv {s}")
            del got
    rows = len(ref[4])
    del ref
    best: dict[str, dict[str, float]] = {}
    peak: dict[str, int] = {}
    loads = []
    for _ in range(args.repeat):
        for kind in tables:
            loads.append(os.getloadavg()[0])
            before = status("VmRSS:") if reset_peak() else 0
            times, out = run(kind)
            added = status("VmHWM:") - before if before else 0
            del out
            if kind not in best or wall(times) < wall(best[kind]):
                best[kind] = times
            peak[kind] = max(peak.get(kind, 0), added)
    print(
        f"{n:,} lines x {len(CODES)} codes, {SPEAKERS:,} speakers, {CONVERSATIONS:,} "
        f"conversations, {rows:,} following rows, threads={args.threads}, best of "
        f"{args.repeat} (results equal); load average {min(loads):.2f}-{max(loads):.2f}\n"
    )
    print(f"{'stage (s)':12}" + "".join(f"{k:>20}" for k in tables))
    for stage in [*STAGES, "total", "cpu"]:
        cells = []
        for kind in tables:
            t = wall(best[kind]) if stage == "total" else best[kind][stage]
            ref_t = wall(best["int32"]) if stage == "total" else best["int32"][stage]
            cells.append(f"{t:9.3f}" + (f" ({t / ref_t:5.2f}x)" if kind != "int32" else " " * 9))
        print(f"{stage:12}" + "".join(f"{c:>20}" for c in cells))
    print(f"{'peak MiB':12}" + "".join(f"{peak[k] / 2**20:>11.0f}" + " " * 9 for k in tables))
    print("\ntarget: every text chain <= 1.3x the int32 chain and < 10 s")


if __name__ == "__main__":
    main()
