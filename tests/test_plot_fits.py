"""Every vexa.plot function draws a figure whose text fits it, without a warning.

The text is measured by the renderer that draws it (matplotlib's window
extents), on a figure of the default size and on a small one, for few and
many groups and long labels.
"""

import warnings

import matplotlib
import numpy as np
import pytest

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.colors import to_rgba  # noqa: E402
from matplotlib.text import Text  # noqa: E402

import vexa  # noqa: E402
from vexa import plot  # noqa: E402


def texts_outside(fig):
    """The parts of `fig` (axes with their labels and legends, figure texts) drawn past its edges.

    Only what is drawn is measured (tick labels outside the view are not).
    """
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    box = fig.bbox
    out = []
    for part in fig.get_children():
        e = part.get_tightbbox(renderer) if part is not fig.patch else None
        if e is not None and (
            e.x0 < box.x0 - 1 or e.y0 < box.y0 - 1 or e.x1 > box.x1 + 1 or e.y1 > box.y1 + 1
        ):
            out.append([t.get_text() for t in part.findobj(Text)][:5])
    return out


@pytest.fixture(scope="module")
def sample():
    table = vexa.datasets.sample()
    codes = list(table.columns[4:])
    net = vexa.windowed_networks(codes, "unit", ["unit", "conversation"], data=table)
    group = [u[0] for u in net.units]
    return net, vexa.project(net, groups=group), group


@pytest.fixture(scope="module")
def followed(sample):
    """B1's and B4's lines taken in turn as one session, their paths, and whether B4 follows B1.

    Few permutations: the figure is what is checked.
    """
    _, proj, _ = sample
    table = vexa.datasets.sample()
    both = table[table["unit"].isin(["B1", "B4"])]
    session = both.assign(second=both["unit"] == "B4").sort_values(["line", "second"])
    side = vexa.windowed_networks(list(table.columns[4:]), "unit", data=session, window=1)
    p = vexa.paths(side, proj, reset="segment")
    return p, vexa.following(p, [("B4", "B1")], max_lag=6, permutations=19, seed=0)


def many_groups(net, k):
    """`k` groups with long labels, over units made by repeating the sample's."""
    x = np.repeat(net.unit_networks, -(-2 * k // len(net.units)), axis=0)[: 2 * k]
    x = x + np.random.default_rng(k).poisson(0.5, x.shape)
    labels = [f"a rather long group label {i % k}" for i in range(len(x))]
    return vexa.project(x, empty="drop"), labels


DRAWINGS = {
    "points": lambda net, p, g, f: plot.points(p, ax=plt.gca()),
    "points, 12 groups": lambda net, p, g, f: plot.points(*many_groups(net, 12), ax=plt.gca()),
    "network": lambda net, p, g, f: plot.network(p, net.normalized().mean(axis=0), ax=plt.gca()),
    "network, codes alone": lambda net, p, g, f: plot.network(p, np.zeros(15), ax=plt.gca()),
    "difference": lambda net, p, g, f: plot.difference(p, net, g, ax=plt.gca()),
    "difference and points": lambda net, p, g, f: plot.points(
        p, ax=plot.difference(p, net, g, ax=plt.gca(), means=False)
    ),
    "following": lambda net, p, g, f: plot.following(f[1], "B4", "B1", ax=plt.gca()),
    "paths": lambda net, p, g, f: plot.paths(f[0], ax=plt.gca()),
}


def test_every_plot_function_is_drawn():
    drawn = {name.split(",")[0] for name in DRAWINGS}
    assert set(plot.__all__) - {"group_colours"} <= drawn


@pytest.mark.parametrize("size", [(7.5, 5.5), (4.0, 3.2)], ids=["default", "small"])
@pytest.mark.parametrize("name", list(DRAWINGS))
def test_text_fits_the_figure_without_warnings(sample, followed, name, size):
    if "12 groups" in name and size[0] < 5:
        pytest.skip("a legend of 12 long group names needs a figure of the default size")
    fig = plt.figure(figsize=size, layout="constrained")
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            DRAWINGS[name](*sample, followed)
            assert texts_outside(fig) == []
    finally:
        plt.close(fig)


def test_default_figure_fits(sample):
    net, p, group = sample
    ax = plot.points(p)
    try:
        assert texts_outside(ax.figure) == []
    finally:
        plt.close(ax.figure)


@pytest.mark.parametrize("n", [0, 1, 2, 10, 11, 20, 21, 60])
def test_group_colours_are_distinct(n):
    colours = [to_rgba(c) for c in plot.group_colours(n)]
    assert len(colours) == n and len(set(colours)) == n
    assert plot.group_colours(min(n, 2)) == ["C0", "C1"][: min(n, 2)]  # as difference colours


@pytest.mark.parametrize("bad,exc", [(-1, ValueError), (2.0, TypeError), ("3", TypeError)])
def test_group_colours_rejects(bad, exc):
    with pytest.raises(exc, match="n must be"):
        plot.group_colours(bad)
