"""vexa.windowed_networks against the best NumPy formulation.

As part of compare.py it yields timing cases. Run directly, it times the
full-size case (1,000,000 lines x 10 codes, 20,000 segments, 5,000 units,
window 4), checks that both give the same networks, and reports the time
ratio and each side's peak memory above what the inputs already hold.
vexa runs on its default threads (the CPUs this process may use, at most
8), and on one thread for comparison; the NumPy formulation runs on one
(its operations are single-threaded):

    python benchmarks/bench_windowed.py [--lines N] [--repeats R]

With --ordered it times ordered networks instead (1,000,000 lines x 12 codes
by default) against a NumPy formulation of the ordered rule, and against the
undirected call on the same table:

    python benchmarks/bench_windowed.py --ordered [--lines N] [--codes C]
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np
import pandas as pd

import vexa

# (lines, codes, segments, units, window)
SIZES = {"small": (10_000, 10, 200, 50, 4), "large": (1_000_000, 10, 20_000, 5_000, 4)}


def make_table(rng, n, c, n_segments, n_units, p_code=0.2, p_nan=0.01):
    """Conversations of random length, each between 4 speakers, codes 0/1 with a
    few NaN. Segment and unit labels are arbitrary ints (not 0..count-1)."""
    codes = (rng.random((n, c)) < p_code).astype(float)
    codes[rng.random((n, c)) < p_nan] = np.nan
    segment = np.sort(rng.integers(0, n_segments, n))
    speakers = rng.integers(0, n_units, (n_segments, 4))
    unit = speakers[segment, rng.integers(0, 4, n)]
    label = rng.permutation(10 * max(n_segments, n_units))
    return codes, label[unit], label[segment]


def numpy_windowed_networks(codes, units, segments, window, ordered=False):
    """The rule with whole-array operations, the fastest of the formulations
    tried: group the lines by segment (stable sort) into a code-major table,
    OR each line's presence with that of the window-1 lines before it in its
    segment (a per-segment cumulative count for a whole-segment window), then
    per pair form its row of line flags and sum it per unit with a weighted
    bincount. (np.nonzero over all pair flags at once, then one bincount over
    (unit, pair) keys, took about four times as long.) Ordered: the flag of
    a → b is b on the line and a in the window."""
    present = (codes > 0) & (codes < np.inf)
    unit_ids, unit_labels = pd.factorize(units, sort=False)
    segment_ids, _ = pd.factorize(segments, sort=False)
    order = np.argsort(segment_ids, kind="stable")
    p = np.ascontiguousarray(present[order].T)
    s = segment_ids[order]
    c, n = p.shape
    idx = np.arange(n)
    first = np.maximum.accumulate(np.where(np.r_[True, s[1:] != s[:-1]], idx, 0))
    if window is None:
        cs = np.cumsum(p, axis=1, dtype=np.int32)
        before = np.where(first > 0, cs[:, first - 1], 0)
        u = (cs - before) > 0
    else:
        u = p.copy()
        pos = idx - first
        for d in range(1, window):
            u[:, d:] |= p[:, :-d] & (pos[d:] >= d)
    layout = vexa.Layout(tuple(map(str, range(c))), "ordered" if ordered else "undirected")
    line_units = unit_ids[order]
    sums = np.zeros((len(unit_labels), layout.size))
    flags = np.empty(n, dtype=bool)
    for j, (a, b) in enumerate(layout.pairs):
        if ordered:
            np.logical_and(p[b], u[a], out=flags)
        else:
            np.logical_or(p[a] & u[b], p[b] & u[a], out=flags)
        sums[:, j] = np.bincount(line_units, weights=flags, minlength=len(unit_labels))
    return unit_labels.tolist(), sums


def check(a, b):
    """Both sides: the same units in the same order, the same (integer) sums."""
    assert a.units == b[0], "unit order differs"
    np.testing.assert_array_equal(a.unit_networks, b[1])


def cases(quick):
    from compare import Case

    rng = np.random.default_rng(0)
    sizes = dict(SIZES, large=(200_000, 10, 4_000, 1_000, 4)) if quick else SIZES
    for size, (n, c, n_seg, n_units, window) in sizes.items():
        codes, units, segments = make_table(rng, n, c, n_seg, n_units)
        for w in (window, None):
            yield Case(
                f"windowed_networks(w={w})",
                size,
                lambda x=codes, u=units, s=segments, w=w: vexa.windowed_networks(x, u, s, window=w),
                lambda x=codes, u=units, s=segments, w=w: numpy_windowed_networks(x, u, s, w),
                "numpy",
                check=check,
            )


def _status_kib(field):
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def peak_extra_mib(fn):
    """Peak resident memory while fn runs, above the resident memory before it
    (the kernel's peak counter is reset first), in MiB; and fn's result."""
    Path("/proc/self/clear_refs").write_text("5")
    before = _status_kib("VmRSS")
    result = fn()
    return (_status_kib("VmHWM") - before) / 1024, result


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=SIZES["large"][0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--ordered", action="store_true", help="time ordered networks")
    parser.add_argument("--codes", type=int, default=12, help="codes, with --ordered")
    args = parser.parse_args(argv)
    if args.ordered:
        return main_ordered(args)
    _, c, n_seg, n_units, window = SIZES["large"]
    codes, units, segments = make_table(np.random.default_rng(0), args.lines, c, n_seg, n_units)

    def ours():
        return vexa.windowed_networks(codes, units, segments, window=window)

    def ours_one_thread():
        return vexa.windowed_networks(codes, units, segments, window=window, threads=1)

    def peer():
        return numpy_windowed_networks(codes, units, segments, window)

    # Memory first, on a fresh process's pages; then results; then time.
    mem_ours, a = peak_extra_mib(ours)
    mem_peer, b = peak_extra_mib(peer)
    check(a, b)
    check(ours_one_thread(), b)
    threads = a.threads
    del a, b
    # Best of the repeats, in wall time and in this process's CPU time (the
    # sum over its threads).
    runs = {f"vexa ({threads} threads)": ours, "vexa (1 thread)": ours_one_thread, "numpy": peer}
    best, cpu = {}, {}
    for name, fn in runs.items():
        walls, cpus = [], []
        for _ in range(args.repeats):
            w0, c0 = time.perf_counter(), time.process_time()
            fn()
            walls.append(time.perf_counter() - w0)
            cpus.append(time.process_time() - c0)
        best[name], cpu[name] = min(walls), min(cpus)
    out_mib = n_units * c * (c - 1) / 2 * 8 / 2**20
    per_line = "presence (1 byte per line and code) and 2 int64 ids per line"
    print(
        f"windowed_networks: {args.lines} lines x {c} codes, {n_seg} segments, "
        f"{n_units} units, window {window}; results equal"
    )
    print(f"  {'':<20} {'wall ms':>9} {'cpu ms':>9} {'numpy/vexa (wall)':>18}")
    for name in runs:
        print(
            f"  {name:<20} {best[name] * 1e3:9.1f} {cpu[name] * 1e3:9.1f} "
            f"{best['numpy'] / best[name]:17.1f}x"
        )
    print(
        f"  peak   vexa {mem_ours:8.1f} MiB  numpy {mem_peer:8.1f} MiB  "
        f"(unit networks {out_mib:.1f} MiB; Networks also keeps {per_line}: "
        f"{args.lines * (c + 16) / 2**20:.1f} MiB)"
    )
    return 0


def main_ordered(args):
    """Ordered networks: against the NumPy formulation of the ordered rule, and
    against the undirected call on the same table, all on the default threads
    and on one."""
    _, _, n_seg, n_units, window = SIZES["large"]
    c = args.codes
    codes, units, segments = make_table(np.random.default_rng(0), args.lines, c, n_seg, n_units)

    def run(ordered, threads=None):
        return lambda: vexa.windowed_networks(
            codes, units, segments, window=window, ordered=ordered, threads=threads
        )

    def peer():
        return numpy_windowed_networks(codes, units, segments, window, ordered=True)

    mem_ours, a = peak_extra_mib(run(True))
    mem_undirected, _ = peak_extra_mib(run(False))
    mem_peer, b = peak_extra_mib(peer)
    check(a, b)
    check(run(True, 1)(), b)
    threads = a.threads
    del a, b
    runs = {
        f"ordered ({threads} threads)": run(True),
        f"undirected ({threads})": run(False),
        "ordered (1 thread)": run(True, 1),
        "undirected (1 thread)": run(False, 1),
        "numpy ordered": peer,
    }
    best = {}
    for name, fn in runs.items():
        walls = []
        for _ in range(args.repeats):
            w0 = time.perf_counter()
            fn()
            walls.append(time.perf_counter() - w0)
        best[name] = min(walls)
    print(
        f"ordered windowed_networks: {args.lines} lines x {c} codes ({c * (c - 1)} "
        f"connections), {n_seg} segments, {n_units} units, window {window}; results equal"
    )
    print(f"  {'':<24} {'wall ms':>9} {'numpy/vexa':>11}")
    for name in runs:
        print(f"  {name:<24} {best[name] * 1e3:9.1f} {best['numpy ordered'] / best[name]:10.1f}x")
    for label, t in ((f"{threads} threads", f"({threads} threads)"), ("1 thread", "(1 thread)")):
        o = best[f"ordered {t}"]
        u = best[f"undirected ({threads})" if t != "(1 thread)" else "undirected (1 thread)"]
        print(f"  ordered / undirected time, {label}: {o / u:.2f}")
    print(
        f"  peak   ordered {mem_ours:8.1f} MiB  undirected {mem_undirected:8.1f} MiB  "
        f"numpy {mem_peer:8.1f} MiB"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
