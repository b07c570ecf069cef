"""Networks.select keeps the chosen units' rows and lines; Networks.mean averages
the normalized networks of each group and fits vexa.plot.network."""

import numpy as np
import pandas as pd
import pytest

import vexa

CODES = ["A", "B", "C", "D"]


@pytest.fixture(scope="module")
def table():
    """60 lines, 6 speakers in 3 conversations (one speaker without lines in one)."""
    rng = np.random.default_rng(11)
    n = 60
    frame = pd.DataFrame((rng.random((n, 4)) < 0.45).astype(int), columns=CODES)
    frame["who"] = rng.choice(["ann", "bob", "cy", "dee", "eve", "fay"], n)
    frame["conv"] = np.repeat(["s1", "s2", "s3"], n // 3)
    return frame


def make(frame, window=3, ordered=False):
    return vexa.windowed_networks(CODES, "who", "conv", data=frame, window=window, ordered=ordered)


@pytest.mark.parametrize(
    "how",
    [
        lambda units: ["eve", "ann", "cy"],
        lambda units: np.isin(units, ["eve", "ann", "cy"]),
        lambda units: [u in ("eve", "ann", "cy") for u in units],
        lambda units: pd.Series(np.isin(units, ["eve", "ann", "cy"])),
        lambda units: pd.Index(["eve", "ann", "cy"]),
    ],
    ids=["labels", "mask", "list-mask", "series-mask", "index"],
)
def test_select_keeps_rows_and_lines(table, how):
    net = make(table)
    sub = net.select(how(net.units))
    wanted = ["eve", "ann", "cy"] if isinstance(how(net.units)[0], str) else None
    expected_units = wanted or [u for u in net.units if u in ("eve", "ann", "cy")]
    assert sub.units == expected_units
    pd.testing.assert_frame_equal(sub.to_frame(), net.to_frame().loc[expected_units])
    # The lines kept are those of the kept units, in table order, with their
    # presence and segments, and each is labelled with its own unit.
    rows = np.flatnonzero(table["who"].isin(expected_units).to_numpy())
    np.testing.assert_array_equal(sub.presence, table[CODES].to_numpy()[rows] > 0)
    np.testing.assert_array_equal(sub.line_segments, net.line_segments[rows])
    assert [sub.units[u] for u in sub.line_units] == table["who"].iloc[rows].tolist()
    assert not sub.line_units.flags.writeable
    assert (sub.code_names, sub.window, sub.threads) == (net.code_names, net.window, net.threads)


@pytest.mark.parametrize("ordered", [False, True])
def test_paths_on_a_selection(table, ordered):
    # Window 1: a line's vector needs no other line, so the selection's paths
    # are the full paths' points of the kept lines.
    net = make(table, window=1, ordered=ordered)
    assert net.select(["bob"]).layout == net.layout
    proj = vexa.project(net, 2)
    keep = ["dee", "bob"]
    rows = table["who"].isin(keep).to_numpy()
    for reset in (None, "segment"):
        got = vexa.paths(net.select(keep), proj, reset=reset)
        np.testing.assert_allclose(
            got.points, vexa.paths(net, proj, reset=reset).points[rows], rtol=0, atol=1e-12
        )
        assert got.to_frame()["unit"].tolist() == table["who"][rows].tolist()
    # Wider windows: the lines kept make the windows, as if the table held
    # only the kept units' lines.
    net = make(table, window=4, ordered=ordered)
    alone = make(table[rows], window=4, ordered=ordered)
    np.testing.assert_allclose(
        vexa.paths(net.select(keep), proj).points,
        vexa.paths(alone, proj).points,
        rtol=0,
        atol=1e-12,
    )


@pytest.mark.parametrize(
    "units, error, match",
    [
        (["ann", "zed"], KeyError, "not found: 'zed'"),
        (["ann", "ann"], ValueError, "given twice: 'ann'"),
        ([True, False], ValueError, r"one value per unit \(6\); got shape \(2,\)"),
        ("ann", TypeError, "units must be a sequence"),
        ([["ann"]], TypeError, "hashable"),
    ],
)
def test_select_errors(table, units, error, match):
    with pytest.raises(error, match=match):
        make(table).select(units)


def test_select_none_and_all(table):
    net = make(table)
    empty = net.select([])
    assert empty.units == [] and empty.unit_networks.shape == (0, 6)
    assert len(empty.line_units) == 0
    same = net.select(np.ones(len(net.units), dtype=bool))
    np.testing.assert_array_equal(same.presence, net.presence)


def test_select_dask_networks(table):
    dd = pytest.importorskip("dask.dataframe")
    import dask

    with dask.config.set(scheduler="synchronous"):
        lazy = vexa.windowed_networks(
            CODES, "who", "conv", data=dd.from_pandas(table, npartitions=3), window=3
        )
        sub = lazy.select(["fay", "bob"])
        expected = make(table).select(["fay", "bob"])
        np.testing.assert_array_equal(sub.unit_networks, expected.unit_networks)
        np.testing.assert_array_equal(sub.line_units.compute(), expected.line_units)
        np.testing.assert_array_equal(sub.presence.compute(), expected.presence)
        np.testing.assert_array_equal(sub.line_segments.compute(), expected.line_segments)
        assert repr(sub) == repr(expected)  # the lines kept are counted


def normalized_by_hand(x):
    norm = np.sqrt((x * x).sum(axis=1, keepdims=True))
    return np.divide(x, norm, out=np.zeros_like(x), where=norm > 0)


@pytest.mark.parametrize("ordered", [False, True])
def test_mean_is_the_group_mean_of_normalized_networks(table, ordered):
    net = make(table, ordered=ordered)
    groups = ["g2", "g1", "g2", "g1", "g1", "g2"][: len(net.units)]
    got = net.mean(groups)
    frame = pd.DataFrame(normalized_by_hand(net.unit_networks), columns=net.connection_names)
    expected = frame.groupby(np.array(groups)).mean()
    np.testing.assert_allclose(got.to_numpy(), expected.to_numpy(), rtol=1e-14, atol=1e-15)
    assert got.index.tolist() == ["g1", "g2"] and got.index.name == "group"
    assert got.columns.tolist() == net.connection_names
    # A Series is read by its index: the unit labels, in any order.
    by_unit = pd.Series(groups, index=net.units).iloc[::-1]
    pd.testing.assert_frame_equal(net.mean(by_unit), got)
    # The frame carries the layout, as to_frame's does: a projection of the
    # means knows the codes.
    assert vexa.project(got, 1).layout == net.layout


def test_mean_with_an_empty_network_and_unsortable_labels():
    net = vexa.windowed_networks(
        [[1, 1, 0], [0, 0, 0], [0, 1, 1]], ["a", "b", "c"], window=1, code_names=list("XYZ")
    )
    got = net.mean([2, "two", 2])  # labels that do not sort: order of first appearance
    assert got.index.tolist() == [2, "two"]
    np.testing.assert_allclose(got.loc[2], [0.5, 0.0, 0.5])  # each unit: one connection, 1.0
    np.testing.assert_array_equal(got.loc["two"], [0.0, 0.0, 0.0])
    # Missing labels: every NaN is one group, after the others.
    missing = net.mean([float("nan"), "x", np.float64("nan")])
    assert missing.index[0] == "x" and np.isnan(missing.index[1]) and len(missing) == 2
    np.testing.assert_allclose(missing.iloc[1], [0.5, 0.0, 0.5])


@pytest.mark.parametrize(
    "groups, error, match",
    [
        (["x"], ValueError, r"one label per unit \(6\); got 1"),
        ("x", TypeError, "groups must be a sequence"),
        (pd.Series(["x"], index=["ann"]), KeyError, "5 units are not in its index"),
        ([[1]] * 6, TypeError, "hashable"),
    ],
)
def test_mean_errors(table, groups, error, match):
    with pytest.raises(error, match=match):
        make(table).mean(groups)


def edge_widths(ax):
    """The widths of the edges drawn: lines (undirected) and arrows (ordered)."""
    from matplotlib.collections import LineCollection
    from matplotlib.patches import FancyArrowPatch

    lines = [c.get_linewidths() for c in ax.collections if isinstance(c, LineCollection)]
    arrows = [p.get_linewidth() for p in ax.patches if isinstance(p, FancyArrowPatch)]
    return sorted([*np.concatenate(lines or [[]]), *arrows])


@pytest.mark.parametrize("ordered", [False, True])
def test_mean_rows_draw_with_plot_network(table, ordered):
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    net = make(table, ordered=ordered)
    groups = ["x", "y", "x", "y", "y", "x"]
    proj = vexa.project(net, 2, groups=groups)
    means = net.mean(groups)
    # The difference of the two rows is the network plot.difference draws.
    drawn = vexa.plot.network(proj, means.loc["y"] - means.loc["x"])
    reference = vexa.plot.difference(proj, net, groups)
    np.testing.assert_allclose(edge_widths(drawn), edge_widths(reference))
    assert len(edge_widths(drawn)) > 0
    # A row in another column order is read by name.
    shuffled = means.loc["x"].iloc[::-1]
    vexa.plot.network(proj, shuffled)
    plt.close("all")
