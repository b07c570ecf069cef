"""windowed_networks and paths on Dask DataFrames equal the pandas results of
the same table, bit for bit, on a LocalCluster of worker processes (one for the
module). A scheduler and worker started from the command line run the
scale-out example (test_scale_out.py)."""

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("dask.dataframe")
pytest.importorskip("distributed")
import dask  # noqa: E402
import dask.array  # noqa: E402
import dask.dataframe as dd  # noqa: E402
from dask_cluster import RERUN, slow_piece, two_workers, worker_killed  # noqa: E402

import vexa  # noqa: E402

CODES = [f"c{j}" for j in range(6)]
N_PARTS = 4


@pytest.fixture(scope="module")
def client():
    with two_workers() as c:
        yield c


@pytest.fixture(scope="module")
def table():
    """6,000 lines in 4 partitions: every conversation has lines in every
    partition, and speakers 100.. first speak in the last partition."""
    rng = np.random.default_rng(5)
    n = 6000
    frame = pd.DataFrame((rng.random((n, 6)) < 0.3).astype(np.int8), columns=CODES)
    frame["c2"] = frame["c2"].astype("Int64")
    speaker = rng.integers(0, 100, n)
    late = np.arange(n) >= n * 3 // 4
    speaker[late & (rng.random(n) < 0.3)] += 100
    frame["who"] = speaker
    frame["room"] = rng.choice(["a", "b"], n)
    frame["conv"] = pd.Categorical(rng.integers(0, 40, n).astype(str))
    parts = np.arange(n) * N_PARTS // n
    by_part = pd.crosstab(frame["conv"], parts)
    assert (by_part > 0).all(axis=None)
    return frame


CASES = [
    ("who", "conv", 4),
    (["room", "who"], ["conv", "room"], None),
    ("room", None, 2),
]


def check_equal(net, ref):
    assert net.units == ref.units
    np.testing.assert_array_equal(net.unit_networks, ref.unit_networks)
    assert net.code_names == ref.code_names and net.window == ref.window


@pytest.mark.parametrize("units, segments, window", CASES)
def test_cluster_equals_pandas(client, table, units, segments, window):
    ddf = dd.from_pandas(table, npartitions=N_PARTS)
    net = vexa.windowed_networks(CODES, units, segments, data=ddf, window=window)
    ref = vexa.windowed_networks(CODES, units, segments, data=table, window=window)
    check_equal(net, ref)
    if units == "who":
        assert ref.units[-1] >= 100 and ref.unit_networks[-1].sum() > 0
    per_line = dask.compute(net.presence, net.line_units, net.line_segments)
    for got, expected in zip(per_line, (ref.presence, ref.line_units, ref.line_segments)):
        np.testing.assert_array_equal(got, expected)
    with pytest.raises(ValueError, match="Dask DataFrame"):
        net.line_networks()
    # What is made from the unit networks works as for pandas.
    np.testing.assert_array_equal(net.normalized(), ref.normalized())
    assert net.to_frame().equals(ref.to_frame())


def test_ordered_cluster_equals_pandas(client, table):
    ddf = dd.from_pandas(table, npartitions=N_PARTS)
    net = vexa.windowed_networks(CODES, "who", "conv", data=ddf, window=3, ordered=True)
    ref = vexa.windowed_networks(CODES, "who", "conv", data=table, window=3, ordered=True)
    check_equal(net, ref)
    assert net.layout == ref.layout and ref.layout.kind == "ordered"


@pytest.fixture(scope="module")
def runs():
    """900 lines in 9 partitions of about 100 lines: conversations in runs of
    2 to 150 consecutive lines cut anywhere by the partitions, the first ones
    coming back now and then after a gap of several partitions."""
    rng = np.random.default_rng(11)
    n = 900
    frame = pd.DataFrame((rng.random((n, 6)) < 0.3).astype(np.int8), columns=CODES)
    conv = np.repeat(np.arange(n), rng.integers(2, 150, n))[:n]
    back = rng.choice(n, 40, replace=False)
    conv[back] = rng.integers(0, 3, 40)
    frame["conv"] = conv
    frame["who"] = rng.integers(0, 15, n)
    return frame


@pytest.mark.parametrize(
    "window, ordered, local",
    [
        (1, False, False),
        (3, True, False),
        (250, False, False),  # windows reaching back over several partitions
        (None, False, False),
        (4, False, True),  # Dask's own scheduler, no distributed client
    ],
)
def test_runs_over_many_partitions(client, runs, window, ordered, local, monkeypatch):
    from vexa import _dask

    ddf = dd.from_pandas(runs, npartitions=9)
    ref = vexa.windowed_networks(CODES, "who", "conv", data=runs, window=window, ordered=ordered)
    if local:
        monkeypatch.setattr(_dask, "_distributed_client", lambda: None)
        monkeypatch.setitem(dask.config.global_config, "scheduler", "sync")
    net = vexa.windowed_networks(CODES, "who", "conv", data=ddf, window=window, ordered=ordered)
    check_equal(net, ref)
    np.testing.assert_array_equal(net.line_segments.compute(), ref.line_segments)


def test_carries_keep_segments_with_later_lines_latest_first():
    """After a partition, only its segments with lines in later partitions
    are carried, with their last w - 1 lines from it and the partitions
    before; where several carries hold a segment, the latest is used."""
    from vexa import _dask

    def part(presence, conv):
        frame = pd.DataFrame(np.array(presence, dtype=np.int8), columns=["A", "B"])
        frame["who"], frame["conv"] = 0, conv
        return _dask._read_part(frame, ["A", "B"], ["who"], ["conv"])

    def groups(context):
        return dict(
            zip(context.segments.tolist(), np.split(context.presence, context.starts[1:-1]))
        )

    # Segments by the table's ids: 0 ends in partition 0, 1 and 2 go on to
    # partition 2; a partition's own ids are in order of first appearance.
    last = np.array([0, 2, 2], dtype=np.int32)
    first = part([[1, 0], [0, 1], [1, 1]], [0, 1, 1])
    after0 = _dask._carry([], first, (np.array([0, 1]), 0, 2), last, 0, 3)
    assert groups(after0).keys() == {1}
    second = part([[0, 0], [1, 0]], [2, 1])
    after1 = _dask._carry([after0], second, (np.array([2, 1]), 0, 2), last, 1, 3)
    got = groups(after1)
    np.testing.assert_array_equal(got[1], [[True, True], [True, False]])
    np.testing.assert_array_equal(got[2], [[False, False]])
    wanted = np.array([False, True, True])
    latest = groups(_dask._latest([after0, after1], wanted, 2))
    assert latest.keys() == {1, 2}
    np.testing.assert_array_equal(latest[1], got[1])


def test_missing_column_is_named(client, table):
    ddf = dd.from_pandas(table, npartitions=N_PARTS)
    with pytest.raises(KeyError, match="segments names a column not in data: 'topic'"):
        vexa.windowed_networks(CODES, "who", "topic", data=ddf)


MIXED = np.array([1, 1, 1.0, True, 1, 2.0, 2, 1.0], dtype=object)


@pytest.mark.parametrize(
    "column, labels, parts",
    [
        ("seg", MIXED, 2),  # equal segments in both partitions, one type in each
        ("who", MIXED, 3),  # equal units: one row, labelled as first met
        ("seg", [(1, "a"), (1.0, "a"), (True, "a"), (2, "b")] * 2, 3),
    ],
)
def test_labels_equal_across_types(client, column, labels, parts):
    table = pd.DataFrame(
        {
            "A": [0, 1, 0, 1, 0, 1, 0, 1],
            "B": [0, 0, 1, 0, 1, 1, 0, 1],
            "who": ["x", "x", "y", "x", "y", "y", "x", "x"],
            "seg": np.zeros(8, dtype=np.int64),
        }
    )
    table[column] = pd.Series(list(labels), dtype=object)
    ref = vexa.windowed_networks(["A", "B"], "who", "seg", data=table, window=2)
    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.from_pandas(table, npartitions=parts, sort=False)
        net = vexa.windowed_networks(["A", "B"], "who", "seg", data=ddf, window=2)
    check_equal(net, ref)
    assert [type(u) for u in net.units] == [type(u) for u in ref.units]
    lines = dask.compute(net.line_units, net.line_segments)
    np.testing.assert_array_equal(lines[0], ref.line_units)
    np.testing.assert_array_equal(lines[1], ref.line_segments)


@pytest.mark.parametrize(
    "column, values",
    [
        ("who", {4: None}),  # one fault, in the second partition
        ("who", {1: None, 6: np.nan, 7: None}),  # faults in several partitions
        ("seg", {5: (1, np.nan)}),  # a label holding NaN
        ("A", {6: "x"}),  # a code that is not a number
    ],
)
def test_faults_named_at_table_rows(client, column, values):
    table = pd.DataFrame(
        {
            "A": [1, 0, 1, 1, 0, 1, 1, 0],
            "B": [1, 1, 0, 1, 1, 1, 0, 1],
            "who": ["x", "y", "z", "x", "y", "z", "x", "y"],
            "seg": [1, 2, 1, 2, 1, 2, 1, 2],
        }
    ).astype(object)
    for row, value in values.items():
        table.at[row, column] = value
    args = (["A", "B"], "who", "seg")
    with pytest.raises((ValueError, TypeError)) as expected:
        vexa.windowed_networks(*args, data=table)
    with dask.config.set({"dataframe.convert-string": False}):
        ddf = dd.from_pandas(table, npartitions=3, sort=False)
        with pytest.raises((ValueError, TypeError)) as got:
            vexa.windowed_networks(*args, data=ddf)
    assert isinstance(got.value, ValueError) == isinstance(expected.value, ValueError)
    assert str(got.value) == str(expected.value)
    assert str(max(values)) in str(got.value)


def test_tasks_grow_linearly_in_partitions(client, table):
    """Besides the tasks that make the input's partitions, at most four per
    partition (its reading, its scan, its carry, its sums): no task per pair
    of partitions."""
    from distributed import get_task_stream

    counts = {}
    for parts in (4, 16):
        ddf = dd.from_pandas(table, npartitions=parts)
        with get_task_stream(client) as tasks:
            vexa.windowed_networks(CODES, "who", "conv", data=ddf)
        keys = [t["key"][0] if isinstance(t["key"], tuple) else t["key"] for t in tasks.data]
        counts[parts] = sum(not k.startswith("frompandas") for k in keys)
        assert counts[parts] <= 4 * parts + 10, counts
    assert counts[16] - counts[4] <= 4 * 12, counts


@pytest.mark.skipif(RERUN, reason="runs once, in the plain suite")
def test_lost_worker_changes_nothing(client, table, monkeypatch):
    """One worker process is killed between the two passes, holding the
    partitions it has read; its nanny starts it again, Dask reads them again
    for the second pass, and the result is the one of one process."""
    from distributed import get_task_stream

    from vexa import _dask

    ddf = dd.from_map(slow_piece, range(8), table=table, parts=8)
    # The sums are asked for once every partition has been read.
    with (
        get_task_stream(client) as tasks,
        worker_killed(client, monkeypatch, _dask, call=1, name="_as_completed", after=0),
    ):
        net = vexa.windowed_networks(CODES, "who", "conv", data=ddf)
    # The partitions the lost worker had read were read again.
    reads = [t["key"] for t in tasks.data if "_read_part" in str(t["key"])]
    assert len(reads) > 8
    check_equal(net, vexa.windowed_networks(CODES, "who", "conv", data=table))


def test_empty_partitions(client, table):
    """Partitions without lines (here the second of four, and a table without
    lines) take no part but do not disturb the others."""
    ddf = dd.from_pandas(table, npartitions=N_PARTS)
    kept = ddf.map_partitions(lambda p: p[(p.index < 1500) | (p.index >= 3000)])
    ref = vexa.windowed_networks(CODES, "who", "conv", data=kept.compute())
    net = vexa.windowed_networks(CODES, "who", "conv", data=kept)
    check_equal(net, ref)
    np.testing.assert_array_equal(net.line_segments.compute(), ref.line_segments)
    no_lines = dd.from_pandas(table.iloc[:0], npartitions=1)
    empty = vexa.windowed_networks(CODES, "who", "conv", data=no_lines)
    assert empty.units == [] and empty.unit_networks.shape == (0, 15)


def check_paths(net, ref, reset, lazy):
    """Paths of Dask-made networks, as Dask arrays or computed, equal one
    process's."""
    proj = vexa.project(ref, 3, empty="keep")
    expected = vexa.paths(ref, proj, reset=reset)
    got = vexa.paths(net, proj, reset=reset, compute=not lazy)
    if lazy:
        assert isinstance(got.points, dask.array.Array)
        assert got.points.shape == expected.points.shape
        np.testing.assert_array_equal(got.points.compute(), expected.points)
        assert got._repr_html_() == expected._repr_html_()
        return got
    assert isinstance(got.points, np.ndarray) and not got.points.flags.writeable
    for a in ("points", "line_units", "line_segments"):
        np.testing.assert_array_equal(getattr(got, a), getattr(expected, a))
    assert got.to_frame().equals(expected.to_frame())
    return got


@pytest.mark.parametrize(
    "reset, parts, window, ordered, lazy",
    [
        (None, 4, 3, False, True),
        ("segment", 4, 3, False, False),
        ("segment", 7, None, True, True),
        (None, 1, None, True, False),
        ("segment", 2, 1, False, True),
    ],
)
def test_paths_equal_one_process(client, table, reset, parts, window, ordered, lazy):
    """Every conversation has lines in every partition; with reset None every
    speaker's path crosses conversations."""
    ddf = dd.from_pandas(table, npartitions=parts)
    args = (CODES, "who", "conv")
    net = vexa.windowed_networks(*args, data=ddf, window=window, ordered=ordered)
    ref = vexa.windowed_networks(*args, data=table, window=window, ordered=ordered)
    got = check_paths(net, ref, reset, lazy)
    if lazy:
        with pytest.raises(ValueError, match="needs the points in memory"):
            got.of(ref.units[0])


def test_paths_of_separate_groups(client, table):
    """Speakers of one conversation each, but for one speaker in several:
    with reset None the lines go to buckets by group of conversations joined
    by their speakers, several groups here, each spread over the partitions."""
    rng = np.random.default_rng(7)
    conv = table["conv"].cat.codes.to_numpy().astype(np.int64)
    solo = table.assign(who=conv * 3 + rng.integers(0, 3, len(table)))
    solo.loc[solo.index[::500], "who"] = -1
    ddf = dd.from_pandas(solo, npartitions=5)
    net = vexa.windowed_networks(CODES, "who", "conv", data=ddf, window=2)
    ref = vexa.windowed_networks(CODES, "who", "conv", data=solo, window=2)
    check_paths(net, ref, None, lazy=False)


def test_paths_with_empty_partitions(client, table):
    """A partition without lines, networks of some units (segment ids with no
    line left) and a table without lines."""
    ddf = dd.from_pandas(table, npartitions=N_PARTS)
    kept = ddf.map_partitions(lambda p: p[(p.index < 1500) | (p.index >= 3000)])
    ref = vexa.windowed_networks(CODES, "who", "conv", data=kept.compute(), window=4)
    net = vexa.windowed_networks(CODES, "who", "conv", data=kept, window=4)
    check_paths(net, ref, None, lazy=True)
    some = ref.units[::7]
    check_paths(net.select(some), ref.select(some), "segment", lazy=False)
    no_lines = vexa.windowed_networks(
        CODES, "who", "conv", data=dd.from_pandas(table.iloc[:0], npartitions=1)
    )
    proj = vexa.project(ref, 2)
    for reset, compute in ((None, False), ("segment", True)):
        points = vexa.paths(no_lines, proj, reset=reset, compute=compute).points
        assert points.shape == (0, 2)


def test_segment_groups_follow_chains():
    """Segments joined one by one through shared units form one group; a
    segment sharing no unit is a group of its own (ids in segment order)."""
    from vexa._dask import _segment_groups

    # unit: segments -- 0: 4, 1; 1: 1, 3; 2: 3, 0; 3: 2
    pairs = np.array([[0, 4], [0, 1], [1, 1], [1, 3], [2, 3], [2, 0], [3, 2]])
    np.testing.assert_array_equal(_segment_groups(pairs, 4), [0, 0, 1, 0, 0])
