"""Figures of a projection: unit points, networks drawn on the codes, two groups' difference.

Needs matplotlib: ``pip install "vexa[plot]"``. Each function draws on the
``ax`` it is given, or on a new figure's axes when ``ax`` is None, and returns
the axes. Nothing global changes: no style, no rcParams, no current figure
beyond the one created when ``ax`` is None. All functions draw in the
coordinates of the projection (axes 1 and 2), so they overlay on one axes.
"""

from __future__ import annotations

import math
from collections.abc import Hashable, Iterable, Sequence
from typing import Any

import numpy as np
from _vexa import normalization

from . import _validation as _v
from .modeling import mean_ci
from .networks import FloatArray, Networks
from .projection import Projection, check_groups, members, ordered_labels

try:
    from matplotlib.axes import Axes
    from matplotlib.collections import LineCollection
    from matplotlib.patches import FancyArrowPatch
except ImportError as e:  # the optional extra is not installed
    raise ImportError(
        'vexa.plot needs matplotlib, the optional extra "plot": pip install "vexa[plot]"'
    ) from e

__all__ = ["points", "network", "difference", "group_colours", "following", "paths"]

# The widest edge, in points; the others in proportion to their |weight|.
EDGE_WIDTH = 6.0
# The legend's distance below the axes, in font sizes: room for the tick
# labels and the axis label.
LEGEND_GAP = 3.6
# Up to this many groups, the legend names each group's mean; beyond, one
# entry stands for all the means.
FEW_GROUPS = 4
# Room around the nodes of a network for the code names beside them, as a
# share of the data's range on each side.
NAMES_MARGIN = 0.3
# Ordered connections: the bend of an arrow whose reverse also carries
# weight (the two arrows bow apart), the widest arrow's share of EDGE_WIDTH
# (a pair can carry two), and the arrow head's length per point of line width
# (at least _HEAD_MIN points). Lighter arrows are more transparent, from
# _ALPHA_MIN to 0.85, so that many light ones do not hide the heavy ones.
_BEND, _ARROW_WIDTH, _HEAD_PER_WIDTH, _HEAD_MIN, _ALPHA_MIN = 0.22, 0.7, 1.6, 5.0, 0.3
# Edge colours by the sign of their weight when no groups name the signs.
POSITIVE, NEGATIVE = "0.3", "tab:red"


def points(
    proj: Projection,
    groups: Sequence[Hashable] | Any = None,
    *,
    ax: Axes | None = None,
    conf_level: float = 0.95,
) -> Axes:
    """The units' points on axes 1 and 2, coloured by group, with each group's mean and CI.

    Parameters
    ----------
    proj : Projection
        A projection with at least 2 axes.
    groups : sequence of hashable, length units, optional
        The group of each point. Default: the groups `proj` was fitted with,
        else one group. Groups are coloured in sorted order of their labels
        (order of first appearance when labels do not compare) by
        :func:`group_colours`: C0, C1, ... up to ten groups, as
        :func:`difference` colours two. The legend, below the axes, names
        each group's mean up to four groups; beyond, one entry stands for
        all the means.
    ax : matplotlib.axes.Axes, optional
        Where to draw. Default: the axes of a new figure.
    conf_level : float, default 0.95
        Level of the t-based confidence interval of each group's mean, drawn
        as error bars on both axes.

    Returns
    -------
    matplotlib.axes.Axes

    Raises
    ------
    TypeError
        `proj` is not a Projection, or `groups` is not a sequence.
    ValueError
        `proj` has fewer than 2 axes, `groups` has not one label per point,
        or `conf_level` is not in (0, 1).

    See Also
    --------
    vexa.plot.difference : Where two groups' networks differ, on the same axes.
    vexa.modeling.mean_ci : The intervals drawn.
    vexa.plot.group_colours : The colours of the groups.

    Examples
    --------
    >>> import vexa
    >>> p = vexa.project([[3, 1, 0], [2, 2, 1], [0, 1, 3], [1, 0, 2]], groups=list("aabb"))
    >>> ax = points(p)
    >>> ax.get_xlabel()
    'axis 1, a → b (82% of variance)'
    """
    _check_plane(proj)
    pts = proj.points[:, :2]
    if groups is None:
        groups = proj.groups
    if groups is None:
        labels: list[Hashable] = ["units"] * len(pts)
    else:
        if isinstance(groups, (str, bytes)) or not isinstance(groups, Iterable):
            _v.fail_type("groups", "a sequence of labels, one per point", groups)
        labels = list(groups)
        if len(labels) != len(pts):
            raise ValueError(
                f"groups must have one label per point ({len(pts)}); got {len(labels)}"
            )
    ax = _axes(ax)
    order = ordered_labels(labels)
    # Beyond a few groups, one legend entry per group and one for all the means.
    each_mean = len(order) <= FEW_GROUPS
    for i, (g, colour) in enumerate(zip(order, group_colours(len(order)))):
        mine = pts[members(labels, g)]
        ax.scatter(
            mine[:, 0],
            mine[:, 1],
            s=24,
            color=colour,
            alpha=0.5,
            lw=0,
            label=f"{g} (n = {len(mine)})",
        )
        ci = mean_ci(mine, conf_level)
        ax.errorbar(
            ci[0, 0],
            ci[1, 0],
            xerr=[[ci[0, 0] - ci[0, 1]], [ci[0, 2] - ci[0, 0]]],
            yerr=[[ci[1, 0] - ci[1, 1]], [ci[1, 2] - ci[1, 0]]],
            fmt="s",
            ms=8,
            color=colour,
            mec="black",
            ecolor="black",
            elinewidth=1.2,
            capsize=4,
            zorder=5,
            label=(
                f"{g} mean, {conf_level:.0%} CI"
                if each_mean
                else (f"group means, {conf_level:.0%} CI" if i == 0 else "_")
            ),
        )
    _finish(ax, proj)
    return ax


def network(proj: Projection, weights: Any, *, ax: Axes | None = None) -> Axes:
    """A network drawn on the codes: nodes at ``node_positions``, one edge per nonzero weight.

    Edge widths are proportional to the absolute weight (the largest is 6 points wide);
    positive weights are dark grey, negative ones red, so a difference
    network shows both. The coordinates are those of :func:`points`.

    Parameters
    ----------
    proj : Projection
        A projection with at least 2 axes and code positions.
    weights : array-like, shape (connections,), or pandas.Series
        One weight per fitted connection; a Series indexed by the connection
        names is read by name.
    ax : matplotlib.axes.Axes, optional
        Where to draw. Default: the axes of a new figure.

    Returns
    -------
    matplotlib.axes.Axes

    Raises
    ------
    TypeError
        `weights` is not real-valued.
    ValueError
        `proj` has fewer than 2 axes or no code positions; `weights` has not
        one finite value per connection.

    See Also
    --------
    vexa.plot.difference : Two groups' mean networks subtracted.
    vexa.Projection : The code positions drawn.

    Examples
    --------
    >>> import vexa
    >>> p = vexa.project([[3, 1, 0], [2, 2, 1], [0, 1, 3], [1, 0, 2]])
    >>> ax = network(p, [1.0, -0.5, 0.0])
    >>> [t.get_text() for t in ax.texts]
    ['0', '1', '2']
    """
    ax = _axes(ax)
    _draw_network(ax, proj, weights, ("positive", POSITIVE), ("negative", NEGATIVE))
    _finish(ax, proj, NAMES_MARGIN)
    return ax


def difference(
    proj: Projection,
    networks: Networks | Any,
    groups: Sequence[Hashable] | Any,
    *,
    ax: Axes | None = None,
    means: bool = True,
) -> Axes:
    """Where two groups' networks differ, drawn on the codes, with the two group means.

    The edges are the mean normalized network of the second group (in
    sorted order of the labels) minus that of the first: an edge has the
    colour of the group whose networks hold more of it (C0 the first, C1 the
    second, as in :func:`points`), and a width proportional to the
    difference. Each group's mean point is marked with its label.

    Parameters
    ----------
    proj : Projection
        A projection with at least 2 axes and code positions.
    networks : Networks, array-like or pandas.DataFrame, shape (units, connections)
        The units' networks, over the fitted connections; each is normalized
        to unit length, an all-zero network staying zero.
    groups : sequence of hashable, length units
        The group of each unit: exactly two distinct labels.
    ax : matplotlib.axes.Axes, optional
        Where to draw. Default: the axes of a new figure.
    means : bool, default True
        Mark each group's mean point. Pass False when :func:`points` draws
        them (with their confidence intervals) on the same axes.

    Returns
    -------
    matplotlib.axes.Axes

    Raises
    ------
    TypeError
        `networks` is not real-valued, `groups` is not a sequence, or
        `means` is not a bool.
    ValueError
        `proj` has fewer than 2 axes or no code positions; `networks` is not
        valid for ``proj.transform``; `groups` has not one label per unit or
        other than two distinct labels.

    See Also
    --------
    vexa.plot.points : The units and group means on the same axes.
    vexa.plot.network : One network drawn on the codes.

    Examples
    --------
    >>> import vexa
    >>> x = [[3, 1, 0], [2, 2, 1], [0, 1, 3], [1, 0, 2]]
    >>> p = vexa.project(x, groups=list("aabb"))
    >>> ax = difference(p, x, list("aabb"))
    >>> ax.get_legend_handles_labels()[1]
    ['more in b', 'more in a', 'a mean', 'b mean']
    """
    _check_plane(proj)
    mark_means = _v.flag(means, "means")
    x = proj._networks_in_space(networks)
    labels = check_groups(groups, x.shape[0])
    first, second = ordered_labels(labels)
    in_second = members(labels, second)
    normalized = normalization.normalize_networks(x)
    diff = normalized[in_second].mean(axis=0) - normalized[~in_second].mean(axis=0)
    ax = _axes(ax)
    _draw_network(ax, proj, diff, (f"more in {second}", "C1"), (f"more in {first}", "C0"))
    if mark_means:
        pts = proj.transform(x)[:, :2]
        for i, (g, mine) in enumerate(((first, ~in_second), (second, in_second))):
            ax.scatter(
                pts[mine, 0].mean(),
                pts[mine, 1].mean(),
                s=110,
                marker="D",
                color=f"C{i}",
                edgecolor="black",
                zorder=6,
                label=f"{g} mean",
            )
    _finish(ax, proj, NAMES_MARGIN)
    return ax


def group_colours(n: int) -> list[Any]:
    """One distinct colour per group, for any number of groups.

    Up to ten groups take matplotlib's colour cycle, C0 ... C9 (as
    :func:`difference` colours its two groups); up to twenty, the paired
    shades of the "tab20" map; beyond, evenly spaced hues of "turbo", so
    that no two groups share a colour.

    Parameters
    ----------
    n : int >= 0
        The number of groups.

    Returns
    -------
    list
        `n` matplotlib colours.

    Raises
    ------
    ValueError
        `n` is negative.

    See Also
    --------
    points : Draws each group in these colours.

    Examples
    --------
    >>> group_colours(3)
    ['C0', 'C1', 'C2']
    >>> len(set(map(tuple, group_colours(30))))
    30
    """
    count = _v.integer(n, "n", low=0, high=math.inf, floats=False)
    if count <= 10:
        return [f"C{i}" for i in range(count)]
    from matplotlib import colormaps

    if count <= 20:
        return [tuple(c) for c in colormaps["tab20"](np.arange(count))]
    return [tuple(c) for c in colormaps["turbo"](np.linspace(0.05, 0.95, count))]


def _check_plane(proj: Projection) -> None:
    if not isinstance(proj, Projection):
        _v.fail_type("proj", "a Projection (made by vexa.project)", proj)
    if proj.points.shape[1] < 2:
        raise ValueError(
            f"proj must have at least 2 axes to draw; got {proj.points.shape[1]} "
            "(pass n_components=2 or more to project)"
        )


def _axes(ax: Axes | None) -> Axes:
    """`ax`, or the axes of a new figure (the only pyplot call: the figure is the caller's)."""
    if ax is not None:
        return ax
    import matplotlib.pyplot as plt

    _, new = plt.subplots(figsize=(7.5, 5.5), layout="constrained")
    return new


def _weights(proj: Projection, weights: Any) -> FloatArray:
    """`weights` as one finite float per fitted connection, a Series read by name."""
    names = proj.connection_names
    index = getattr(weights, "index", None)
    if names is not None and index is not None and hasattr(weights, "reindex"):
        given = [str(i) for i in index]
        missing = [n for n in names if n not in given]
        if missing or len(given) != len(names):
            raise ValueError(f"weights must have the fitted connections {names}; got {given}")
        weights = weights.set_axis(given).reindex(names)
    w = _v.array1d(weights, "weights")
    if len(w) != proj.loadings.shape[0]:
        raise ValueError(
            f"weights must have one value per connection ({proj.loadings.shape[0]}); got {len(w)}"
        )
    _v.reject_nonfinite(w, "weights")
    return w


def _draw_network(
    ax: Axes,
    proj: Projection,
    weights: Any,
    positive: tuple[str, str],
    negative: tuple[str, str],
) -> None:
    """Edges by sign (label, colour), width in proportion to |weight|, then the named codes.
    Ordered connections are arrows from source to target; where both directions of
    a pair carry weight, two arrows bowed apart."""
    _check_plane(proj)
    if proj.node_positions is None or proj.layout is None:
        raise ValueError(
            f"proj must have code positions to draw a network; its {proj.loadings.shape[0]} "
            "connections are not the pairs of some number of codes"
        )
    w = _weights(proj, weights)
    nodes = proj.node_positions[:, :2]
    first, second = proj.layout.endpoints()
    pairs: Any = np.column_stack([first, second])
    largest = float(np.abs(w).max(initial=0.0))
    for (label, colour), side in ((positive, w > 0.0), (negative, w < 0.0)):
        if not side.any():
            continue
        if proj.layout.ordered:
            _draw_arrows(ax, nodes, pairs, w, side, largest, label, colour)
            continue
        edges = LineCollection(
            nodes[pairs[side]],
            linewidths=EDGE_WIDTH * (np.abs(w[side]) / largest),  # no overflow near float64's top
            colors=colour,
            alpha=0.75,
            capstyle="round",
            zorder=2,
            label=label,
        )
        ax.add_collection(edges, autolim=True)
    if proj.layout.ordered:  # arrows do not extend the data limits: the nodes do
        ax.update_datalim(nodes)
    ax.scatter(nodes[:, 0], nodes[:, 1], s=40, color="white", edgecolor="black", lw=1.2, zorder=7)
    ax.autoscale_view()
    _name_nodes(ax, nodes, proj.layout.code_names)


def _name_nodes(ax: Axes, nodes: FloatArray, names: tuple[str, ...]) -> None:
    """Each name just outside its node, at the first corner (away from the centre
    of the codes first) where it covers no other node and no name placed
    before; then the data limits widen to hold the names."""
    away = nodes - nodes.mean(axis=0)
    canvas: Any = ax.figure.canvas
    renderer = canvas.get_renderer() if hasattr(canvas, "get_renderer") else None
    at = ax.transData.transform(nodes)
    radius = 6.0 * ax.figure.dpi / 72.0  # a node's marker and a little space, in pixels
    placed: list[Any] = []
    texts = []
    for k, (name, (px, py), (dx, dy)) in enumerate(zip(names, nodes, away)):
        sx, sy = (1.0 if dx >= 0 else -1.0), (1.0 if dy >= 0 else -1.0)
        text = ax.annotate(
            name,
            (px, py),
            xytext=(0.0, 0.0),
            textcoords="offset points",
            fontsize=9,
            zorder=8,
            bbox={"boxstyle": "round,pad=0.15", "fc": "white", "ec": "none", "alpha": 0.7},
        )
        for corner in ((sx, sy), (sx, -sy), (-sx, sy), (-sx, -sy)):
            _at_corner(text, corner)
            if renderer is None:
                break
            box = text.get_window_extent(renderer)
            others = np.delete(at, k, axis=0)
            near = (
                (others[:, 0] > box.x0 - radius)
                & (others[:, 0] < box.x1 + radius)
                & (others[:, 1] > box.y0 - radius)
                & (others[:, 1] < box.y1 + radius)
            )
            if not near.any() and not any(box.overlaps(b) for b in placed):
                break
        else:
            _at_corner(text, (sx, sy))  # nowhere free: the first choice
        if renderer is not None:
            placed.append(text.get_window_extent(renderer))
        texts.append(text)
    _keep_inside(ax, texts)


def _at_corner(text: Any, corner: tuple[float, float]) -> None:
    """Put an annotation 6 points off its anchor towards `corner` (signs of x, y)."""
    sx, sy = corner
    text.xyann = (6.0 * sx, 6.0 * sy)
    text.set_horizontalalignment("left" if sx > 0 else "right")
    text.set_verticalalignment("bottom" if sy > 0 else "top")


def _keep_inside(ax: Axes, texts: list[Any]) -> None:
    """Widen the data limits so that the texts (placed in points off their
    anchors) lie inside the axes rather than over its ticks. The extents are
    measured at the current size of the axes; widening the limits only
    shrinks them in data units, so one pass is enough."""
    canvas: Any = ax.figure.canvas
    if not texts or not hasattr(canvas, "get_renderer"):
        return
    renderer = canvas.get_renderer()
    to_data = ax.transData.inverted()
    for text in texts:
        box = text.get_window_extent(renderer)
        ax.update_datalim(to_data.transform([[box.x0, box.y0], [box.x1, box.y1]]))
    ax.autoscale_view()


def _draw_arrows(
    ax: Axes,
    nodes: FloatArray,
    pairs: Any,
    w: FloatArray,
    side: Any,
    largest: float,
    label: str,
    colour: str,
) -> None:
    """One arrow per connection a → b of `side`, width in proportion to |weight|,
    bowed when b → a is drawn too (the pair's two connections sit side by side:
    2u and 2u + 1)."""
    drawn = w != 0.0
    reverse = drawn.reshape(-1, 2)[:, ::-1].reshape(-1)
    chosen = np.flatnonzero(side)
    # The heaviest last, on top.
    by_weight = chosen[np.argsort(np.abs(w[chosen]), kind="stable")]
    for j in by_weight:
        share = abs(float(w[j])) / largest
        width = _ARROW_WIDTH * EDGE_WIDTH * share
        head = max(_HEAD_MIN, _HEAD_PER_WIDTH * width)
        a, b = pairs[j]
        arrow = FancyArrowPatch(
            tuple(nodes[a]),
            tuple(nodes[b]),
            arrowstyle=f"-|>,head_length={head / 10:.3f},head_width={head / 20:.3f}",
            connectionstyle=f"arc3,rad={_BEND if reverse[j] else 0.0}",
            mutation_scale=10.0,
            linewidth=width,
            color=colour,
            alpha=_ALPHA_MIN + (0.85 - _ALPHA_MIN) * share,
            shrinkA=5.0,
            shrinkB=6.0,
            zorder=2,
            label=label if j == by_weight[-1] else None,  # the legend shows the heaviest
        )
        ax.add_patch(arrow)


def _finish(ax: Axes, proj: Projection, margin: float = 0.08) -> None:
    """Axis labels with each axis's share of the variance, equal aspect, the legend below.

    `margin` is the share of the data's range left free around it: wider
    where code names stand beside the outermost nodes (a function drawn
    later on the same axes keeps the wider one).
    """
    share = proj.variance_explained
    names = ["axis 1", "axis 2"]
    if proj.group_labels is not None:
        first, second = proj.group_labels
        names[0] = f"axis 1, {first} \N{RIGHTWARDS ARROW} {second}"
    x_name, y_name = (
        name if np.isnan(share[j]) else f"{name} ({share[j]:.0%} of variance)"
        for j, name in enumerate(names)
    )
    ax.set_xlabel(x_name)
    ax.set_ylabel(y_name)
    for line in (ax.axhline, ax.axvline):
        line(0.0, color="0.8", lw=0.6, zorder=0)
    ax.set_aspect("equal", adjustable="datalim")
    ax.margins(max(margin, ax.get_xmargin(), ax.get_ymargin()))
    # Below the axes, under the axis label (the gap is in points, so it holds
    # for any size of axes; a figure with constrained layout makes room for
    # it), rebuilt from every labelled artist so that functions drawn on one
    # axes share one legend. Nothing labelled (codes alone): no legend.
    handles, _ = ax.get_legend_handles_labels()
    if handles:
        ax.legend(
            loc="upper center",
            bbox_to_anchor=(0.5, 0.0),
            borderaxespad=LEGEND_GAP,
            ncols=min(2 if len(handles) <= 8 else 3, len(handles)),
            frameon=False,
            fontsize=8,
        )


def following(
    result: Any, a: Hashable, b: Hashable, *, segment: int | None = None, ax: Axes | None = None
) -> Axes:
    """The mean distance by lag of one row of :func:`vexa.following`, with the
    null's pointwise 95% band and the best lag marked.

    Parameters
    ----------
    result : pandas.DataFrame
        Returned by :func:`vexa.following` (its rows keep their labels; the
        curves are in ``result.attrs["following"]``).
    a, b : hashable
        The row's units.
    segment : int, optional
        The row's segment, needed when the result is by segment and the pair
        has rows in several.
    ax : matplotlib Axes, optional

    Returns
    -------
    matplotlib Axes

    Raises
    ------
    TypeError
        `result` is not a result of :func:`vexa.following`.
    ValueError
        No row, or several rows, for (a, b) (and `segment`).

    Examples
    --------
    >>> import vexa
    >>> codes = [[1, 1, 0], [1, 1, 0], [0, 0, 1], [0, 0, 1], [1, 0, 1], [1, 0, 1]]
    >>> net = vexa.windowed_networks(codes, list("ababab"), window=1)
    >>> p = vexa.paths(net, vexa.project(net))
    >>> res = vexa.following(p, max_lag=2, permutations=19, seed=0)
    >>> vexa.plot.following(res, "a", "b")  # doctest: +SKIP
    """
    curves = getattr(result, "attrs", {}).get("following")
    if curves is None:
        _v.fail_type("result", "a DataFrame returned by vexa.following", result)
    keep = (result["a"] == a) & (result["b"] == b)
    if segment is not None and "segment" in result:
        keep &= result["segment"] == segment
    rows = result.index[keep.to_numpy()]
    if len(rows) != 1:
        raise ValueError(
            f"result must hold one row for a={a!r}, b={b!r}"
            + ("" if segment is None else f", segment={segment!r}")
            + f"; got {len(rows)}"
            + (" (pass segment=)" if len(rows) > 1 else "")
        )
    r = int(rows[0])
    ax = _axes(ax)
    lags, mean = curves.lags, curves.mean[r]
    low, high = curves.low[r], curves.high[r]
    band = ~np.isnan(low)
    if band.any():
        # One bar per lag: the band is pointwise, and lags without a mean
        # leave gaps.
        ax.vlines(lags[band], low[band], high[band], color="0.8", lw=5, label="null, pointwise 95%")
    # NaN (lags compared too rarely) breaks the line.
    ax.plot(lags, mean, "o-", color="tab:blue", ms=3.5, lw=1.2, label="observed")
    best = result.loc[rows[0], "best_lag"]
    if result.loc[rows[0], "n_compared"] > 0:
        lag = int(best)
        ax.axvline(lag, color="tab:red", lw=1.0, ls="--", label=f"best lag {lag}")
        ax.plot([lag], [result.loc[rows[0], "best_distance"]], "o", color="tab:red", ms=6)
    ax.axvline(0, color="0.7", lw=0.6, zorder=0)
    ax.set_xlabel(f"lag (lines; positive: {b} after {a})")
    ax.set_ylabel("mean distance")
    title = f"{b} following {a}"
    if "p_value" in result:
        title += (
            f"   p = {result.loc[rows[0], 'p_value']:.3g}, q = {result.loc[rows[0], 'q_value']:.3g}"
        )
    ax.set_title(title, fontsize=10)
    ax.legend(frameon=False, fontsize=9)
    return ax


def paths(
    paths: Any,
    *,
    units: Iterable[Hashable] | None = None,
    segment: int | None = None,
    ax: Axes | None = None,
) -> Axes:
    """Units' paths in the space: each unit's points in table order, joined.

    Parameters
    ----------
    paths : Paths
        From :func:`vexa.paths`, with at least 2 components.
    units : iterable of hashable, optional
        The units to draw; default every unit of the paths.
    segment : int, optional
        Only the lines of this segment id.
    ax : matplotlib Axes, optional

    Returns
    -------
    matplotlib Axes

    Raises
    ------
    TypeError
        `paths` is not a Paths.
    ValueError
        Fewer than 2 components; a unit that is not in the paths.

    Examples
    --------
    >>> import vexa
    >>> net = vexa.windowed_networks([[1, 1, 0], [0, 1, 1], [1, 0, 1]], ["a", "b", "a"])
    >>> p = vexa.paths(net, vexa.project(net, 2, empty="keep"))
    >>> vexa.plot.paths(p, units=["a"])  # doctest: +SKIP
    """
    from ._paths import Paths

    if not isinstance(paths, Paths):
        _v.fail_type("paths", "a Paths (from vexa.paths)", paths)
    if paths.points.shape[1] < 2:
        raise ValueError(
            f"paths must have at least 2 components to draw; got {paths.points.shape[1]}"
        )
    chosen = list(paths.units) if units is None else list(units)
    for unit in chosen:
        if unit not in paths.units:
            raise ValueError(f"units must be units of the paths; got {unit!r}")
    ax = _axes(ax)
    for unit in chosen:
        pts = paths.of(unit, segment)
        if len(pts) == 0:
            continue
        (line,) = ax.plot(pts[:, 0], pts[:, 1], "-", lw=1.0, alpha=0.8, label=str(unit))
        ax.plot(pts[:, 0], pts[:, 1], "o", ms=2.5, color=line.get_color())
        ax.plot(pts[-1, 0], pts[-1, 1], "s", ms=6, color=line.get_color())
    ax.set_xlabel("axis 1")
    ax.set_ylabel("axis 2")
    for rule in (ax.axhline, ax.axvline):
        rule(0.0, color="0.8", lw=0.6, zorder=0)
    ax.set_aspect("equal", adjustable="datalim")
    from matplotlib.lines import Line2D

    handles, _ = ax.get_legend_handles_labels()
    marks = [
        Line2D([], [], ls="none", marker="o", ms=2.5, color="0.35", label="after each line"),
        Line2D([], [], ls="none", marker="s", ms=6, color="0.35", label="after the last line"),
    ]
    ax.legend(
        handles=[*handles, *marks],
        loc="upper left",
        bbox_to_anchor=(1.02, 1.0),
        frameon=False,
        fontsize=9,
    )
    return ax
