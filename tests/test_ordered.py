"""Ordered networks and the connection layout, against literal references."""

import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import vexa
from vexa import Layout


def literal_lines(present, segments, window, ordered):
    """The rules word for word. The window of line i: the last `window` lines, up
    to and including i, of the lines of i's segment (all of them for None).
    Ordered: a → b when b is on line i and a on a line of the window.
    Undirected: (a, b) when one is on line i and the other in the window."""
    n, c = present.shape
    layout = Layout(tuple(str(j) for j in range(c)), "ordered" if ordered else "undirected")
    lines = np.zeros((n, layout.size))
    for i in range(n):
        same = [j for j in range(i + 1) if segments[j] == segments[i]]
        win = same if window is None else same[-window:]
        near = [any(present[j][a] for j in win) for a in range(c)]
        for k, (a, b) in enumerate(layout.pairs):
            if ordered:
                lines[i, k] = present[i][b] and near[a]
            else:
                lines[i, k] = (present[i][a] and near[b]) or (present[i][b] and near[a])
    return lines


def unit_sums(lines, units):
    ids, labels = pd.factorize(pd.Series(units), sort=False)
    sums = np.zeros((len(labels), lines.shape[1]))
    np.add.at(sums, ids, lines)
    return sums


@st.composite
def tables(draw, max_lines=30, max_codes=5):
    n = draw(st.integers(0, max_lines))
    c = draw(st.integers(0, max_codes))
    present = np.array(draw(st.lists(st.booleans(), min_size=n * c, max_size=n * c)), bool)
    present = present.reshape(n, c)
    units = draw(st.lists(st.sampled_from("uvw"), min_size=n, max_size=n))
    # Interleaved segments: labels drawn line by line, not in runs.
    segments = draw(st.lists(st.sampled_from("ABC"), min_size=n, max_size=n))
    window = draw(st.sampled_from([1, 2, 4, 9, None]))
    return present, units, segments, window


def check(present, units, segments, window, threads=1):
    codes = present.astype(float)
    nets = {
        kind: vexa.windowed_networks(
            codes, units, segments, window=window, threads=threads, ordered=kind
        )
        for kind in (False, True)
    }
    ordered, undirected = nets[True], nets[False]
    lines = ordered.line_networks()
    np.testing.assert_array_equal(lines, literal_lines(present, segments, window, True))
    if len(units):
        np.testing.assert_array_equal(ordered.unit_networks, unit_sums(lines, units))
    n, c = present.shape
    assert ordered.layout == Layout(tuple(str(j) for j in range(c)), "ordered")
    assert lines.shape == (n, c * (c - 1))
    # A line's undirected vector is the elementwise maximum of a → b and b → a.
    np.testing.assert_array_equal(
        undirected.line_networks(), lines.reshape(n, c * (c - 1) // 2, 2).max(axis=2, initial=0.0)
    )


@settings(max_examples=60, deadline=None)
@given(tables())
def test_ordered_rule_and_max_identity(table):
    check(*table)


@pytest.mark.parametrize("n_codes", [0, 1, 2, 8, 9, 12, 16, 17, 70])
@pytest.mark.parametrize("window", [1, 2, 4, None])
def test_code_counts_across_kernels(n_codes, window):
    # 8 codes: one word of connections; 9-12: two and three; 16: four;
    # 17 and 70: code by code (70: code sets of two words).
    rng = np.random.default_rng(n_codes)
    present = rng.random((40, n_codes)) < 0.15
    segments = rng.integers(0, 3, 40).tolist()
    units = rng.integers(0, 4, 40).tolist()
    check(present, units, segments, window)


@pytest.mark.parametrize("n_codes, window", [(6, 4), (13, None), (20, 2)])
def test_threads_give_the_same_networks(n_codes, window):
    # 40,000 lines: split over two threads by groups of interleaved segments.
    rng = np.random.default_rng(7)
    n = 40_000
    codes = (rng.random((n, n_codes)) < 0.2).astype(float)
    segments = rng.integers(0, 200, n)
    units = rng.integers(0, 30, n)
    nets = [
        vexa.windowed_networks(codes, units, segments, window=window, threads=t, ordered=True)
        for t in (1, 2)
    ]
    np.testing.assert_array_equal(nets[0].unit_networks, nets[1].unit_networks)
    lines = nets[1].line_networks()
    np.testing.assert_array_equal(lines, nets[0].line_networks())
    np.testing.assert_array_equal(nets[0].unit_networks, unit_sums(lines, units))
    undirected = vexa.windowed_networks(codes, units, segments, window=window, threads=2)
    np.testing.assert_array_equal(undirected.line_networks(), lines.reshape(n, -1, 2).max(axis=2))


def test_worked_example():
    # Segment A: "ask" then "tell"; segment B interleaved: "tell" then "ask".
    codes = [[1, 0], [0, 1], [0, 1], [1, 0]]
    net = vexa.windowed_networks(
        codes, ["x", "y", "y", "x"], ["A", "B", "A", "B"], code_names=["ask", "tell"], ordered=True
    )
    assert net.connection_names == ["ask → tell", "tell → ask"]
    np.testing.assert_array_equal(net.line_networks(), [[0, 0], [0, 0], [1, 0], [0, 1]])
    np.testing.assert_array_equal(net.unit_networks, [[0, 1], [1, 0]])
    assert net.to_frame().columns.tolist() == ["ask → tell", "tell → ask"]
    assert "ordered" in repr(net)
    back = pickle.loads(pickle.dumps(net))
    assert back.layout == net.layout
    np.testing.assert_array_equal(back.line_networks(), net.line_networks())
    with pytest.raises(TypeError, match="ordered must be True or False; got"):
        vexa.windowed_networks(codes, ["x"] * 4, ordered="yes")


def test_layout_value():
    lay = Layout(("A", "B", "C", "D"), "ordered")
    assert lay.size == 12 and Layout(lay.code_names).size == 6
    # Every connection's index is its position among the pairs, by name or position.
    for k, (a, b) in enumerate(lay.pairs):
        assert lay.index(a, b) == k == lay.index(lay.code_names[a], lay.code_names[b])
    assert [lay.pairs[2 * u] for u in range(6)] == Layout(lay.code_names).pairs
    assert lay.names()[:2] == ["A → B", "B → A"]
    assert pickle.loads(pickle.dumps(lay)) == lay and hash(lay) == hash(
        Layout(lay.code_names, "ordered")
    )
    assert Layout.of_size(12, "ordered") == Layout(("0", "1", "2", "3"), "ordered")
    assert Layout.of_size(7) is None and Layout.of_size(3, "ordered") is None
    with pytest.raises(ValueError, match="kind must be 'undirected' or 'ordered'; got 'up'"):
        Layout(("A",), "up")  # type: ignore[arg-type]
    with pytest.raises(ValueError, match="a and b must be two different codes"):
        lay.index("A", 0)
    with pytest.raises(
        ValueError, match=r"b must be one of the codes \['A', 'B', 'C', 'D'\]; got 'E'"
    ):
        lay.index("A", "E")
    with pytest.raises(ValueError, match="a must be a code position from 0 to 3; got 4"):
        lay.index(4, 0)


@pytest.fixture(scope="module")
def sample_nets():
    rng = np.random.default_rng(3)
    n, c = 600, 5
    codes = (rng.random((n, c)) < 0.3).astype(float)
    units = rng.integers(0, 12, n)
    segments = rng.integers(0, 6, n)
    names = list("VWXYZ")
    return {
        kind: vexa.windowed_networks(codes, units, segments, code_names=names, ordered=kind)
        for kind in (False, True)
    }


def test_projection_of_ordered_networks(sample_nets, tmp_path):
    net = sample_nets[True]
    proj = vexa.project(net, 3)
    assert proj.layout == net.layout and proj.code_names == list("VWXYZ")
    assert vexa.project(net.to_frame(), 3).layout == net.layout
    assert vexa.project(net.unit_networks, layout=net.layout).layout == net.layout
    np.testing.assert_allclose(proj.transform(net), proj.points, atol=1e-12)
    # Centroids: each a → b weighs 1/3 at a and 2/3 at b, literally.
    x = net.unit_networks
    pos = proj.node_positions
    want = np.zeros((len(x), 3))
    for u in range(len(x)):
        for k, (a, b) in enumerate(net.layout.pairs):
            want[u] += x[u, k] * (pos[a] + 2 * pos[b]) / 3
        want[u] /= x[u].sum()
    np.testing.assert_allclose(proj.centroids(net), want, rtol=1e-10, atol=1e-12)
    assert proj.fit_quality.shape == (3, 2)
    # Groups take ordered networks as they take undirected ones.
    g = vexa.project(net, 2, groups=[u % 2 for u in range(len(net.units))])
    assert g.layout == net.layout
    back = pickle.loads(pickle.dumps(proj))
    assert back.layout == proj.layout
    np.testing.assert_array_equal(back.points, proj.points)
    proj.save(tmp_path / "ordered.vexa")
    assert vexa.load(tmp_path / "ordered.vexa").layout == proj.layout
    with pytest.raises(ValueError, match="layout must have one connection per column"):
        vexa.project(net.unit_networks, layout=sample_nets[False].layout)


@pytest.mark.parametrize("reset", [None, "segment"])
def test_paths_on_ordered_networks(sample_nets, reset):
    net = sample_nets[True]
    proj = vexa.project(net, 2)
    p = vexa.paths(net, proj, reset=reset)
    # NumPy: each line's running sum of its unit's line vectors (within its
    # segment with reset="segment"), placed.
    lines = net.line_networks()
    running = np.zeros_like(lines)
    walk = net.line_units if reset is None else net.line_units * 1000 + net.line_segments
    for u in np.unique(walk):
        mine = walk == u
        running[mine] = np.cumsum(lines[mine], axis=0)
    want = proj.transform(running)
    np.testing.assert_allclose(p.points, want, rtol=1e-9, atol=1e-12)
    with pytest.raises(ValueError, match="projection must be fitted on the networks'"):
        vexa.paths(sample_nets[False], proj)


def test_figures_draw_ordered_connections_as_arrows(sample_nets, tmp_path):
    pytest.importorskip("matplotlib")
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import FancyArrowPatch

    net = sample_nets[True]
    proj = vexa.project(net, 2)
    w = np.zeros(net.layout.size)
    w[net.layout.index("V", "W")] = 3.0  # both directions: two bowed arrows
    w[net.layout.index("W", "V")] = 1.0
    w[net.layout.index("X", "Z")] = 2.0  # one direction: a straight arrow
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        ax = vexa.plot.network(proj, w)
        arrows = [p for p in ax.patches if isinstance(p, FancyArrowPatch)]
        assert len(arrows) == 3
        widths = sorted(a.get_linewidth() for a in arrows)
        np.testing.assert_allclose(widths, np.array([1.0, 2.0, 3.0]) * widths[-1] / 3.0)
        bends = sorted(a.get_connectionstyle().rad for a in arrows)
        assert bends[0] == 0.0 and bends[1] == bends[2] > 0.0
        ax.figure.savefig(tmp_path / "network.png")
        groups = [u % 2 for u in range(len(net.units))]
        ax2 = vexa.plot.difference(vexa.project(net, 2, groups=groups), net, groups)
        assert any(isinstance(p, FancyArrowPatch) for p in ax2.patches)
        ax2.figure.savefig(tmp_path / "difference.png")
    plt.close("all")
