"""vexa.windowed_networks with text labels against the same call with integer
labels, in one process.

A table of --lines lines x 10 codes (int8), 50,000 speakers ("speaker 12345")
and 200,000 conversations ("conv 678"), conversations in runs of lines as in
a transcript, speakers drawn per line from the conversation's four. The text
labels are held as analysts hold them: object arrays sharing one str per
label (as Arrow and Parquet readers give them), object arrays with one str
per line (as a CSV reader or a str() per row gives them), pandas' Arrow
string columns, NumPy str arrays, and object arrays beyond ASCII. Each call
is checked equal to the integer one first (the same networks, ids and
labels), then timed (best of --repeat) with the peak resident memory the call
adds (Linux: /proc/self/clear_refs, then VmHWM). Beside each, the pandas
route: pd.factorize of both columns (one run) plus the integer call. The
target is a ratio of at most 1.3 for every kind.

    python benchmarks/bench_labels.py [--lines N] [--repeat R] [--threads T]
"""

from __future__ import annotations

import argparse
import time

import numpy as np
import pandas as pd

import vexa

SPEAKERS, CONVERSATIONS = 50_000, 200_000


def table(n: int) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    rng = np.random.default_rng(0)
    codes = (rng.random((n, 10)) < 0.2).astype(np.int8)
    conversation = np.sort(rng.integers(0, CONVERSATIONS, n)).astype(np.int32)
    seats = rng.integers(0, SPEAKERS, (CONVERSATIONS, 4))
    speaker = seats[conversation, rng.integers(0, 4, n)].astype(np.int32)
    return codes, speaker, conversation


def status(key: str) -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
    return 0


def peak_added(f) -> int:
    """Bytes the call adds to the peak resident size (0 where unknown)."""
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
    except OSError:
        return 0
    before = status("VmRSS:")
    f()
    return status("VmHWM:") - before


def best(f, repeat: int) -> float:
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--lines", type=int, default=10_000_000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()
    n = args.lines
    codes, speaker, conversation = table(n)
    who_names = np.array([f"speaker {k}" for k in range(SPEAKERS)])
    conv_names = np.array([f"conv {k}" for k in range(CONVERSATIONS)])
    who_u, conv_u = who_names[speaker], conv_names[conversation]
    shared = who_names.astype(object)[speaker], conv_names.astype(object)[conversation]
    kinds = {
        "object, one str per label": lambda: shared,
        "object, one str per line": lambda: (who_u.astype(object), conv_u.astype(object)),
        "pandas str (Arrow)": lambda: (
            pd.Series(who_u, dtype="str"),
            pd.Series(conv_u, dtype="str"),
        ),
        "NumPy str (<U)": lambda: (who_u, conv_u),
        "object beyond ASCII": lambda: (
            np.char.add("späker ", who_u).astype(object),
            np.char.add("conv ", conv_u).astype(object),
        ),
    }

    def call(units, segments):
        return vexa.windowed_networks(codes, units, segments, window=4, threads=args.threads)

    ref = call(speaker, conversation)
    t_int = best(lambda: call(speaker, conversation), args.repeat)
    peak_int = peak_added(lambda: call(speaker, conversation))
    print(
        f"{n:,} lines x 10 codes, {SPEAKERS:,} speakers, {CONVERSATIONS:,} conversations, "
        f"threads={args.threads}, best of {args.repeat}\n"
    )
    print(f"{'labels':28} {'seconds':>8} {'ratio':>6} {'peak MiB':>9} {'pandas route s':>15}")
    print(f"{'int32':28} {t_int:8.3f} {1.0:6.2f} {peak_int / 2**20:9.0f}")
    for name, make in kinds.items():
        units, segments = make()
        net = call(units, segments)
        prefix = "späker " if "ASCII" in name else ""
        expected = [prefix + str(who_names[u]) for u in ref.units]
        assert net.units == expected, name
        np.testing.assert_array_equal(net.unit_networks, ref.unit_networks)
        np.testing.assert_array_equal(net.line_units, ref.line_units)
        np.testing.assert_array_equal(net.line_segments, ref.line_segments)
        t = best(lambda u=units, s=segments: call(u, s), args.repeat)
        peak = peak_added(lambda u=units, s=segments: call(u, s))
        t_pandas = best(lambda u=units, s=segments: (pd.factorize(u), pd.factorize(s)), 1)
        print(f"{name:28} {t:8.3f} {t / t_int:6.2f} {peak / 2**20:9.0f} {t_pandas + t_int:15.3f}")
    print("\ntarget: ratio <= 1.3 for every kind of text labels")


if __name__ == "__main__":
    main()
