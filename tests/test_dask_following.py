"""following on paths of networks made from a Dask DataFrame equals one
process bit for bit: rows, order, values, p-values and q-values, and the
curves. Most cases run on Dask's synchronous scheduler; the last tests run on
a LocalCluster of worker processes, one of which is killed in the middle of a
call."""

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("dask.dataframe")
pytest.importorskip("distributed")
import dask  # noqa: E402
import dask.dataframe as dd  # noqa: E402
from dask_cluster import RERUN, slow_piece, two_workers, worker_killed  # noqa: E402

import vexa  # noqa: E402

CODES = [f"c{j}" for j in range(5)]


@pytest.fixture(scope="module")
def table():
    """2,400 lines of 24 conversations in random order (each spread over
    every partition). Six circles of 4 conversations and 5 speakers each, and
    one speaker (99) in two circles: 5 groups of conversations joined by
    their speakers."""
    rng = np.random.default_rng(11)
    n = 2400
    frame = pd.DataFrame((rng.random((n, 5)) < 0.35).astype(np.int8), columns=CODES)
    conv = rng.integers(0, 24, n)
    who = (conv // 4) * 5 + rng.integers(0, 5, n)
    who[(conv // 4 >= 4) & (rng.random(n) < 0.05)] = 99
    frame["who"] = who
    frame["conv"] = pd.Categorical(conv.astype(str))
    return frame


# Pairs by speaker in no particular order: of one circle, reversed, repeated,
# through the speaker of two circles, and two of speakers sharing no
# conversation.
PAIRS = [(7, 8), (0, 1), (3, 20), (1, 0), (0, 1), (29, 4), (99, 22), (27, 99)]


@pytest.fixture
def small_buckets(monkeypatch):
    """Buckets of a few hundred lines: several for these few lines."""
    from vexa import _dask

    monkeypatch.setattr(_dask, "_BUCKET_LINES", 300)


def assert_same(got, expected):
    pd.testing.assert_frame_equal(got, expected, check_exact=True)
    curves, reference = got.attrs["following"], expected.attrs["following"]
    for name in ("lags", "mean", "low", "high"):
        np.testing.assert_array_equal(getattr(curves, name), getattr(reference, name))


def both(frame, ddf, *, window, ordered, reset, compute, proj=None):
    """Paths of the Dask-made networks and of the pandas-made ones."""
    args = (CODES, "who", "conv")
    ref = vexa.windowed_networks(*args, data=frame, window=window, ordered=ordered)
    net = vexa.windowed_networks(*args, data=ddf, window=window, ordered=ordered)
    proj = vexa.project(ref, 3, empty="keep") if proj is None else proj
    return (
        vexa.paths(net, proj, reset=reset, compute=compute),
        vexa.paths(ref, proj, reset=reset),
    )


@pytest.mark.parametrize(
    "parts, statistic, by, permutations, stop_after, given, reset, ordered, compute",
    [
        (3, "rows", "segment", 30, 10, False, "segment", False, False),
        (1, "lines", "pair", 30, None, False, "segment", True, True),
        (4, "path", "segment", 20, 3, True, "segment", False, True),
        (2, "path", "pair", 0, 10, False, None, False, False),
        (5, "rows", "pair", 25, 5, True, "segment", False, False),
        (3, "lines", "segment", 0, 10, True, None, True, False),
        (6, "path", "pair", 20, None, True, "segment", True, False),
    ],
)
def test_equals_one_process(
    table,
    small_buckets,
    parts,
    statistic,
    by,
    permutations,
    stop_after,
    given,
    reset,
    ordered,
    compute,
):
    ddf = dd.from_pandas(table, npartitions=parts)
    with dask.config.set(scheduler="sync"):
        lazy, ref = both(table, ddf, window=3, ordered=ordered, reset=reset, compute=compute)
        kw = dict(statistic=statistic, by=by, permutations=permutations, max_lag=6)
        kw.update(stop_after=stop_after, seed=17, pairs=PAIRS if given else None)
        got = vexa.following(lazy, **kw)
    expected = vexa.following(ref, **kw)
    assert_same(got, expected)
    if permutations:
        assert expected["p_value"].notna().any()
    if by == "pair" and given:
        # The pairs sharing no conversation have rows, without a lag.
        assert expected["n_segments"].eq(0).sum() == 2


def test_many_units_in_short_segments(small_buckets):
    """Conversations of 4 lines and more speakers than a bucket has lines
    (the sweep then gets lines of its own, in a segment of its own), with
    max_lag beyond every conversation."""
    rng = np.random.default_rng(3)
    n = 800
    frame = pd.DataFrame((rng.random((n, 5)) < 0.4).astype(np.int8), columns=CODES)
    frame["who"] = rng.integers(0, 500, n)
    frame["conv"] = np.arange(n) // 4
    ddf = dd.from_pandas(frame, npartitions=3)
    kw = dict(max_lag=15, min_pairs=1, permutations=10, seed=5)
    with dask.config.set(scheduler="sync"):
        lazy, ref = both(frame, ddf, window=2, ordered=False, reset="segment", compute=False)
        for by in ("segment", "pair"):
            got, expected = vexa.following(lazy, by=by, **kw), vexa.following(ref, by=by, **kw)
            assert_same(got, expected)
            assert len(expected) > 100 and len(expected.attrs["following"].lags) == 9


def test_empty_partitions_and_no_lines(table):
    """A partition without lines, the networks of some units (conversations
    with no line left) and a table without lines, on the threaded scheduler."""
    ddf = dd.from_pandas(table, npartitions=4)
    kept = ddf.map_partitions(lambda p: p[(p.index < 600) | (p.index >= 1200)])
    with dask.config.set(scheduler="threads"):
        lazy, ref = both(
            kept.compute(), kept, window=None, ordered=False, reset="segment", compute=False
        )
        some = ref.units[::3]
        kw = dict(statistic="lines", permutations=20, seed=2)
        for by in ("segment", "pair"):
            assert_same(vexa.following(lazy, by=by, **kw), vexa.following(ref, by=by, **kw))
        sub = vexa.paths(lazy.networks.select(some), lazy.projection, reset="segment")
        expected = vexa.paths(ref.networks.select(some), ref.projection, reset="segment")
        assert_same(vexa.following(sub, **kw), vexa.following(expected, **kw))
        none = dd.from_pandas(table.iloc[:0], npartitions=1)
        empty, empty_ref = both(
            table.iloc[:0],
            none,
            window=None,
            ordered=False,
            reset=None,
            compute=False,
            proj=ref.projection,
        )
        for by in ("segment", "pair"):
            got = vexa.following(empty, by=by, statistic="path", permutations=5)
            assert got.empty
            assert_same(got, vexa.following(empty_ref, by=by, statistic="path", permutations=5))


def test_path_null_needs_reset_by_segment(table):
    ddf = dd.from_pandas(table, npartitions=2)
    with dask.config.set(scheduler="sync"):
        lazy, _ = both(table, ddf, window=3, ordered=False, reset=None, compute=False)
        with pytest.raises(ValueError, match="got reset=None over 24 segments"):
            vexa.following(lazy, statistic="path", permutations=5)


# The cluster's tests come last: once its client exists, it is Dask's default.
@pytest.fixture(scope="module")
def client():
    with two_workers() as c:
        yield c


def test_on_worker_processes(client, table):
    ddf = dd.from_pandas(table, npartitions=3)
    lazy, ref = both(table, ddf, window=2, ordered=False, reset="segment", compute=False)
    for by in ("segment", "pair"):
        kw = dict(by=by, statistic="path", permutations=30, stop_after=5, seed=8)
        assert_same(vexa.following(lazy, **kw), vexa.following(ref, **kw))


def test_tasks_grow_linearly_in_partitions(client, table, small_buckets):
    """A dozen tasks per partition (most of them remaking its lines' ids and
    codes) and a few per bucket, here 8 buckets: never one per pair of them."""
    from distributed import get_task_stream

    counts = {}
    for parts in (4, 16):
        ddf = dd.from_pandas(table, npartitions=parts)
        lazy, _ = both(table, ddf, window=2, ordered=False, reset="segment", compute=True)
        with get_task_stream(client) as tasks:
            vexa.following(lazy)
        keys = [t["key"][0] if isinstance(t["key"], tuple) else t["key"] for t in tasks.data]
        counts[parts] = sum(not k.startswith("frompandas") for k in keys)
    assert counts[16] - counts[4] <= 13 * 12, counts


@pytest.mark.skipif(RERUN, reason="runs once, in the plain suite")
def test_lost_worker_changes_nothing(client, table, monkeypatch):
    """One worker process is killed while the lines are shuffled and swept;
    its nanny starts it again, Dask recomputes what was lost, and the result
    is the one of one process."""
    from vexa import _dask_following

    ddf = dd.from_map(slow_piece, range(8), table=table, parts=8)
    lazy, ref = both(table, ddf, window=3, ordered=False, reset="segment", compute=False)
    kw = dict(statistic="lines", permutations=200, stop_after=None, seed=4)
    with worker_killed(client, monkeypatch, _dask_following, call=1):
        got = vexa.following(lazy, **kw)
    assert_same(got, vexa.following(ref, **kw))
