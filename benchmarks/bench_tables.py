"""vexa.windowed_networks and nesting_candidates on tables as analysts hold
them (DataFrames, Categorical, string and several label columns), each beside
the same call on plain arrays and integer labels.

One run of each, results checked equal, times and ratios printed, and the
peak memory (tracemalloc) of the call on string labels beside the one on
integer labels. With --dask, the same table at --dask-lines lines on a
LocalCluster of 2 worker processes, beside one process: time, and each
worker's peak resident memory.

    python benchmarks/bench_tables.py [--lines N] [--dask] [--dask-lines N]
"""

import argparse
import resource
import sys
import time
import tracemalloc

import numpy as np
import pandas as pd

import vexa
from vexa.nesting import nesting_candidates

CODES = [f"c{j}" for j in range(12)]


def make_frame(seed, n, n_units, n_conversations, first_row=0):
    """n lines of 12 int8 codes, a speaker (int) and a conversation (int)."""
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame((rng.random((n, 12)) < 0.2).astype(np.int8), columns=CODES)
    frame["speaker"] = rng.integers(0, n_units, n)
    frame["conversation"] = rng.integers(0, n_conversations, n)
    frame.index = pd.RangeIndex(first_row, first_row + n)
    return frame


def timed(f):
    t = time.perf_counter()
    out = f()
    return out, time.perf_counter() - t


def peak_bytes(f):
    tracemalloc.start()
    try:
        f()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def same(a, b):
    assert a.units == b.units or len(a.units) == len(b.units)
    np.testing.assert_array_equal(a.unit_networks, b.unit_networks)
    np.testing.assert_array_equal(a.line_units, b.line_units)


def run_tables(n):
    frame = make_frame(0, n, 50_000, 200_000)
    codes = frame[CODES].to_numpy()  # int8 ndarray, C-ordered
    speaker, conversation = frame["speaker"].to_numpy(), frame["conversation"].to_numpy()
    words = pd.Series(speaker).map("s{}".format).astype(object).to_numpy()
    categories = pd.Categorical(words)
    room = (speaker % 3).astype(str).astype(object)
    mixed = frame[CODES].astype({"c1": bool, "c2": np.float32, "c3": np.float64, "c4": "Int64"})

    print(f"{n:,} lines x 12 codes, 50,000 units, 200,000 conversations; one run each\n")
    rows = []

    def case(name, target, baseline, f, check):
        out, t = timed(f)
        check(out)
        rows.append((name, t, t / baseline, target))
        return out, t

    ref, t_array = timed(lambda: vexa.windowed_networks(codes, speaker, conversation))
    rows.append(("ndarray int8 codes, int labels", t_array, 1.0, None))
    case(
        "DataFrame int8 codes",
        1.2,
        t_array,
        lambda: vexa.windowed_networks(frame[CODES], speaker, conversation),
        lambda net: same(net, ref),
    )
    case(
        "DataFrame mixed dtypes",
        1.5,
        t_array,
        lambda: vexa.windowed_networks(mixed, speaker, conversation),
        lambda net: same(net, ref),
    )
    case(
        "Categorical labels",
        1.2,
        t_array,
        lambda: vexa.windowed_networks(codes, categories, conversation),
        lambda net: same(net, ref),
    )
    _, t_factorize = timed(lambda: pd.factorize(words))
    case(
        "string labels (vs int + factorize)",
        1.2,
        t_array + t_factorize,
        lambda: vexa.windowed_networks(codes, words, conversation),
        lambda net: same(net, ref),
    )
    one, t_one = timed(lambda: vexa.windowed_networks(codes, words, conversation))
    _, t_factorize_room = timed(lambda: pd.factorize(room))
    # pandas' default str columns (Arrow-backed where pyarrow is installed).
    two_columns = pd.DataFrame({"speaker": words, "room": room})
    case(
        "two label columns (vs one + factorize)",
        1.2,
        t_one + t_factorize_room,
        lambda: vexa.windowed_networks(codes, two_columns, conversation),
        lambda net: np.testing.assert_array_equal(net.unit_networks, one.unit_networks),
    )
    case(
        "two label columns of object dtype",
        1.2,
        t_one + t_factorize_room,
        lambda: vexa.windowed_networks(codes, two_columns.astype(object), conversation),
        lambda net: np.testing.assert_array_equal(net.unit_networks, one.unit_networks),
    )
    float_codes = codes.astype(np.float64)
    nested_ref, t_nest = timed(lambda: nesting_candidates(codes))
    rows.append(("nesting_candidates ndarray int8", t_nest, 1.0, None))
    case(
        "nesting_candidates DataFrame int8",
        1.2,
        t_nest,
        lambda: nesting_candidates(frame[CODES]),
        lambda r: np.testing.assert_array_equal(r.pairs, nested_ref.pairs),
    )
    float_frame = pd.DataFrame(float_codes, columns=CODES)
    _, t_nest_float = timed(lambda: nesting_candidates(float_codes))
    rows.append(("nesting_candidates ndarray float64", t_nest_float, 1.0, None))
    case(
        "nesting_candidates DataFrame float64",
        1.2,
        t_nest_float,
        lambda: nesting_candidates(float_frame),
        lambda r: np.testing.assert_array_equal(r.pairs, nested_ref.pairs),
    )

    print(f"{'case':44} {'seconds':>8} {'ratio':>6} {'target':>7}")
    for name, t, ratio, target in rows:
        goal = "" if target is None else f"<= {target}"
        print(f"{name:44} {t:8.3f} {ratio:6.2f} {goal:>7}")

    int_peak = peak_bytes(lambda: vexa.windowed_networks(codes, speaker, conversation))
    str_peak = peak_bytes(lambda: vexa.windowed_networks(codes, words, conversation))
    extra = (str_peak - int_peak) / n
    print(
        f"\npeak memory (tracemalloc): int labels {int_peak / 2**20:.1f} MiB, string labels "
        f"{str_peak / 2**20:.1f} MiB: {extra:+.1f} bytes per line (target <= +16)"
    )


def run_dask(n, n_parts=20):
    import dask.dataframe as dd
    from distributed import Client, LocalCluster

    size = n // n_parts
    starts = list(range(0, n, size))

    def part(i):
        return make_frame(i + 1, min(size, n - starts[i]), 50_000, 400_000, starts[i])

    print(f"\nDask: {n:,} lines in {len(starts)} partitions made on the workers")
    with (
        LocalCluster(
            n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None
        ) as cluster,
        Client(cluster) as client,
    ):
        ddf = dd.from_map(part, range(len(starts)))
        net, t_dask = timed(
            lambda: vexa.windowed_networks(CODES, "speaker", "conversation", data=ddf)
        )

        def peak():
            # VmHWM: this process's own peak (ru_maxrss would carry over the
            # parent's peak through exec).
            with open("/proc/self/status") as status:
                line = next(x for x in status if x.startswith("VmHWM:"))
            return int(line.split()[1]) * 1024

        peaks = client.run(peak)
        whole = ddf.compute()
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    ref, t_one = timed(lambda: vexa.windowed_networks(CODES, "speaker", "conversation", data=whole))
    after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    assert net.units == ref.units
    np.testing.assert_array_equal(net.unit_networks, ref.unit_networks)
    print(f"LocalCluster, 2 worker processes: {t_dask:.2f} s (equal to pandas: yes)")
    for address, p in sorted(peaks.items()):
        print(f"  worker {address}: peak resident {p / 2**20:.0f} MiB")
    print(
        f"one process, pandas table in memory: {t_one:.2f} s; this process's peak resident "
        f"{after / 2**20:.0f} MiB ({before / 2**20:.0f} MiB before the call)"
    )


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=5_000_000)
    parser.add_argument("--dask", action="store_true")
    parser.add_argument("--dask-lines", type=int, default=10_000_000)
    args = parser.parse_args(argv)
    run_tables(args.lines)
    if args.dask:
        run_dask(args.dask_lines)
    return 0


if __name__ == "__main__":
    sys.exit(main())
