"""windowed_networks against a slow, literal implementation of its rule."""

import doctest
import math
import os
import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from _vexa import adjacency, normalization
from hypothesis import given, settings
from hypothesis import strategies as st

import vexa
import vexa.layout
import vexa.networks
import vexa.projection
from vexa import _windowed


def literal(codes, n_codes, units, segments, window):
    """The rule word for word. The window of line i: the last `window` lines,
    up to and including i, of the lines whose segment label equals i's. Line i
    connects (a, b), a != b, when one is present on i and the other on a line
    of the window. Units in order of first appearance (equal labels merge)."""
    present = [[math.isfinite(v) and v > 0 for v in row] for row in codes]
    seg = [0] * len(codes) if segments is None else list(segments)
    pairs = [(r, s) for s in range(n_codes) for r in range(s)]
    lines = np.zeros((len(codes), len(pairs)))
    for i in range(len(codes)):
        same = [j for j in range(i + 1) if seg[j] == seg[i]]
        win = same if window is None else same[-window:]
        for k, (a, b) in enumerate(pairs):
            a_near = any(present[j][a] for j in win)
            b_near = any(present[j][b] for j in win)
            lines[i, k] = (present[i][a] and b_near) or (present[i][b] and a_near)
    order = {}
    for u in units:
        order.setdefault(u, len(order))
    sums = np.zeros((len(order), len(pairs)))
    for u, v in zip(units, lines):
        sums[order[u]] += v
    return list(order), lines, sums


def check_against_literal(codes, units, segments, window):
    n, c = codes.shape
    net = vexa.windowed_networks(codes, units, segments, window=window)
    labels, lines, sums = literal(codes.tolist(), c, units, segments, window)
    assert net.units == labels
    np.testing.assert_array_equal(net.line_networks(), lines)
    np.testing.assert_array_equal(net.unit_networks, sums)
    assert net.unit_networks.shape == (len(labels), c * (c - 1) // 2)
    assert net.connection_names == adjacency.connection_names([str(j) for j in range(c)])


# Mixed label types; 1 and True compare equal and are one label.
LABELS = [0, 1, "a", "b", (1, "x"), 2.5, True, frozenset({3})]
VALUES = [0.0, 1.0, 3.0, 0.25, -1.0, np.nan, np.inf, -np.inf, 5e-324]


@st.composite
def tables(draw, max_lines=40, max_codes=5):
    n = draw(st.integers(0, max_lines))
    c = draw(st.integers(0, max_codes))
    flat = draw(st.lists(st.sampled_from(VALUES), min_size=n * c, max_size=n * c))
    codes = np.array(flat, dtype=float).reshape(n, c)
    labels = st.lists(st.sampled_from(LABELS), min_size=n, max_size=n)
    units = draw(labels)
    segments = draw(st.none() | st.lists(st.sampled_from(LABELS[:4]), min_size=n, max_size=n))
    # 1 and 3: short windows; 9 and 12: longer than the windows ORed line by
    # line (the counted path); 1000: longer than any segment; None: whole.
    window = draw(st.sampled_from([1, 2, 3, 9, 12, 1000, None]))
    return codes, units, segments, window


@given(tables())
def test_matches_literal_rule(table):
    check_against_literal(*table)


@settings(max_examples=15)
@given(tables(max_lines=25, max_codes=1).filter(lambda t: t[0].shape[1] <= 1))
def test_fewer_than_two_codes_give_no_connections(table):
    check_against_literal(*table)


@pytest.mark.parametrize("n_codes", [63, 64, 65, 130])
@pytest.mark.parametrize("window", [2, 10, None])
def test_many_codes_match_literal_rule(n_codes, window):
    # Code sets wider than one 64-bit word.
    rng = np.random.default_rng(n_codes)
    codes = (rng.random((30, n_codes)) < 0.08).astype(float)
    segments = rng.integers(0, 3, 30).tolist()
    units = rng.integers(0, 4, 30).tolist()
    check_against_literal(codes, units, segments, window)


def test_worked_example_interleaved_segments():
    # Segments are grouped by label, not split into runs: line 2 (segment
    # "A") sees line 0, not line 1 (segment "B"), in its window of 2.
    # Line 3's NaN code is absent; its 5.0 code (C) meets B from line 1.
    codes = [[1, 0, 0], [0, 1, 0], [0, 0, 1], [np.nan, 0, 0], [0, 0, 5.0]]
    net = vexa.windowed_networks(
        codes,
        ["u", "v", "u", "v", "v"],
        ["A", "B", "A", "B", "B"],
        window=2,
        code_names=["A", "B", "C"],
    )
    assert net.connection_names == ["A & B", "A & C", "B & C"]
    np.testing.assert_array_equal(
        net.line_networks(), [[0, 0, 0], [0, 0, 0], [0, 1, 0], [0, 0, 0], [0, 0, 0]]
    )
    # Window 3: line 4's window is lines 1, 3, 4 of segment B.
    net3 = vexa.windowed_networks(
        codes, ["u", "v", "u", "v", "v"], ["A", "B", "A", "B", "B"], window=3
    )
    np.testing.assert_array_equal(net3.line_networks()[4], [0, 0, 1])
    np.testing.assert_array_equal(net3.unit_networks, [[0, 1, 0], [0, 0, 1]])


def numpy_rule(present, unit_ids, segment_ids, window):
    """The rule in whole-array NumPy, for tables too large for `literal`: each
    line's window union is the OR of its own presence and that of the
    window-1 lines before it in its segment (a segment-wise cumulative count
    for a whole-segment window)."""
    order = np.argsort(segment_ids, kind="stable")
    p, s = present[order], segment_ids[order]
    n = len(s)
    start = np.r_[True, s[1:] != s[:-1]]
    first = np.maximum.accumulate(np.where(start, np.arange(n), 0))
    if window is None:
        counts = np.cumsum(p, axis=0)
        before = np.where((first > 0)[:, None], counts[np.maximum(first - 1, 0)], 0)
        near = counts - before > 0
    else:
        near = p.copy()
        pos = np.arange(n) - first
        for d in range(1, window):
            near[d:] |= p[:-d] & (pos[d:] >= d)[:, None]
    r, c = np.triu_indices(p.shape[1], 1)
    pairs = sorted(zip(c, r))  # connection order: by upper code, then lower
    lines = np.zeros((n, len(pairs)))
    for j, (b, a) in enumerate(pairs):
        lines[order, j] = (p[:, a] & near[:, b]) | (p[:, b] & near[:, a])
    sums = np.zeros((unit_ids.max() + 1, len(pairs)))
    np.add.at(sums, unit_ids, lines)
    return lines, sums


@pytest.mark.parametrize("n_codes", [10, 14, 20])  # one-word pair sets, two-word, code by code
@pytest.mark.parametrize("window", [4, 12, None])
def test_threaded_large_tables_match_numpy_rule(n_codes, window):
    # 50,000 lines: enough to split the work over three threads (by runs of
    # lines for the presence, by groups of segments for the windows).
    # Segments interleave, so every group's lines are scattered.
    rng = np.random.default_rng(n_codes)
    n = 50_000
    codes = np.where(rng.random((n, n_codes)) < 0.2, 1.0, 0.0)
    codes[rng.random((n, n_codes)) < 0.01] = np.nan
    segments = rng.integers(0, 300, n) * 7 - 1000  # int labels, not 0..count-1
    units = rng.integers(0, 50, n).astype(np.uint16)
    unit_ids, _ = pd.factorize(units, sort=False)
    segment_ids, _ = pd.factorize(segments, sort=False)
    lines, sums = numpy_rule((codes > 0) & np.isfinite(codes), unit_ids, segment_ids, window)
    for threads in (1, 2, 3):
        net = vexa.windowed_networks(codes, units, segments, window=window, threads=threads)
        np.testing.assert_array_equal(net.unit_networks, sums)
        if n_codes == 10:
            np.testing.assert_array_equal(net.line_networks(), lines)


@pytest.mark.parametrize(
    "threads,exc,text",
    [
        (0, ValueError, "threads must be an int >= 1 or None; got 0"),
        (2.0, TypeError, "threads must be an int >= 1 or None; got float"),
        (True, TypeError, "threads must be an int >= 1 or None; got bool"),
    ],
)
def test_invalid_threads(threads, exc, text):
    with pytest.raises(exc, match=text):
        vexa.windowed_networks(CODES2, ["u", "v"], threads=threads)


@pytest.mark.parametrize("shape", [(0, 3), (0, 0), (4, 0)])
def test_empty_tables(shape):
    n, c = shape
    net = vexa.windowed_networks(np.zeros(shape), ["u"] * n)
    k = c * (c - 1) // 2
    assert net.unit_networks.shape == (min(n, 1), k)
    assert net.line_networks().shape == (n, k)
    assert net.to_frame().shape == (min(n, 1), k)


def reference_result(codes):
    return vexa.windowed_networks(np.array(codes, dtype=float), list("uuvu"), [0, 0, 1, 0])


CODES = [[1, 0, 2], [0, 3, 0], [1, 1, 0], [0, 0, 1]]


@pytest.mark.parametrize(
    "codes",
    [
        CODES,  # nested lists
        np.array(CODES, dtype=np.int16),
        np.array(CODES, dtype=bool),
        np.asfortranarray(np.array(CODES, dtype=float)),
        np.array(CODES, dtype=">f8"),  # big-endian
        np.repeat(np.array(CODES, dtype=np.float32), 2, axis=1)[:, ::2],  # strided view
        pd.DataFrame(CODES, columns=["0", "1", "2"]),
        pd.DataFrame(CODES).astype("Int64"),
    ],
)
def test_array_likes_give_the_same_networks(codes):
    net = vexa.windowed_networks(codes, list("uuvu"), [0, 0, 1, 0])
    ref = reference_result(CODES)
    assert net.units == ref.units and net.code_names == ref.code_names
    np.testing.assert_array_equal(net.unit_networks, ref.unit_networks)


def test_read_only_and_broadcast_inputs():
    codes = np.array(CODES, dtype=float)
    codes.flags.writeable = False
    units = np.array(list("uuvu"))
    units.flags.writeable = False
    ref = reference_result(CODES).unit_networks
    np.testing.assert_array_equal(
        vexa.windowed_networks(codes, units, [0, 0, 1, 0]).unit_networks, ref
    )
    row = np.broadcast_to(np.array([1.0, 1.0]), (3, 2))
    net = vexa.windowed_networks(row, np.broadcast_to(np.array("u"), (3,)), window=1)
    np.testing.assert_array_equal(net.unit_networks, [[3.0]])


def test_dataframe_names_and_label_containers():
    df = pd.DataFrame({"ask": [1, 0, 1], "tell": [0, 1, 1], 7: [0, 0, 0]})
    units = pd.Series(["x", "y", "x"], dtype="category")
    net = vexa.windowed_networks(df, units, pd.Series([1, 1, 1]), window=None)
    assert net.code_names == ["ask", "tell", "7"]
    assert net.units == ["x", "y"]
    frame = net.to_frame()
    assert frame.index.tolist() == ["x", "y"] and frame.index.name == "unit"
    assert frame.columns.tolist() == ["ask & tell", "ask & 7", "tell & 7"]
    np.testing.assert_array_equal(frame.to_numpy(), net.unit_networks)
    # Explicit names win over the columns.
    assert vexa.windowed_networks(df, units, code_names=list("ABC")).code_names == ["A", "B", "C"]


def test_tuple_labels_stay_whole_in_the_frame():
    net = vexa.windowed_networks([[1, 1], [1, 1]], [(1, 2), (3, 4)])
    assert net.units == [(1, 2), (3, 4)]
    assert net.to_frame().index.tolist() == [(1, 2), (3, 4)]


def test_normalized_pickle_and_repr():
    net = vexa.windowed_networks(np.eye(4)[[0, 1, 2, 3, 0, 2]], list("ababab"), window=3)
    np.testing.assert_array_equal(
        net.normalized(), normalization.normalize_networks(net.unit_networks)
    )
    back = pickle.loads(pickle.dumps(net))
    assert back.units == net.units and back.window == 3
    np.testing.assert_array_equal(back.unit_networks, net.unit_networks)
    np.testing.assert_array_equal(back.line_networks(), net.line_networks())
    assert repr(net) == "Networks(units=2, lines=6, codes=4, connections=6, window=3)"


CODES2 = [[1, 0], [0, 1]]


@pytest.mark.parametrize(
    "args,kwargs,exc,text",
    [
        (
            ([1, 0, 1], ["u"] * 3),
            {},
            ValueError,
            "codes must be a 2-D array (rows x columns); got 1-D with shape (3,)",
        ),
        ((np.zeros((2, 2, 2)), ["u"] * 2), {}, ValueError, "codes must be a 2-D array"),
        (([[1, 0], [1]], ["u"] * 2), {}, ValueError, "codes must be a rectangular"),
        (
            (np.ones((2, 2), complex), ["u"] * 2),
            {},
            TypeError,
            "codes must be an array-like of real numbers; got an array of dtype complex128",
        ),
        (
            ([["a", "b"], ["c", "d"]], ["u"] * 2),
            {},
            TypeError,
            "codes must be an array-like of real numbers",
        ),
        (
            (pd.DataFrame({"x": ["a", "b"]}), ["u"] * 2),
            {},
            TypeError,
            "got DataFrame column 'x' of dtype",
        ),
        ((CODES2, ["u"]), {}, ValueError, "units must have one label per line of codes (2); got 1"),
        (
            (CODES2, "uu"),
            {},
            TypeError,
            "units must be a sequence of labels, one per line; got str",
        ),
        ((CODES2, 5), {}, TypeError, "units must be a sequence of labels, one per line; got int"),
        ((CODES2, np.array([["u"], ["v"]])), {}, ValueError, "units must be 1-D"),
        (
            (CODES2, pd.DataFrame({"u": [1, 2, 3]})),
            {},
            ValueError,
            "units must have one label per line of codes (2); got 3",
        ),
        (
            (CODES2, ["u", None]),
            {},
            ValueError,
            "units must not hold None or NaN; got 1 at rows [1]",
        ),
        ((CODES2, [[1], [2]]), {}, TypeError, "units must hold hashable labels"),
        (
            (CODES2, ["u", "v"], [1, 2, 3]),
            {},
            ValueError,
            "segments must have one label per line of codes (2); got 3",
        ),
        (
            (CODES2, ["u", "v"], [np.nan, np.nan]),
            {},
            ValueError,
            "segments must not hold None or NaN; got 2 at rows [0, 1]",
        ),
        (
            (CODES2, ["u", "v"]),
            {"window": 0},
            ValueError,
            "window must be an int >= 1 or None; got 0",
        ),
        (
            (CODES2, ["u", "v"]),
            {"window": 1.5},
            TypeError,
            "window must be an int >= 1 or None; got float",
        ),
        (
            (CODES2, ["u", "v"]),
            {"window": True},
            TypeError,
            "window must be an int >= 1 or None; got bool",
        ),
        (
            (CODES2, ["u", "v"]),
            {"code_names": ["a"]},
            ValueError,
            "code_names must have one name per code column (2); got 1",
        ),
        (
            (CODES2, ["u", "v"]),
            {"code_names": 3},
            TypeError,
            "code_names must be a sequence of 2 names",
        ),
    ],
)
def test_invalid_input(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        vexa.windowed_networks(*args, **kwargs)
    assert text in str(info.value)


def test_missing_label_positions_are_listed_and_cut():
    units = ["u"] * 30
    for i in range(3, 30, 2):
        units[i] = None
    with pytest.raises(
        ValueError, match=r"got 14 at rows \[3, 5, 7, 9, 11, 13, 15, 17, 19, 21, \.\.\.\]"
    ):
        vexa.windowed_networks(np.ones((30, 2)), units)


P = np.ones((2, 3), dtype=bool)
IDS = np.zeros(2, dtype=np.int64)
# Large enough for three threads; one bad id, on the last line.
BIG = np.ones((50_000, 3), dtype=bool)
BIG_IDS = np.arange(50_000) % 7
BAD_LAST = np.where(np.arange(50_000) < 49_999, BIG_IDS, 7)


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (
            lambda: _windowed.unit_networks(P, IDS[:1], 1, IDS, 1, 1, 1),
            ValueError,
            "windowed_unit_networks: units must hold one id per line",
        ),
        (
            lambda: _windowed.unit_networks(P, IDS, 1, IDS + 1, 1, 1, 1),
            IndexError,
            "windowed_unit_networks: segments id out of range",
        ),
        (
            lambda: _windowed.unit_networks(P, IDS - 1, 1, IDS, 1, 1, 1),
            IndexError,
            "windowed_unit_networks: units id out of range",
        ),
        (
            lambda: _windowed.unit_networks(P, IDS, 1, IDS, 3, 1, 1),
            ValueError,
            "windowed_unit_networks: more segments than lines",
        ),
        (
            lambda: _windowed.line_networks(P, IDS, 1, -1, 1),
            ValueError,
            "windowed_line_networks: window must be >= 0",
        ),
        (
            lambda: _windowed.line_networks(P, IDS, -1, 1, 1),
            ValueError,
            "windowed_line_networks: segments count is < 0",
        ),
        # Ids are checked on every path: fewer than two codes (nothing to walk),
        # long windows (counted first), and split over threads.
        (
            lambda: _windowed.unit_networks(P[:, :1], IDS, 1, IDS + 1, 1, 1, 1),
            IndexError,
            "windowed_unit_networks: segments id out of range",
        ),
        (
            lambda: _windowed.unit_networks(P[:, :1], IDS + 1, 1, IDS, 1, 1, 1),
            IndexError,
            "windowed_unit_networks: units id out of range",
        ),
        (
            lambda: _windowed.line_networks(P, IDS - 1, 1, 20, 1),
            IndexError,
            "windowed_line_networks: segments id out of range",
        ),
        (
            lambda: _windowed.unit_networks(BIG, BIG_IDS, 7, BAD_LAST, 7, 4, 3),
            IndexError,
            "windowed_unit_networks: segments id out of range",
        ),
        (
            lambda: _windowed.unit_networks(BIG, BAD_LAST, 7, BIG_IDS, 7, 0, 3),
            IndexError,
            "windowed_unit_networks: units id out of range",
        ),
        (
            lambda: _windowed.line_networks(BIG, BAD_LAST, 7, 2, 3),
            IndexError,
            "windowed_line_networks: segments id out of range",
        ),
    ],
)
def test_kernel_contract_errors(call, exc, text):
    with pytest.raises(exc, match=text):
        call()


def test_presence_rule():
    values = [1.0, 0.0, -0.0, -1.0, np.nan, -np.nan, np.inf, -np.inf, 5e-324, np.finfo(float).max]
    x = np.resize(values, (3, 13))  # every value in every lane of the byte tricks
    net = vexa.windowed_networks(x, ["u"] * 3)
    np.testing.assert_array_equal(net.presence, (x > 0) & np.isfinite(x))
    assert net.presence.dtype == bool and not net.presence.flags.writeable


@pytest.mark.parametrize("module", [vexa.networks, vexa.projection, vexa.layout])
def test_docstring_examples(module):
    result = doctest.testmod(module, extraglobs={"windowed_networks": vexa.windowed_networks})
    assert result.attempted > 0 and result.failed == 0


@given(
    st.sampled_from([np.int8, np.int32, np.int64, np.uint16, np.uint64]),
    st.lists(st.integers(0, 2**64 - 1), min_size=0, max_size=300),
)
def test_integer_label_arrays_factorize_like_pandas(dtype, raw):
    # Integer arrays are factorized by the extension (by direct table over a
    # narrow range of values, int8 and uint16 here, else by hashing);
    # pandas.factorize is the referee (ids and distinct labels in order of
    # first appearance).
    info = np.iinfo(dtype)
    labels = np.array([info.min + r % (int(info.max) - info.min + 1) for r in raw], dtype=dtype)
    labels = labels[np.random.default_rng(len(raw)).integers(0, max(len(raw), 1), len(raw))]
    codes = np.ones((len(labels), 2))
    net = vexa.windowed_networks(codes, labels, labels)
    ids, distinct = pd.factorize(labels, sort=False)
    assert net.units == distinct.tolist()
    np.testing.assert_array_equal(net.line_units, ids)
    np.testing.assert_array_equal(net.line_segments, ids)


@pytest.mark.parametrize("n_codes", [0, 1])
def test_split_tables_with_fewer_than_two_codes(n_codes):
    # 2^15 lines split over two threads: every unit gets an empty network.
    n = 32768
    units = np.arange(n) % 3
    for threads in (1, 2):
        net = vexa.windowed_networks(
            np.ones((n, n_codes)), units, np.arange(n) % 2, threads=threads
        )
        assert net.unit_networks.shape == (3, 0)


# The peak resident size of one call in a fresh interpreter, after the inputs
# exist (writing 5 to clear_refs resets the peak), in bytes.
PEAK_CHILD = r"""
import sys
import numpy as np
import vexa

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

n_codes, threads = int(sys.argv[1]), int(sys.argv[2])
rng = np.random.default_rng(0)
n = 131072
codes = (rng.random((n, n_codes)) < 0.2).astype(float)
units = rng.integers(0, 20000, n)  # every unit has lines in every thread's segments
segments = rng.integers(0, 4000, n)
vexa.windowed_networks(codes[:40000], units[:40000], segments[:40000], threads=threads)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS:")
nets = vexa.windowed_networks(codes, units, segments, threads=threads)
print(status("VmHWM:") - before, nets.unit_networks.nbytes)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.skipif("san.so" in os.environ.get("LD_PRELOAD", ""), reason="sanitizer's allocator")
@pytest.mark.parametrize("n_codes", [12, 20])  # unit sums by pair tables, code by code
def test_extra_memory_stays_about_one_result_on_many_threads(n_codes):
    # Eight threads on 131,072 lines: a result-sized matrix per thread would
    # take eight results.
    out = subprocess.run(
        [sys.executable, "-c", PEAK_CHILD, str(n_codes), "8"],
        capture_output=True,
        text=True,
        check=True,
    )
    growth, result = map(int, out.stdout.split())
    # The result, the presence (1 byte per code and line), the ids, slack.
    assert growth < 1.5 * result + 131072 * (n_codes + 32) + (8 << 20)


# Labels x_i = i / C modulo 2^64 for the multiplier C of Fibonacci hashing:
# x_i * C = i, so a multiplicative hash on the product's top bits sends them
# all to slot 0 and every insertion probes past all earlier ones.
FIBONACCI = 0x9E3779B97F4A7C15
ADVERSARIAL = np.array(
    [(i * pow(FIBONACCI, -1, 2**64)) % 2**64 for i in range(1, 20001)], dtype=np.uint64
).view(np.int64)


@pytest.mark.parametrize("seed", [0, 1, 0x9E3779B97F4A7C15, 2**64 - 1])
def test_factorization_probes_stay_linear_on_adversarial_labels(seed):
    labels = np.concatenate([ADVERSARIAL, ADVERSARIAL[::-1]])
    ids, distinct, probes = _windowed._factorize_probes(labels, seed)
    expected_ids, expected_distinct = pd.factorize(labels, sort=False)
    np.testing.assert_array_equal(ids, expected_ids)
    np.testing.assert_array_equal(distinct, expected_distinct)
    # A table at most a quarter full: about 1.2 slots read per look-up with
    # a hash that spreads the labels; one slot per earlier label without.
    assert probes < 2 * len(labels)


def _misaligned(a):
    """A copy of `a` whose storage starts one byte past an aligned address, as
    arrays rebuilt by pickle or Arrow on Dask workers may."""
    buf = np.zeros(a.nbytes + 1, np.uint8)
    out = buf[1:].view(a.dtype).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


def test_kernels_read_misaligned_arrays():
    rng = np.random.default_rng(5)
    n, c = 300, 5
    codes = (rng.random((n, c)) < 0.4).astype(np.float64)
    units = rng.integers(0, 7, n) * 3_000_000_019  # hashed, not indexed
    segments = rng.integers(0, 4, n)
    presence, (u, u_first), (s, s_first) = _windowed.prepare(codes, units, segments, 1)
    again = _windowed.prepare(_misaligned(codes), _misaligned(units), _misaligned(segments), 1)
    np.testing.assert_array_equal(again[0], presence)
    np.testing.assert_array_equal(again[1][0], u)
    nets = _windowed.unit_networks(presence, u, len(u_first), s, len(s_first), 3, 1)
    moved = _windowed.unit_networks(
        presence, _misaligned(u), len(u_first), _misaligned(s), len(s_first), 3, 1
    )
    np.testing.assert_array_equal(moved, nets)
    k = nets.shape[1]
    centre, loadings = rng.random(k), np.asfortranarray(rng.random((k, 2)))
    args = (presence, u, len(u_first), s, len(s_first), 3)
    points = _windowed.running_paths(*args, centre, loadings, True, 1)
    moved = _windowed.running_paths(*args, _misaligned(centre), _misaligned(loadings.T).T, True, 1)
    np.testing.assert_array_equal(moved, points)
