"""vexa.plot: figures of a projection drawn on given axes, in the projection's coordinates."""

import doctest
import io
import subprocess
import sys
import warnings

import matplotlib
import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.collections import LineCollection  # noqa: E402

import vexa  # noqa: E402
from vexa import modeling, plot  # noqa: E402


@pytest.fixture
def fitted():
    """12 units over 4 codes (6 connections) in two groups that differ."""
    rng = np.random.default_rng(8)
    x = rng.poisson(1.5, (12, 6)).astype(float) + 0.1
    x[:5, 0] += 4.0
    groups = ["old"] * 5 + ["new"] * 7
    net_names = ["Data", "Plan", "Test", "Talk"]
    frame = vexa.windowed_networks(np.eye(4), list("abcd"), code_names=net_names).to_frame()
    frame = frame.iloc[:0].reindex(range(12)).fillna(0.0) + x  # 12 rows, the connection names
    return vexa.project(frame, groups=groups), x, groups


@pytest.fixture
def ax():
    fig, ax = plt.subplots()
    yield ax
    plt.close(fig)


def edges(ax):
    """The network's edges: labelled line collections (error bars are unlabelled)."""
    return [
        c
        for c in ax.collections
        if isinstance(c, LineCollection) and c.get_label() and not c.get_label().startswith("_")
    ]


def pairs(c):
    return [(a, b) for b in range(c) for a in range(b)]


def test_network_puts_codes_at_their_positions_and_edges_on_weights(fitted, ax):
    p, _, _ = fitted
    weights = np.array([2.0, 0.0, -1.0, 0.5, 0.0, -2.0])
    assert plot.network(p, weights, ax=ax) is ax
    names = {t.get_text(): t.xy for t in ax.texts}
    assert list(names) == ["Data", "Plan", "Test", "Talk"]
    np.testing.assert_allclose(list(names.values()), p.node_positions)
    drawn = {}
    for coll, sign in zip(edges(ax), (1, -1)):
        assert coll.get_label() == ("positive" if sign > 0 else "negative")
        for seg, width in zip(coll.get_segments(), coll.get_linewidths()):
            drawn[tuple(map(tuple, seg))] = sign * width
    expected = {}
    for (a, b), w in zip(pairs(4), weights):
        if w:
            seg = (tuple(p.node_positions[a]), tuple(p.node_positions[b]))
            expected[seg] = w * plot.EDGE_WIDTH / 2.0  # widest edge for |w| = 2
    assert drawn.keys() == expected.keys()
    np.testing.assert_allclose([drawn[k] for k in expected], list(expected.values()))
    # Colours by sign; a Series is read by connection name, in any order.
    assert edges(ax)[0].get_colors()[0][0] != edges(ax)[1].get_colors()[0][0]
    fig2, ax2 = plt.subplots()
    shuffled = pd.Series(weights, index=p.connection_names)[::-1]
    plot.network(p, shuffled, ax=ax2)
    np.testing.assert_allclose(
        edges(ax2)[0].get_linewidths(), edges(ax)[0].get_linewidths(), rtol=1e-15
    )
    plt.close(fig2)
    buffer = io.BytesIO()
    ax.figure.savefig(buffer, format="png")
    assert buffer.getvalue()[:8] == b"\x89PNG\r\n\x1a\n"


def test_points_by_group_with_means_and_intervals(fitted, ax):
    p, _, groups = fitted
    plot.points(p, ax=ax, conf_level=0.9)
    new = np.array(groups) == "new"
    scattered = [c.get_offsets() for c in ax.collections if c.get_label().endswith(")")]
    # Sorted labels: "new" then "old", coloured C0 and C1.
    np.testing.assert_allclose(scattered[0], p.points[new])
    np.testing.assert_allclose(scattered[1], p.points[~new])
    _, labels = ax.get_legend_handles_labels()
    assert sorted(labels) == ["new (n = 7)", "new mean, 90% CI", "old (n = 5)", "old mean, 90% CI"]
    for bar, mine in zip(ax.containers, (new, ~new)):
        ci = modeling.mean_ci(p.points[mine], 0.9)
        np.testing.assert_allclose(bar.lines[0].get_xydata()[0], ci[:, 0])
        x_segment = bar.lines[2][0].get_segments()[0]
        np.testing.assert_allclose(sorted(x_segment[:, 0]), ci[0, 1:])
    share = p.variance_explained
    assert ax.get_xlabel() == f"axis 1, new → old ({share[0]:.0%} of variance)"
    assert ax.get_ylabel() == f"axis 2 ({share[1]:.0%} of variance)"
    assert ax.get_aspect() == 1.0
    ax.figure.canvas.draw()
    top = max(t.get_window_extent().y1 for t in ax.get_legend().get_texts())
    assert top < ax.xaxis.label.get_window_extent().y0 + 1  # under the axes and their label


def test_difference_draws_the_groups_difference_and_overlays_points(fitted, ax):
    p, x, groups = fitted
    figures = plt.get_fignums()
    rc = dict(matplotlib.rcParams)
    plot.difference(p, x, groups, ax=ax)
    plot.points(p, ax=ax)
    assert plt.get_fignums() == figures and dict(matplotlib.rcParams) == rc
    z = x / np.linalg.norm(x, axis=1, keepdims=True)
    new = np.array(groups) == "new"
    diff = z[~new].mean(axis=0) - z[new].mean(axis=0)  # "old" minus "new"
    more_old, more_new = edges(ax)
    assert more_old.get_label() == "more in old" and more_new.get_label() == "more in new"
    widths = np.zeros(6)
    for coll, sign in ((more_old, 1), (more_new, -1)):
        for seg, w in zip(coll.get_segments(), coll.get_linewidths()):
            k = next(
                i for i, (a, b) in enumerate(pairs(4)) if np.allclose(seg, p.node_positions[[a, b]])
            )
            widths[k] = sign * w
    np.testing.assert_allclose(widths, diff / np.abs(diff).max() * plot.EDGE_WIDTH, atol=1e-12)
    means = [c.get_offsets()[0] for c in ax.collections if c.get_label().endswith(" mean")]
    np.testing.assert_allclose(means[0], p.points[new].mean(axis=0), atol=1e-12)
    np.testing.assert_allclose(means[1], p.points[~new].mean(axis=0), atol=1e-12)
    labels = ax.get_legend().get_texts()
    assert [t.get_text() for t in labels][:4] == [
        "more in old",
        "more in new",
        "new mean",
        "old mean",
    ]


def test_code_names_cover_no_node_and_stay_inside():
    """The sample's six codes put Performance's name, at its first corner, over
    Constraints' node; names must cover no other node and lie inside the axes."""
    table = pd.read_csv(vexa.datasets.sample_path())
    codes = ["Data", "Constraints", "Performance", "Requests", "Reasoning", "Collaboration"]
    net = vexa.windowed_networks(codes, "unit", ["unit", "conversation"], data=table)
    group = table.groupby("unit")["group"].first()[net.units]
    fig, ax = plt.subplots(figsize=(4, 4.2), layout="constrained")
    plot.difference(vexa.project(net, groups=group), net, group, ax=ax)
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    inside = ax.get_window_extent(renderer)
    names = [t for t in ax.texts if t.get_text() in codes]
    nodes = {t.get_text(): ax.transData.transform(t.xy) for t in names}
    for t in names:
        box = t.get_window_extent(renderer)
        assert inside.x0 <= box.x0 and box.x1 <= inside.x1, t.get_text()
        assert inside.y0 <= box.y0 and box.y1 <= inside.y1, t.get_text()
        for other, (x, y) in nodes.items():
            assert other == t.get_text() or not box.contains(x, y), (t.get_text(), other)
    plt.close(fig)


def test_new_axes_when_none_given(fitted):
    p, x, groups = fitted
    for draw in (lambda: plot.points(p), lambda: plot.network(p, x[0])):
        ax = draw()
        assert ax.figure in map(plt.figure, plt.get_fignums())
        plt.close(ax.figure)


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (
            lambda p, x: plot.network(p, [1.0, 2.0]),
            ValueError,
            "one value per connection (6); got 2",
        ),
        (lambda p, x: plot.network(p, np.full(6, np.nan)), ValueError, "weights"),
        (
            lambda p, x: plot.points(p, ["a"] * 3),
            ValueError,
            "groups must have one label per point",
        ),
        (lambda p, x: plot.difference(p, x, ["a"] * 12), ValueError, "exactly two distinct"),
        (lambda p, x: plot.points(vexa.project(x, 1)), ValueError, "at least 2 axes"),
        (
            lambda p, x: plot.network(vexa.project(x[:, :5]), np.ones(5)),
            ValueError,
            "proj must have code positions",
        ),
        (lambda p, x: plot.points(x), TypeError, "proj must be a Projection"),
    ],
)
def test_invalid_input(fitted, call, exc, text):
    p, x, _ = fitted
    with pytest.raises(exc) as info:
        call(p, x)
    assert text in str(info.value)
    plt.close("all")


def test_docstring_examples():
    import vexa.projection

    for module in (plot, vexa.projection):
        result = doctest.testmod(
            module, optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE
        )
        assert result.attempted > 0 and result.failed == 0
    plt.close("all")


def test_import_is_lazy_and_names_the_extra():
    code = (
        "import sys; import vexa; assert 'matplotlib' not in sys.modules; "
        "sys.modules['matplotlib'] = None; import vexa.plot"
    )
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert run.returncode == 1
    assert 'vexa.plot needs matplotlib, the optional extra "plot": pip install "vexa[plot]"' in (
        run.stderr
    )


# Odd but valid inputs: every unit on one point, all-zero and one-signed
# networks, weights at the ends of float64, a group of one unit.
@settings(max_examples=20)
@given(
    st.lists(st.sampled_from([0.0, 0.0, 1.0, 3.0, 1e-300, 1e300]), min_size=24, max_size=24),
    st.lists(st.sampled_from([0.0, -1.0, 2.0, 5e-324, 1.7e308, -1.7e308]), min_size=6, max_size=6),
    st.integers(1, 3),
)
def test_odd_inputs_draw_and_save(entries, weights, in_first):
    x = np.array(entries).reshape(4, 6)
    groups = ["p"] * in_first + ["q"] * (4 - in_first)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        warnings.filterwarnings("ignore", "[0-9]+ of 4 units have an all-zero network")
        p = vexa.project(x, 2)
        fig, ax = plt.subplots()
        try:
            plot.points(p, groups, ax=ax)
            plot.network(p, weights, ax=ax)
            # Widths follow |weight| relative to the largest, whatever its size.
            widths = np.concatenate([c.get_linewidths() for c in edges(ax)] or [[]])
            assert len(widths) == np.count_nonzero(weights)
            assert np.isfinite(widths).all() and (widths <= plot.EDGE_WIDTH).all()
            plot.difference(p, x, groups, ax=ax)
            fig.savefig(io.BytesIO(), format="png")
        finally:
            plt.close(fig)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf])
def test_nonfinite_weights_name_the_argument(fitted, bad):
    p, _, _ = fitted
    with pytest.raises(ValueError, match="weights must be finite"):
        plot.network(p, [1.0, bad, 0.0, 0.0, 0.0, 0.0])
