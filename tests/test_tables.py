"""Code tables and label columns as analysts hold them: DataFrames, column
names, label kinds, and values that do not survive a float64 conversion."""

import warnings
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from hypothesis import given
from hypothesis import strategies as st

import vexa
from vexa.nesting import nesting_candidates


def numpy_sums(present, unit_ids, segment_ids, window):
    """Unit sums of the line vectors, straight from the rule (NumPy only)."""
    n, c = present.shape
    # Connection order: the pair (r, s), r < s, at s*(s-1)/2 + r.
    r, s = np.array([(r, s) for s in range(c) for r in range(s)]).T
    sums = np.zeros((unit_ids.max() + 1 if n else 0, len(r)))
    for seg in np.unique(segment_ids):
        rows = np.flatnonzero(segment_ids == seg)
        p = present[rows]
        near = np.zeros_like(p)
        for k in range(window):
            near[k:] |= p[: len(p) - k]
        line = (p[:, r] & near[:, s]) | (p[:, s] & near[:, r])
        np.add.at(sums, unit_ids[rows], line)
    return sums


@pytest.fixture(scope="module")
def table():
    """40,000 lines (enough for two threads), 12 codes of mixed dtypes, and
    label columns of every kind; conversations interleave."""
    rng = np.random.default_rng(3)
    n = 40_000
    codes = rng.random((n, 12)) < 0.25
    speaker = rng.integers(0, 300, n)
    group = rng.integers(0, 40, n)
    frame = pd.DataFrame({f"c{j}": codes[:, j].astype(np.int8) for j in range(12)})
    frame["c3"] = frame["c3"].astype(bool)
    frame["c5"] = frame["c5"].astype(np.float32)
    frame["c7"] = frame["c7"].astype("Int64")
    frame["speaker"] = speaker
    frame["group"] = group
    frame["session"] = rng.integers(0, 3, n)
    return frame, codes


CODE_COLUMNS = [f"c{j}" for j in range(12)]

# Every way of holding the speaker labels; all must give the same units in the
# same order of first appearance.
LABEL_KINDS = {
    "int": lambda s: s.to_numpy(),
    "uint16": lambda s: s.to_numpy().astype(np.uint16),
    "nullable int": lambda s: s.astype("Int64"),
    "string": lambda s: s.map(lambda v: f"s{v}").astype(str),
    "pandas str": lambda s: s.map(lambda v: f"s{v}").astype("string"),
    "object list": lambda s: [f"s{v}" for v in s],
    "categorical": lambda s: s.map(lambda v: f"s{v}").astype("category"),
    "unordered categories": lambda s: pd.Categorical(s, categories=np.arange(300)[::-1]),
    "mixed objects": lambda s: [v if v % 2 else f"s{v}" for v in s],
    "tuples": lambda s: [(v % 7, f"s{v}") for v in s],
}


@pytest.mark.parametrize("kind", list(LABEL_KINDS))
@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("n_codes", [2, 12])
def test_label_kinds_give_identical_networks(table, kind, threads, n_codes):
    frame, codes = table
    reference = vexa.windowed_networks(
        codes[:, :n_codes].astype(float), frame["speaker"].to_numpy(), frame["group"].to_numpy()
    )
    units = LABEL_KINDS[kind](frame["speaker"])
    net = vexa.windowed_networks(
        frame[CODE_COLUMNS[:n_codes]], units, frame["group"].astype(str), threads=threads
    )
    np.testing.assert_array_equal(net.unit_networks, reference.unit_networks)
    np.testing.assert_array_equal(net.line_units, reference.line_units)
    np.testing.assert_array_equal(net.line_segments, reference.line_segments)
    assert len(net.units) == len(reference.units) == 300


def test_networks_match_the_rule_on_mixed_dtype_frames(table):
    frame, codes = table
    net = vexa.windowed_networks(frame[CODE_COLUMNS[:6]], frame["speaker"], frame["group"])
    unit_ids = pd.factorize(frame["speaker"])[0]
    segment_ids = pd.factorize(frame["group"])[0]
    expected = numpy_sums(codes[:, :6], unit_ids, segment_ids, 4)
    np.testing.assert_array_equal(net.unit_networks, expected)


@pytest.mark.parametrize(
    "units, segments",
    [
        ("speaker", None),
        ("speaker", "group"),
        (["speaker"], ["group", "session"]),
        (["session", "speaker"], "group"),
    ],
)
def test_column_names_equal_the_array_form(table, units, segments):
    frame, codes = table

    def labels(names):
        if names is None or isinstance(names, str):
            return None if names is None else frame[names].to_numpy()
        if len(names) == 1:
            return frame[names[0]].to_numpy()
        return list(zip(*(frame[c].tolist() for c in names)))

    net = vexa.windowed_networks(CODE_COLUMNS, units, segments, data=frame, window=3)
    ref = vexa.windowed_networks(codes.astype(float), labels(units), labels(segments), window=3)
    assert net.units == ref.units
    assert net.code_names == CODE_COLUMNS
    np.testing.assert_array_equal(net.unit_networks, ref.unit_networks)
    # A DataFrame of label columns, without data=, is the same labels.
    if not isinstance(units, str):
        again = vexa.windowed_networks(frame[CODE_COLUMNS], frame[units], window=3)
        assert again.units == vexa.windowed_networks(codes, labels(units), window=3).units


def test_two_label_columns_are_tuples_in_order_of_first_appearance():
    frame = pd.DataFrame(
        {
            "a": [1, 1, 0, 1],
            "b": [1, 1, 1, 0],
            "room": pd.Categorical(["x", "y", "x", "x"]),
            "n": pd.array([2, 2, 2, 5], dtype="Int64"),
        }
    )
    net = vexa.windowed_networks(["a", "b"], ["room", "n"], data=frame, window=1)
    assert net.units == [("x", 2), ("y", 2), ("x", 5)]
    assert all(type(v) is int for _, v in net.units)
    np.testing.assert_array_equal(net.unit_networks, [[1.0], [1.0], [0.0]])
    assert net.to_frame().index.tolist() == net.units


def test_many_label_columns_do_not_overflow_the_combined_key():
    # Four columns of 2**20 distinct values each: the product of the counts
    # is far beyond int64, so the key is renumbered on the way.
    n = 2**20
    rng = np.random.default_rng(0)
    cols = {k: rng.permutation(n) for k in "wxyz"}
    cols["x"][1] = cols["x"][0]  # rows 0 and 1 stay apart through w, y, z
    frame = pd.DataFrame(cols)
    frame.loc[5] = frame.loc[2]
    labels = vexa._tables.read_labels("units", frame, n)
    ids, distinct = labels.finish(None)
    assert ids[5] == ids[2] and len(distinct) == n - 1
    assert distinct[ids[7]] == tuple(int(v) for v in frame.loc[7])


@pytest.mark.parametrize(
    "kwargs, exc, text",
    [
        ({"codes": ["a", "zz"], "units": "u"}, KeyError, "codes names a column not in data: 'zz'"),
        (
            {"codes": ["a", "b"], "units": "who"},
            KeyError,
            "units names a column not in data: 'who'",
        ),
        (
            {"codes": ["a", "b"], "units": "u", "segments": ["u", "x", "y"]},
            KeyError,
            "segments names columns not in data: 'x', 'y'",
        ),
        ({"codes": "a", "units": "u"}, TypeError, "codes must be a list of column names"),
        ({"codes": ["a", "b"], "units": "u", "data": {"a": 1}}, TypeError, "data must be"),
    ],
)
def test_named_columns_errors(kwargs, exc, text):
    frame = pd.DataFrame({"a": [1, 0], "b": [0, 1], "u": ["p", "q"]})
    kwargs.setdefault("data", frame)
    with pytest.raises(exc) as info:
        vexa.windowed_networks(**kwargs)
    assert text in str(info.value)


def as_data(frame, kind):
    """`frame` as the data of windowed_networks: itself, or a Dask DataFrame of 2 partitions."""
    if kind == "pandas":
        return frame
    dd = pytest.importorskip("dask.dataframe")
    return dd.from_pandas(frame, npartitions=2)


@pytest.mark.parametrize(
    "columns, kwargs, text",
    [
        # A repeated code column would be read twice, under one name.
        (["a", "b", "a", "u"], {"codes": ["a", "b"], "units": "u"}, "codes must name one column"),
        # A repeated label column would silently become a tuple label.
        (["a", "b", "u", "u"], {"codes": ["a", "b"], "units": "u"}, "'u' names 2 columns"),
        (["a", "s", "u", "s"], {"codes": ["a"], "units": "u", "segments": ["s"]}, "'s' names 2"),
    ],
)
@pytest.mark.parametrize("kind", ["pandas", "dask"])
def test_a_name_that_selects_several_columns_is_refused(columns, kwargs, text, kind):
    frame = pd.DataFrame([[1, 0, 1, 0], [0, 1, 0, 1], [1, 1, 1, 0]], columns=columns)
    with pytest.raises(ValueError) as info:
        vexa.windowed_networks(data=as_data(frame, kind), **kwargs)
    assert text in str(info.value)


@pytest.mark.parametrize("kind", ["pandas", "dask"])
def test_tuples_that_are_columns_of_multiindex_columns(kind):
    plain = pd.DataFrame(
        {"A": [1, 0, 1, 1], "B": [1, 1, 0, 1], "who": ["x", "y", "x", "y"], "day": [1, 1, 2, 2]}
    )
    frame = as_data(
        plain.set_axis(
            pd.MultiIndex.from_tuples([("c", "A"), ("c", "B"), ("id", "who"), ("id", "day")]),
            axis=1,
        ),
        kind,
    )
    ref = vexa.windowed_networks(["A", "B"], "who", "day", data=plain)
    net = vexa.windowed_networks([("c", "A"), ("c", "B")], ("id", "who"), ("id", "day"), data=frame)
    assert net.units == ref.units == ["x", "y"]
    np.testing.assert_array_equal(net.unit_networks, ref.unit_networks)
    np.testing.assert_array_equal(net.line_segments, ref.line_segments)
    # A list of tuples for the units is still a list of columns: tuple labels.
    both = vexa.windowed_networks(
        [("c", "A"), ("c", "B")], [("id", "who"), ("id", "day")], data=frame
    )
    assert both.units == [("x", 1), ("y", 1), ("x", 2), ("y", 2)]
    # A first level alone selects several columns.
    with pytest.raises(ValueError, match="units must name one column each; 'id' names 2 columns"):
        vexa.windowed_networks([("c", "A"), ("c", "B")], "id", data=frame)


@pytest.mark.parametrize(
    "units, text",
    [
        (
            pd.Series(["a", None, "b", "a"], dtype="category"),
            "units must not hold None or NaN; got 1 at rows [1]",
        ),
        (pd.array([1, 2, None, None], dtype="Int64"), "got 2 at rows [2, 3]"),
        (pd.DataFrame({"s": ["a", "b", "c", "d"], "t": [1.0, np.nan, 2, 3]}), "units column 't'"),
        # A tuple holding NaN equals no label, itself included: like NaN, rejected.
        (
            [(1, float("nan")), (1, float("nan")), (2, 3.0), (2, 3.0)],
            "labels holding NaN; got 2 at rows [0, 1]",
        ),
        ([(1, 2), (1, (np.float64("nan"),)), (1, 2), (1, 2)], "got 1 at rows [1]"),
    ],
)
def test_missing_and_nan_holding_labels_are_rejected(units, text):
    with pytest.raises(ValueError) as info:
        vexa.windowed_networks(np.ones((4, 2)), units)
    assert text in str(info.value)


# Values finite and > 0 as given, though not as a float64: present.
BEYOND_FLOAT64 = [
    np.array([[np.longdouble("1e4000"), 0], [0, np.longdouble("1e-4000")]], dtype=np.longdouble),
    [[Decimal("1e400"), 0], [0, Fraction(1, 10**400)]],
    [[10**400, 0], [0, 1]],
    pd.DataFrame({"a": [Decimal("1e400"), Decimal("NaN")], "b": [0, Fraction(1, 10**400)]}),
]


@pytest.mark.parametrize("codes", BEYOND_FLOAT64)
def test_values_beyond_float64_are_judged_as_given(codes):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        net = vexa.windowed_networks(codes, ["u", "u"], window=2)
        nested = nesting_candidates(codes, min_rows=1)
    present = np.asarray(net.presence)
    assert present[0, 0] and present[1, 1] and not present[0, 1]
    assert not present[1, 0]
    np.testing.assert_array_equal(net.unit_networks, [[1.0]])
    assert nested.cooccurrence.tolist() == [[1, 0], [0, 1]]


@pytest.mark.parametrize(
    "codes, text",
    [
        (
            np.array([[1, "a"], [0, 1]], dtype=object),
            "codes must be an array-like of real numbers; got str 'a' at position (0, 1)",
        ),
        ([[10**400, 1j], [0, 1]], "got complex 1j at position (0, 1)"),
        (
            pd.DataFrame({"a": [1, 2], "b": pd.Categorical([1, 2])}),
            "DataFrame column 'b' of dtype category",
        ),
    ],
)
def test_codes_that_are_not_numbers_are_rejected(codes, text):
    with pytest.raises(TypeError) as info:
        vexa.windowed_networks(codes, ["u", "u"])
    assert text in str(info.value)


def test_nesting_candidates_reads_frames_in_their_own_dtypes(table):
    frame, codes = table
    reference = nesting_candidates(codes.astype(float), threshold=0.2)
    for codes_frame in (frame[CODE_COLUMNS], frame[CODE_COLUMNS].astype(np.float64)):
        result = nesting_candidates(codes_frame, threshold=0.2)
        np.testing.assert_array_equal(result.cooccurrence, reference.cooccurrence)
        np.testing.assert_array_equal(result.pairs, reference.pairs)


@pytest.mark.parametrize(
    "dtype", [bool, np.int8, np.uint8, np.int16, np.uint32, np.int64, np.uint64, np.float32, float]
)
def test_frames_of_one_dtype_are_judged_in_place(dtype):
    # A DataFrame of one dtype is one column-major block, read as it is;
    # 5,000 lines span several blocks of lines.
    rng = np.random.default_rng(1)
    values = rng.choice([0, 1, 3, 200], (5000, 5))
    if np.dtype(dtype).kind == "f":
        values = values * rng.choice([-1.0, 1.0, 1e-30, np.nan], values.shape)
        values[rng.random(values.shape) < 0.05] = np.inf
        values[rng.random(values.shape) < 0.05] = -np.inf
    if np.dtype(dtype).kind == "i":
        values = values * rng.choice([-1, 1], values.shape)
    values = values.astype(dtype)
    frame = pd.DataFrame(values)
    expected = (values > 0) & np.isfinite(values.astype(float))
    for codes in (frame, np.asfortranarray(values), values):
        net = vexa.windowed_networks(codes, np.zeros(5000, dtype=int))
        assert net.presence.flags.c_contiguous
        np.testing.assert_array_equal(net.presence, expected)


# Property: the data= path equals the plain-array path on frames of mixed
# column kinds, or raises a clean error naming the argument.

CODE_KINDS = {
    "int8": lambda v, na: v.astype(np.int8),
    "bool": lambda v, na: v.astype(bool),
    "float64": lambda v, na: np.where(na, np.nan, v),
    "Int64": lambda v, na: pd.array(np.where(na, None, v).tolist(), dtype="Int64"),
    "category (not numbers)": lambda v, na: pd.Categorical(v),
}
LABEL_COLUMN_KINDS = {
    "int": lambda v, na: v,
    "str": lambda v, na: np.array([f"l{x}" for x in v], dtype=object),
    "category": lambda v, na: pd.Categorical(np.where(na, None, v.astype(str))),
    "Int64": lambda v, na: pd.array(np.where(na, None, v).tolist(), dtype="Int64"),
    "string": lambda v, na: pd.array(np.where(na, None, v.astype(str)).tolist(), dtype="string"),
}


@st.composite
def coded_frames(draw):
    n = draw(st.integers(0, 12))
    n_codes = draw(st.integers(0, 4))
    n_labels = draw(st.integers(1, 3))
    ints = st.lists(st.integers(0, 2), min_size=n, max_size=n).map(
        lambda v: np.array(v, dtype=np.int64)
    )
    missing = st.lists(st.booleans(), min_size=n, max_size=n).map(lambda v: np.array(v, dtype=bool))
    frame = pd.DataFrame(index=range(n))
    for j in range(n_codes):
        kind = draw(st.sampled_from(sorted(CODE_KINDS)))
        frame[f"c{j}"] = CODE_KINDS[kind](draw(ints), draw(missing) & draw(st.booleans()))
    for j in range(n_labels):
        kind = draw(st.sampled_from(sorted(LABEL_COLUMN_KINDS)))
        na = draw(missing) & draw(st.integers(0, 3).map(lambda k: k == 0))
        frame[f"l{j}"] = LABEL_COLUMN_KINDS[kind](draw(ints), na)
    labels = [f"l{j}" for j in range(n_labels)]
    one_or_list = st.one_of(
        st.sampled_from(labels), st.lists(st.sampled_from(labels), min_size=1, unique=True)
    )
    units = draw(one_or_list)
    segments = draw(st.one_of(st.none(), one_or_list))
    return frame, [f"c{j}" for j in range(n_codes)], units, segments, draw(st.integers(1, 3))


def plain_labels(frame, names):
    """The labels of named columns without the frame: values (one name, or a
    list of one) or tuples of values (several names), as Python objects."""
    if names is None:
        return None
    if isinstance(names, str) or len(names) == 1:
        return frame[names if isinstance(names, str) else names[0]].tolist()
    return list(zip(*(frame[c].tolist() for c in names))) if len(frame) else []


@given(coded_frames())
def test_named_columns_equal_plain_arrays_or_fail_cleanly(drawn):
    frame, codes, units, segments, window = drawn
    named = [units] if isinstance(units, str) else units
    named += [] if segments is None else [segments] if isinstance(segments, str) else segments
    with_na = [c for c in dict.fromkeys(named) if frame[c].isna().any()]
    call = lambda: vexa.windowed_networks(  # noqa: E731
        codes, units, segments, data=frame, window=window
    )
    if any(isinstance(frame[c].dtype, pd.CategoricalDtype) for c in codes):
        with pytest.raises(TypeError, match=r"^codes must be an array-like of real numbers"):
            call()
        return
    if with_na:
        with pytest.raises(ValueError, match=r"^(units|segments)\b.*must not hold None or NaN"):
            call()
        return
    net = call()
    values = np.column_stack(
        [frame[c].to_numpy(dtype=float, na_value=0) for c in codes] or [np.empty((len(frame), 0))]
    )
    ref = vexa.windowed_networks(
        values, plain_labels(frame, units), plain_labels(frame, segments), window=window
    )
    assert net.units == ref.units and net.code_names == codes
    for a, b in [
        (net.unit_networks, ref.unit_networks),
        (net.presence, ref.presence),
        (net.line_units, ref.line_units),
        (net.line_segments, ref.line_segments),
    ]:
        np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize(
    "layout",
    [
        lambda a: np.require(a, requirements="C"),
        lambda a: np.asfortranarray(a),
        lambda a: a[:, ::-1][:, ::-1],
    ],
    ids=["C", "F", "view"],
)
@pytest.mark.parametrize("writeable", [True, False])
def test_nesting_reads_any_float64_layout(layout, writeable):
    # Read-only and column-major float64 tables are the same table to the
    # nesting search: the core takes writeable C-ordered memory only.
    rng = np.random.default_rng(5)
    table = (rng.random((60, 4)) < 0.5) * rng.random((60, 4))
    table[:, 1] = table[:, 0]
    expected = nesting_candidates(table.copy())
    given = layout(table.copy())
    given.flags.writeable = writeable
    got = nesting_candidates(given)
    np.testing.assert_array_equal(got.pairs, expected.pairs)
    np.testing.assert_array_equal(got.containment, expected.containment)


def _text_labels(kind):
    """Labels of one kind of text, in an order with runs and repeats."""
    rng = np.random.default_rng(len(kind))
    if kind == "ascii":
        words = [f"speaker {k}" for k in range(40)]
    elif kind == "beyond ascii":
        words = ["é", "e", "ü", "日本語", "😀", "a😀", "Ā", "ĀA", "BA", "ß"]
    elif kind == "empty and short":
        words = ["", " ", "a", "ab", "abcdefgh", "abcdefghi", "abcdefg"]
    elif kind == "long":
        words = ["x" * 1000, "x" * 999 + "y", "x" * 1001, "y" + "x" * 999]
    else:  # many distinct: the hash table grows many times
        words = [f"label {k:x}" for k in range(20_000)]
    picks = rng.integers(0, len(words), 3 * len(words))
    return [words[i] for i in np.repeat(picks, rng.integers(1, 4, len(picks)))]


# Every holder of text labels (and bytes in a NumPy array), factorized by the
# extension over their bytes.
TEXT_HOLDERS = {
    "object array": lambda w: np.array(w, dtype=object),
    "one str per line": lambda w: np.array(w).astype(object),
    "numpy str": lambda w: np.array(w),
    "pandas str": lambda w: pd.Series(w, dtype="str"),
    "pandas string[python]": lambda w: pd.Series(w, dtype="string[python]"),
    "arrow large_string": lambda w: pd.Series(w, dtype="large_string[pyarrow]"),
    "arrow chunks": lambda w: pd.Series(
        pd.arrays.ArrowExtensionArray(
            __import__("pyarrow").chunked_array([w[: len(w) // 3], w[len(w) // 3 :]])
        )
    ),
    "arrow slice": lambda w: pd.Series(["pad"] + w, dtype="str").iloc[1:],
    # Chunks read in place: an empty one, one cut from a longer array (its
    # offsets do not start at 0), one beginning mid-run.
    "arrow chunks, empty and sliced": lambda w: pd.Series(
        pd.arrays.ArrowExtensionArray(
            __import__("pyarrow").chunked_array(
                [
                    __import__("pyarrow").array([], "large_string"),
                    __import__("pyarrow").array(["pad", *w[: len(w) // 2]], "large_string")[1:],
                    __import__("pyarrow").array([], "large_string"),
                    __import__("pyarrow").array(w[len(w) // 2 :], "large_string"),
                ]
            )
        )
    ),
    "index": lambda w: pd.Index(w, dtype=object),
}


@pytest.mark.parametrize("holder", list(TEXT_HOLDERS))
@pytest.mark.parametrize("kind", ["ascii", "beyond ascii", "empty and short", "long", "many"])
def test_text_labels_factorize_like_pandas(holder, kind):
    words = _text_labels(kind)
    labels = TEXT_HOLDERS[holder](words)
    read = vexa._tables.read_labels("units", labels, len(words))
    ids, distinct = pd.factorize(np.array(words, dtype=object), sort=False)
    np.testing.assert_array_equal(read.ids, ids)
    assert read.distinct == distinct.tolist()
    assert all(type(label) is str for label in read.distinct)


@pytest.mark.parametrize(
    "labels, expected",
    [
        # NumPy drops trailing NULs of its str and bytes items.
        (np.array(["a\0", "a", "b", ""]), ["a", "b", ""]),
        (np.array([b"a", b"b\0", b"", b"b"]), [b"a", b"b", b""]),
        # Text mixed with other kinds: pandas' factorization, equal values meet.
        (np.array([1, "1", 1.0, True, "a"], dtype=object), [1, "1", "a"]),
        (np.array(["a", b"a", np.str_("a")], dtype=object), ["a", b"a"]),
        # A lone surrogate has no UTF-8 bytes.
        (np.array(["\ud800", "a", "\ud800"], dtype=object), ["\ud800", "a"]),
        (np.array([], dtype=object), []),
        # Arrow chunks, every one empty.
        (
            pd.Series(
                pd.arrays.ArrowExtensionArray(
                    __import__("pyarrow").chunked_array([[], []], "string")
                )
            ),
            [],
        ),
    ],
)
def test_text_edge_cases_factorize_like_pandas(labels, expected):
    read = vexa._tables.read_labels("units", labels, len(labels))
    ids, distinct = pd.factorize(labels, sort=False)
    np.testing.assert_array_equal(read.ids, ids)
    assert read.distinct == distinct.tolist() == expected


@pytest.mark.parametrize("holder", ["object array", "pandas str", "pandas string[python]"])
@pytest.mark.parametrize("missing", [None, np.nan, pd.NA])
def test_missing_text_labels_are_named(holder, missing):
    words = ["a", "b", "a", "c", "b", "a"]
    labels = TEXT_HOLDERS[holder](words)
    labels[1] = missing
    labels[4] = missing
    with pytest.raises(
        ValueError, match=r"units must not hold None or NaN; got 2 at rows \[1, 4\]"
    ):
        vexa.windowed_networks(np.ones((6, 2)), labels)


@pytest.mark.parametrize(
    "holder", ["numpy str", "pandas str", "object array", "one str per line", "arrow chunks"]
)
def test_text_split_over_threads_factorizes_as_one_pass(holder):
    # Over 2^21 lines the column is split between two threads; labels new in
    # the second half come after the first half's, in order of appearance.
    n = (1 << 21) + 5
    rng = np.random.default_rng(5)
    picks = np.concatenate([rng.integers(0, 500, n // 2), rng.integers(0, 1000, n - n // 2)])
    words = np.array([f"w{k}" for k in range(1000)])
    labels = TEXT_HOLDERS[holder](words[picks].tolist())
    ids, distinct = pd.factorize(picks, sort=False)
    for threads in (1, 2):
        read = vexa._tables.read_labels("units", labels, n, threads)
        np.testing.assert_array_equal(read.ids, ids)
        assert read.distinct == words[distinct].tolist()


@pytest.mark.parametrize("late", ["é", "\ud800", 1.0, "w3"])
def test_str_objects_over_threads_meet_any_item_late(late):
    # ASCII strs are read on every thread; an item met late in the second
    # thread's run (a str beyond ASCII, a lone surrogate, a number) gives the
    # one-thread result: the extension's over the bytes, or pandas'.
    n = (1 << 21) + 5
    picks = np.random.default_rng(6).integers(0, 1000, n)
    labels = np.array([f"w{k}" for k in range(1000)], dtype=object)[picks]
    labels[n - 3] = late
    ids, distinct = pd.factorize(labels, sort=False)
    read = vexa._tables.read_labels("units", labels, n, 2)
    np.testing.assert_array_equal(read.ids, ids)
    assert read.distinct == distinct.tolist()


def test_missing_str_object_met_by_a_thread_is_named():
    n = (1 << 21) + 5
    labels = np.array(["a", "b"], dtype=object)[np.arange(n) % 2]
    labels[n - 2] = None
    with pytest.raises(
        ValueError, match=rf"units must not hold None or NaN; got 1 at rows \[{n - 2}\]"
    ):
        vexa._tables.read_labels("units", labels, n, 2)


# Labels that differ in one character at any place, one after another (a
# label equal to the one before is matched by its bytes, without the hash).
@given(
    st.text(st.sampled_from("ab\0é😀"), max_size=40),
    st.lists(st.tuples(st.integers(0, 39), st.sampled_from("ab\0é😀")), max_size=12),
)
def test_neighbouring_labels_differing_anywhere_stay_apart(base, changes):
    words = [base]
    for at, char in changes:
        if base:
            at %= len(base)
            words += [base[:at] + char + base[at + 1 :], base]
    for holder in ("object array", "pandas str"):
        read = vexa._tables.read_labels("units", TEXT_HOLDERS[holder](words), len(words))
        ids, distinct = pd.factorize(np.array(words, dtype=object), sort=False)
        np.testing.assert_array_equal(read.ids, ids)
        assert read.distinct == distinct.tolist()
