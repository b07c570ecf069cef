"""Projection of networks onto their principal axes, with positions for the codes."""

from __future__ import annotations

import functools
import math
import os
import warnings
from collections.abc import Callable, Hashable, Sequence
from dataclasses import dataclass
from typing import Any, overload

import numpy as np
import pandas as pd
from _vexa import normalization

from . import _html
from . import _validation as _v
from ._tables import _holds_nan
from .layout import Layout
from .networks import FloatArray, Networks

__all__ = ["Projection", "project"]

# Loadings whose magnitudes agree to this relative margin count as tied when
# the sign is chosen, so that rounding cannot pick a different entry (and
# flip an axis) between two equal-looking inputs.
_TIE = 1e-9
# Units with an all-zero network named in the warning; the count is given in full.
_NAMED = 5
_EMPTY = ("warn", "drop", "keep")
# Where an ordered connection a → b places its weight for a centroid: this
# share at its target b, the rest at its source a (two thirds of the way from
# a to b). An undirected pair splits its weight evenly. A network holding a → b
# and b → a equally has its undirected twin's centroid.
_TARGET_SHARE = 2.0 / 3.0
# Networks placed per block of this many rows, so that placing many holds one
# block's intermediates (a few MB), not a copy of them all.
_BLOCK = 8192


@dataclass(frozen=True, eq=False, repr=False)
class Projection:
    """Units as points on axes of their normalized networks, and the codes placed among them.

    Made by :func:`project`. Plain attributes only, so a ``Projection``
    pickles.

    Attributes
    ----------
    points : ndarray of float64, shape (units, n_components)
        The coordinates of each unit on each axis.
    variance_explained : ndarray of float64, shape (n_components,)
        The fraction of the total variance of the centred, normalized networks
        that each axis holds; NaN when that total is 0 (all networks equal).
    loadings : ndarray of float64, shape (connections, n_components)
        The axes: orthonormal columns, one row per connection.
    units : list or None
        The unit labels of the rows of `points`, when known. When units were
        dropped from an unlabelled array, their row numbers in it.
    connection_names : list of str or None
        The names of the rows of `loadings`, when known.
    centre : ndarray of float64, shape (connections,)
        The mean of the normalized networks the projection was fitted on;
        :meth:`transform` subtracts it.
    layout : Layout or None
        The codes and connections the networks were made with: from
        :class:`Networks` (or a frame of ``Networks.to_frame()``), else the
        undirected layout of c codes "0", "1", ... when there are c(c-1)/2
        connections; None when no codes make the connections.
    code_names : list of str or None
        ``layout.code_names``, when there is a layout.
    node_positions : ndarray of float64, shape (codes, n_components), or None
        Positions of the codes such that the centroid of each unit's network
        (see :meth:`centroids`) is as close as possible to its point, in
        least squares; the minimum-norm such positions when several fit
        equally (a code that no unit connects sits at 0).
    fit_quality : pandas.DataFrame or None
        One row per axis; columns "pearson" and "spearman": the correlation
        between the points and the centroids of the units with a nonzero
        network. NaN where either is constant.
    group_labels : tuple or None
        The two labels of `groups`, first and second, when fitted with groups.
    groups : list or None
        The group label of each row of `points`, when fitted with groups.
    """

    points: FloatArray
    variance_explained: FloatArray
    loadings: FloatArray
    units: list[Hashable] | None
    connection_names: list[str] | None
    centre: FloatArray
    layout: Layout | None = None
    node_positions: FloatArray | None = None
    fit_quality: pd.DataFrame | None = None
    group_labels: tuple[Hashable, Hashable] | None = None
    groups: list[Hashable] | None = None

    @property
    def code_names(self) -> list[str] | None:
        """The codes of the connections (``layout.code_names``), or None without a layout."""
        return None if self.layout is None else list(self.layout.code_names)

    @property
    def axis_names(self) -> list[str]:
        """``["axis 1", "axis 2", ...]``: the column names of :meth:`to_frame`."""
        return [f"axis {j + 1}" for j in range(self.points.shape[1])]

    @overload
    def transform(self, networks: pd.DataFrame) -> pd.DataFrame: ...

    @overload
    def transform(self, networks: Networks | Any) -> FloatArray: ...

    def transform(self, networks: Networks | Any) -> FloatArray | pd.DataFrame:
        """Place networks in the fitted space.

        Each network is normalized to unit length (an all-zero network stays
        zero), the fitted ``centre`` is subtracted and the result is
        multiplied by ``loadings``. ``transform`` of the networks the
        projection was fitted on gives ``points`` (to rounding).

        Parameters
        ----------
        networks : Networks, array-like or pandas.DataFrame, shape (n, connections)
            Networks one per row, over the fitted connections. A DataFrame
            whose columns are the fitted connection names is read by name,
            in any column order.

        Returns
        -------
        ndarray of float64 or pandas.DataFrame, shape (n, n_components)
            For a DataFrame, a DataFrame with its index (the same labels, in
            the same order, whatever their kinds) and the columns of
            :meth:`to_frame`, "axis 1", "axis 2", ...; for any other input
            (a Networks included), an ndarray.

        Raises
        ------
        TypeError
            `networks` is not real-valued.
        ValueError
            `networks` is not 2-D, has another number of connections, lacks
            a fitted connection (DataFrame), or holds NaN or infinities.

        See Also
        --------
        vexa.Projection.centroids : The network centroids at the code positions.
        vexa.project : Fits the projection.

        Examples
        --------
        >>> p = project([[1.0, 0.0], [0.0, 1.0]], n_components=1)
        >>> p.transform([[2.0, 0.0], [1.0, 1.0]]).round(4)
        array([[0.7071],
               [0.    ]])
        >>> new = pd.DataFrame([[2.0, 0.0]], index=["new"])
        >>> p.transform(new).round(4)  # doctest: +NORMALIZE_WHITESPACE
        axis  axis 1
        new   0.7071
        """
        x = self._networks_in_space(networks)
        # Half blocks: the normalized copy of a block is as wide as x.
        placed = _by_blocks(
            x, lambda b: normalization.normalize_networks(b) @ self.loadings, _BLOCK // 2
        )
        placed -= self.centre @ self.loadings
        if isinstance(networks, pd.DataFrame):
            return pd.DataFrame(
                placed, index=networks.index, columns=pd.Index(self.axis_names, name="axis")
            )
        return placed

    def centroids(self, networks: Networks | Any) -> FloatArray:
        """The centroid of each network with the codes at ``node_positions``.

        The centroid of a network w is ``sum w_ab (P_a + P_b) / 2 / sum w_ab``
        over its connections (a, b), P the code positions; for ordered
        networks ``sum w_ab (P_a + 2 P_b) / 3 / sum w_ab`` over the
        connections a → b: a connection's weight sits two thirds of the way
        from its source to its target, the code that answers. It does not
        change when w is scaled, so raw and normalized networks have the same
        centroid. A network whose weights sum to 0 (an all-zero one, or one
        whose signed weights cancel) has none, and neither has one whose
        centroid lies beyond the range of float64 (weights summing to nearly
        0): its row is NaN.

        Parameters
        ----------
        networks : Networks, array-like or pandas.DataFrame, shape (n, connections)
            As for :meth:`transform`.

        Returns
        -------
        ndarray of float64, shape (n, n_components)

        Raises
        ------
        TypeError
            `networks` is not real-valued.
        ValueError
            The projection has no code positions (its connections are not
            the pairs of some codes), or `networks` is not valid as for
            :meth:`transform`.

        See Also
        --------
        vexa.Projection.transform : The points of new networks.

        Examples
        --------
        >>> p = project([[1.0, 0, 0], [0, 1.0, 0], [0, 0, 1.0]], n_components=2)
        >>> p.code_names
        ['0', '1', '2']
        >>> np.allclose(p.centroids([[1.0, 0, 0], [0, 1.0, 0], [0, 0, 1.0]]), p.points)
        True
        """
        if self.node_positions is None:
            raise ValueError(
                f"centroids need code positions; this projection has none: its "
                f"{self.loadings.shape[0]} connections are not the pairs of some number of codes"
            )
        x = self._networks_in_space(networks, finite=False)
        positions = self.node_positions
        # sum w_ab (P_a + P_b) / 2 is x @ (incidence @ P) and sum w_ab is x @ 1:
        # one product gives both, in a single pass over x.
        layout = self.layout
        assert layout is not None  # code positions come with a layout
        both = np.column_stack([_incidence(layout) @ positions, np.ones(x.shape[1])])

        def place(block: FloatArray) -> FloatArray:
            with np.errstate(all="ignore"):
                sums = block @ both
                placed: FloatArray = sums[:, :-1] / sums[:, -1:]
            # Rows without a finite centroid: weights summing to 0, a NaN or an
            # infinity (which makes the sum of weights NaN or infinite), or an
            # overflow. Looked at again, one by one, with scaled weights.
            odd = np.flatnonzero(~np.isfinite(placed).all(axis=1))
            if len(odd):
                weights, clean = _centroid_weights(block[odd], layout)
                if not clean:  # the whole of x, so that the message gives rows of x
                    _v.reject_nonfinite(x, "networks")
                with np.errstate(all="ignore"):
                    again = weights @ positions
                again[~np.isfinite(again).all(axis=1)] = np.nan
                placed[odd] = again
            return placed

        # The intermediates are a few columns wide: larger blocks, fewer calls.
        return _by_blocks(x, place, 8 * _BLOCK)

    def to_frame(self) -> pd.DataFrame:
        """The points as a DataFrame: units as the index, "axis 1", "axis 2", ... as the columns.

        Returns
        -------
        pandas.DataFrame, shape (units, n_components)
            Indexed by ``units`` (named "unit") when known, else by row number.

        See Also
        --------
        vexa.project : Fits the projection.

        Examples
        --------
        >>> p = project(pd.DataFrame([[1.0, 0], [0, 1.0]], index=["a", "b"]), 1)
        >>> p.to_frame().round(4)  # doctest: +NORMALIZE_WHITESPACE
        axis    axis 1
        unit
        a       0.7071
        b      -0.7071
        """
        index = None
        if self.units is not None:
            index = pd.Index(self.units, name="unit", tupleize_cols=False)
        columns = pd.Index(self.axis_names, name="axis")
        return pd.DataFrame(self.points, index=index, columns=columns)

    def _networks_in_space(self, networks: Networks | Any, *, finite: bool = True) -> FloatArray:
        """`networks` as a writeable float64 matrix over the fitted connections; checked
        finite unless `finite` is False (the caller then checks it)."""
        names = self.connection_names
        columns: list[str] | None
        if isinstance(networks, Networks):
            x, columns = networks.unit_networks, networks.connection_names
        else:
            x, frame = _v.table(networks, "networks")
            columns = None if frame is None else [str(c) for c in frame.columns]
        if columns is not None and names is not None and columns != names:
            missing = [n for n in names if n not in columns]
            if missing or len(columns) != len(names):
                raise ValueError(
                    f"networks must have the fitted connections {names}; got columns {columns}"
                )
            x = np.ascontiguousarray(x[:, [columns.index(n) for n in names]])
        if x.shape[1] != self.loadings.shape[0]:
            raise ValueError(
                f"networks must have {self.loadings.shape[0]} columns (the fitted "
                f"connections); got shape {x.shape}"
            )
        if finite:
            _v.reject_nonfinite(x, "networks")
        return x if x.flags.writeable else x.copy()

    def __repr__(self) -> str:
        explained = ", ".join(f"{v:.3g}" for v in self.variance_explained)
        return (
            f"Projection(units={self.points.shape[0]}, "
            f"connections={self.loadings.shape[0]}, variance_explained=[{explained}])"
        )

    def __str__(self) -> str:
        lines = [
            f"Projection of {self.points.shape[0]} units on {self.loadings.shape[0]} connections"
        ]
        if self.group_labels is not None:
            first, second = self.group_labels
            lines.append(f"axis 1 points from the mean of group {first!r} to that of {second!r}")
        table = pd.DataFrame(
            {"variance explained": self.variance_explained},
            index=pd.Index(self.axis_names, name="axis"),
        )
        if self.fit_quality is not None:
            table = table.join(self.fit_quality.add_prefix("fit "))
        lines.append(table.to_string(float_format=lambda v: f"{v:.3f}"))
        return "\n".join(lines)

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the projection to a file, in an open format that loads without pickle.

        Parameters
        ----------
        path : str or os.PathLike
            The file to write (replaced if it exists), as given: no suffix
            is added. ``.npz`` is the usual suffix.

        Raises
        ------
        TypeError
            A unit or group label is not a str, int, float, bool, None or a
            tuple of them (those are the labels the format holds).
        OSError
            The file cannot be written.

        See Also
        --------
        vexa.load : Reads the file back.

        Notes
        -----
        The file is a NumPy ``.npz`` archive of float64 arrays plus a JSON
        header (member ``vexa``) with the names, labels, the layout (codes
        and kind, ordered networks' included) and the format's version.
        :func:`vexa.load` gives back an equal projection: every array equal
        to the last bit, labels of the same Python type (NumPy scalars come
        back as Python ones), on any platform and Python.

        Examples
        --------
        >>> import os, tempfile, vexa
        >>> proj = project([[1.0, 0.0, 2.0], [0.0, 1.0, 1.0], [1.0, 1.0, 0.0]])
        >>> path = os.path.join(tempfile.mkdtemp(), "projection.npz")
        >>> proj.save(path)
        >>> vexa.load(path).loadings.tobytes() == proj.loadings.tobytes()
        True
        """
        from . import _io

        _io.save_projection(self, path)

    def _repr_html_(self) -> str:
        n, k = self.points.shape
        facts: list[tuple[str, object]] = [
            ("units", n),
            (
                "connections",
                f"{self.loadings.shape[0]}"
                + ("" if self.layout is None else f" {self.layout.kind}"),
            ),
            ("components", k),
            ("codes", "none placed" if self.layout is None else len(self.layout.code_names)),
        ]
        if self.group_labels is not None:
            first, second = self.group_labels
            facts.append(("axis 1", f"from group {first!r} to group {second!r}"))
        axes = self.axis_names
        shown = min(k, _html.ROWS)
        columns = ["variance explained"]
        values = [self.variance_explained[:shown]]
        if self.fit_quality is not None:
            columns += ["fit pearson", "fit spearman"]
            values += [self.fit_quality[c].to_numpy()[:shown] for c in ("pearson", "spearman")]
        per_axis = _html.first_rows(axes[:shown], "axis", columns, np.column_stack(values), k)
        labels = range(min(n, _html.ROWS)) if self.units is None else self.units[: _html.ROWS]
        rows = list(labels)
        points = _html.first_rows(rows, "unit", axes, self.points[: len(rows)], n)
        return _html.block("Projection", _html.sizes(facts), per_axis, points)


def project(
    networks: Networks | Any,
    n_components: int = 2,
    *,
    groups: Sequence[Hashable] | Any = None,
    empty: str = "warn",
    allow_nan: bool = False,
    layout: Layout | None = None,
) -> Projection:
    """Project networks onto principal axes, or onto the axis that separates two groups.

    Each network (row) is divided by its L2 norm (the core's
    ``normalize_networks``) and the normalized networks are centred on their
    mean. Without `groups` the axes are the principal axes: by SVD,
    ``centred = U S Vt``, the points are ``U S`` and the loadings the rows of
    ``Vt``, as columns. With `groups`, axis 1 is the unit vector along the
    difference of the two groups' mean centred networks, so the group means
    differ on axis 1 only; axes 2, ... are the principal axes of the centred
    networks with their axis-1 component removed.

    The codes are then placed (``node_positions``) so that each unit's
    network centroid is as close as possible to its point; see
    :class:`Projection`.

    Parameters
    ----------
    networks : Networks, array-like or pandas.DataFrame, shape (units, connections)
        A :class:`Networks` (its ``unit_networks``), or networks one per row.
        A DataFrame's index and columns label the units and connections.
    n_components : int, default 2
        The number of axes, from 1 to min(units, connections) (units counted
        after `empty` = "drop").
    groups : sequence of hashable, length units, optional
        The group of each unit: exactly two distinct labels. A missing label
        (None, NaN, NaT, NA, or a tuple holding NaN) is the second (of two
        missing labels, the one whose type name sorts first is the first);
        else the first is the smaller when the labels can be sorted, else the
        first to appear. So the order does not depend on the order of the
        rows whenever the labels can be sorted or one of them is missing.
    empty : {"warn", "drop", "keep"}, default "warn"
        Units whose normalized network is all zeros (no connection, or, with
        `allow_nan`, a NaN or infinity). "warn" keeps them (they all land on
        one point) and warns with their count and first labels; "drop"
        leaves them out of the fit, ``points``, ``units`` and ``groups``;
        "keep" keeps them silently.
    allow_nan : bool, default False
        Accept NaN and infinities under the core's rule: the row of a unit
        holding one becomes all zeros when normalized. By default they raise.
    layout : Layout, optional
        The codes and connections of the columns, for networks given as an
        array (a :class:`Networks`, or a frame of ``Networks.to_frame()``,
        brings its own). Default: the undirected layout of c codes "0", "1",
        ... when there are c(c-1)/2 columns, else none (no code positions).

    Returns
    -------
    Projection
        ``points`` (units, n_components), ``variance_explained``
        (n_components,), ``loadings`` (connections, n_components), the code
        positions and the labels where known.

    Raises
    ------
    TypeError
        `networks` is not real-valued, `n_components` is not an int, `empty`
        is not a str.
    ValueError
        `networks` is not 2-D, has no unit (with ``empty="drop"``, no unit
        with a nonzero network) or no connection; `n_components` is outside
        1 .. min(units, connections); `networks` holds NaN or infinities
        (their count and positions are given) and `allow_nan` is False;
        `groups` does not have one label per unit, has other than two
        distinct labels (with ``empty="drop"``, among the units kept), or two
        groups with the same mean network; `empty` is not one of its choices.

    Warns
    -----
    UserWarning
        With ``empty="warn"``, when some units have an all-zero network.

    Notes
    -----
    Signs are deterministic. With `groups`, axis 1 points from the first
    group's mean to the second's: the second group's mean is on the positive
    side. Every other axis is signed so that the entry of largest magnitude
    of its loading vector is positive (among entries tied to within a
    relative 1e-9, the first). ``variance_explained`` is each axis's sum of
    squared points over the total sum of squares of the centred networks
    (without groups, the squared singular value over the sum of all of them).

    See Also
    --------
    vexa.Projection : The result.
    vexa.windowed_networks : The networks to project.
    vexa.modeling.group_stats : Compare the groups' points.
    vexa.plot.points : Draw the points.

    Examples
    --------
    >>> p = project([[1.0, 0.0], [0.0, 1.0]], n_components=1)
    >>> p.points.round(4)
    array([[ 0.7071],
           [-0.7071]])
    >>> p.variance_explained
    array([1.])
    >>> p.loadings.round(4)
    array([[ 0.7071],
           [-0.7071]])
    >>> g = project([[2.0, 1, 0], [1, 2, 0], [0, 1, 2]], 2, groups=["x", "x", "y"])
    >>> g.group_labels
    ('x', 'y')
    >>> (g.points[2] - g.points[:2].mean(axis=0)).round(3) + 0.0  # group y's mean minus x's
    array([1.14, 0.  ])
    """
    units: list[Hashable] | None = None
    names: list[str] | None = None
    if isinstance(networks, Networks):
        x = networks.unit_networks
        units, names = networks.units, networks.connection_names
        layout = networks.layout if layout is None else layout
    else:
        x, frame = _v.table(networks, "networks")
        if frame is not None:
            units = frame.index.tolist()
            names = [str(column) for column in frame.columns]
            carried = frame.attrs.get("layout")
            if layout is None and isinstance(carried, Layout) and carried.names() == names:
                layout = carried
    layout = _check_layout(layout, x.shape[1])
    labels = None if groups is None else check_groups(groups, x.shape[0])
    mode = _v.text_choice(empty, "empty", _EMPTY)
    nan_allowed = _v.flag(allow_nan, "allow_nan")
    zero = ~np.any(x, axis=1)
    if nan_allowed:
        broken = ~np.all(np.isfinite(x), axis=1, keepdims=True)
        if broken.any():
            # The core's rule, applied once here so that the position fit
            # sees the same all-zero networks as the normalization.
            x = np.where(broken, 0.0, x)
            zero |= broken[:, 0]
    rows_left = x.shape[0] - int(zero.sum()) if mode == "drop" else x.shape[0]
    largest = min(rows_left, x.shape[1])
    if largest == 0:
        left = " with a nonzero network (empty='drop')" if mode == "drop" and len(x) else ""
        raise ValueError(
            f"networks must have at least one unit{left} and one connection; got shape {x.shape}"
        )
    k = _v.integer(
        n_components,
        "n_components",
        1,
        largest,
        floats=False,
        expected=f"an int from 1 to min(units, connections) = {largest}",
    )
    if not nan_allowed:
        _v.reject_nonfinite(x, "networks", "zero the network of each unit holding one")
    if zero.any() and mode != "keep":
        if mode == "warn":
            _warn_empty(zero, units)
        else:
            kept = np.flatnonzero(~zero)
            x = x[kept]
            units = [int(i) for i in kept] if units is None else [units[i] for i in kept]
            if labels is not None:
                labels = [labels[i] for i in kept]
                _check_two_left(labels)
            zero = zero[kept]
    if not x.flags.writeable:  # the core takes writable arrays only
        x = x.copy()

    normalized = normalization.normalize_networks(x)
    centre_of_fit = normalized.mean(axis=0)
    centred = normalized - centre_of_fit
    total = float(np.sum(centred * centred))
    first, group_labels = None, None
    if labels is not None:
        first, group_labels = _group_axis(centred, labels)
        # What axis 1 leaves: each centred network less its axis-1 part, in
        # place (the centred networks are not needed again). Its principal
        # axes are axes 2, ...
        along = centred @ first
        _remove_direction(centred, along, first)
    k_svd = k if first is None else k - 1
    if k_svd:
        u, s, vt = np.linalg.svd(centred, full_matrices=False)
        axes = vt[:k_svd].T if first is None else _orthogonal_to(first, vt[:k_svd].T)
        axes, flip = _signed(np.array(axes))
    else:
        axes, flip = np.empty((x.shape[1], 0)), np.zeros(0, dtype=bool)
    if first is None:
        loadings = axes
        points = u[:, :k] * np.where(flip, -s[:k], s[:k])
        shares = s[:k] ** 2
    else:
        loadings = np.column_stack([first, axes])
        # The residuals have no axis-1 part, and axes 2, ... none either:
        # residuals @ axes are the centred networks' points on them.
        points = np.column_stack([along, centred @ axes])
        shares = np.sum(points * points, axis=0)
    explained = shares / total if total > 0.0 else np.full(k, np.nan)

    positions, quality = None, None
    if layout is not None:
        weights, _ = _centroid_weights(x, layout)
        in_fit = np.isfinite(weights).all(axis=1)  # units with no centroid take no part
        positions = _fit_positions(weights[in_fit], points[in_fit])
        quality = _fit_quality(points[in_fit], weights[in_fit] @ positions)
    return Projection(
        centre=centre_of_fit,
        points=points,
        variance_explained=explained,
        loadings=loadings,
        units=units,
        connection_names=names,
        layout=layout,
        node_positions=positions,
        fit_quality=quality,
        group_labels=group_labels,
        groups=labels,
    )


def check_groups(groups: Any, n: int) -> list[Hashable]:
    """`groups` as a list of n labels holding exactly two distinct ones."""
    labels = _v.labels_per_unit(groups, n)
    distinct = list(dict.fromkeys(labels))
    if len(distinct) != 2:
        shown = ", ".join(repr(d) for d in distinct[:_NAMED])
        more = ", ..." if len(distinct) > _NAMED else ""
        raise ValueError(
            f"groups must hold exactly two distinct labels; got {len(distinct)}: [{shown}{more}]"
        )
    return labels


def _check_two_left(labels: list[Hashable]) -> None:
    left = list(dict.fromkeys(labels))
    if len(left) != 2:
        shown = ", ".join(repr(g) for g in left)
        raise ValueError(
            "groups must keep two distinct labels among the units with a nonzero network "
            f"(empty='drop'); got {len(left)}: [{shown}]"
        )


def members(labels: Sequence[Hashable], label: Hashable) -> np.ndarray[Any, np.dtype[np.bool_]]:
    """Which of `labels` are `label`, matched as a dict matches keys (so a NaN label
    matches itself)."""
    index = {g: i for i, g in enumerate(dict.fromkeys(labels))}
    wanted = index[label]
    return np.fromiter((index[g] == wanted for g in labels), dtype=bool, count=len(labels))


def ordered_labels(labels: Sequence[Hashable]) -> list[Hashable]:
    """The distinct labels, sorted when they compare, else in order of first appearance;
    missing labels (None, NaN, NaT, NA, tuples holding NaN) after all the others, by the
    name of their type. A NaN would sort anywhere (it compares false with everything),
    and so make the order of the labels follow the order of the rows."""
    distinct = list(dict.fromkeys(labels))
    present = [g for g in distinct if not _missing_label(g)]
    absent = sorted((g for g in distinct if _missing_label(g)), key=lambda g: type(g).__name__)
    try:
        present = sorted(present)  # type: ignore[type-var]
    except TypeError:
        pass
    return present + absent


def _missing_label(label: Hashable) -> bool:
    """Whether `label` is None, NaN, NaT or NA, or a tuple holding NaN."""
    if isinstance(label, tuple):
        return _holds_nan(label)
    return bool(pd.api.types.is_scalar(label) and pd.isna(label))


def _group_axis(
    centred: FloatArray, labels: list[Hashable]
) -> tuple[FloatArray, tuple[Hashable, Hashable]]:
    """The unit vector from the first group's mean network to the second's, and the two
    labels in the order of :func:`ordered_labels`."""
    first, second = ordered_labels(labels)
    in_second = members(labels, second)
    difference = centred[in_second].mean(axis=0) - centred[~in_second].mean(axis=0)
    length = float(np.linalg.norm(difference))
    if not length > 1e-12:
        raise ValueError(
            f"groups must have different mean networks; groups {first!r} and {second!r} "
            "have the same mean normalized network, so no axis separates them"
        )
    return difference / length, (first, second)


def _signed(axes: FloatArray) -> tuple[FloatArray, np.ndarray[Any, np.dtype[np.bool_]]]:
    """Axes with the entry of largest magnitude positive in each, and which were flipped."""
    magnitude = np.abs(axes)
    lead = np.argmax(magnitude >= (1.0 - _TIE) * magnitude.max(axis=0, initial=0.0), axis=0)
    flip = axes[lead, np.arange(axes.shape[1])] < 0.0
    axes[:, flip] *= -1.0
    return axes, flip


def _warn_empty(zero: np.ndarray[Any, np.dtype[np.bool_]], units: list[Hashable] | None) -> None:
    rows = np.flatnonzero(zero)
    named = [repr(units[i]) if units is not None else f"row {i}" for i in rows[:_NAMED]]
    more = ", ..." if len(rows) > _NAMED else ""
    warnings.warn(
        f"{len(rows)} of {len(zero)} units have an all-zero network ({', '.join(named)}{more}); "
        "they are kept, all at one point, and count in every statistic of the points. "
        "Pass empty='drop' to leave them out, or empty='keep' to keep them without this warning.",
        UserWarning,
        stacklevel=3,
    )


def _check_layout(layout: Layout | None, connections: int) -> Layout | None:
    """The layout of `connections` columns: `layout` when given (checked), else the
    undirected one of that many connections, if any."""
    if layout is None:
        return Layout.of_size(connections)
    if not isinstance(layout, Layout):
        _v.fail_type("layout", "a vexa.Layout or None", layout)
    if layout.size != connections:
        raise ValueError(
            f"layout must have one connection per column of networks ({connections}); "
            f"got {layout!r}"
        )
    return layout


@functools.lru_cache(maxsize=8)
def _incidence(layout: Layout) -> FloatArray:
    """(connections, codes): where each connection's weight sits, in the layout's
    order: 1/2 at both codes of a pair; for a → b, _TARGET_SHARE at b and the rest
    at a. Read-only: one array serves every block of every call."""
    first, second = layout.endpoints()
    share = _TARGET_SHARE if layout.ordered else 0.5
    m = np.zeros((layout.size, layout.codes))
    rows = np.arange(layout.size)
    m[rows, first] = 1.0 - share
    m[rows, second] = share
    m.flags.writeable = False
    return m


def _centroid_weights(x: FloatArray, layout: Layout) -> tuple[FloatArray, bool]:
    """(networks, codes): the weight of each code's position in each network's centroid
    (rows sum to 1), and whether `x` was finite. A row that is not finite (NaN or
    infinite weights) has no centroid: its network's weights sum to 0 or nearly so,
    or the network holds a NaN or an infinity."""
    incidence = _incidence(layout)
    with np.errstate(all="ignore"):
        weights = x @ incidence
        total = weights.sum(axis=1)  # = the sum of the network's weights
        # A NaN or infinity in a network makes its total NaN or infinite, so
        # the check of x costs only a look at the rows whose total is not finite.
        odd = np.flatnonzero(~np.isfinite(total))
        clean = True
        if len(odd):
            rows = x[odd]
            finite = np.isfinite(rows).all(axis=1)
            clean = bool(finite.all())
            # Finite weights that overflowed: the centroid does not change
            # with scale, so the row is scaled to a largest weight of 1.
            scaled = rows[finite] / np.abs(rows[finite]).max(axis=1, keepdims=True)
            weights[odd[finite]] = scaled @ incidence
            total[odd[finite]] = weights[odd[finite]].sum(axis=1)
        weights /= total[:, None]
    return weights, clean


def _remove_direction(m: FloatArray, along: FloatArray, v: FloatArray) -> None:
    """``m -= outer(along, v)`` in place, a block of rows at a time so that the
    outer product never takes more than a few MB."""
    rows = max(1, (1 << 19) // max(m.shape[1], 1))
    for start in range(0, m.shape[0], rows):
        m[start : start + rows] -= np.outer(along[start : start + rows], v)


def _orthogonal_to(v: FloatArray, axes: FloatArray) -> FloatArray:
    """`axes` (orthonormal columns) made exactly orthogonal to unit vector v and
    to each other, by Gram-Schmidt after v (Householder QR of [v, axes]).
    Axes of the residuals with variance are orthogonal to v already, to
    rounding, and come back unchanged but for sign (the caller signs them);
    axes of zero variance, which the SVD may return in any direction, v's
    included, are replaced by directions orthogonal to v and to the others."""
    q, _ = np.linalg.qr(np.column_stack([v, axes]))
    out: FloatArray = q[:, 1:]
    return out


def _fit_positions(weights: FloatArray, points: FloatArray) -> FloatArray:
    """The minimum-norm least-squares positions P of ``weights @ P = points``."""
    positions: FloatArray = np.asarray(np.linalg.lstsq(weights, points, rcond=None)[0], np.float64)
    return positions


def _by_blocks(
    x: FloatArray, place: Callable[[FloatArray], FloatArray], rows: int = _BLOCK
) -> FloatArray:
    """``place(x)``, computed on blocks of `rows` rows of `x` into one result."""
    if len(x) <= rows:
        return place(x)
    first = place(x[:rows])
    out = np.empty((len(x), first.shape[1]))
    out[:rows] = first
    for start in range(rows, len(x), rows):
        out[start : start + rows] = place(x[start : start + rows])
    return out


def _pearson(a: Any, b: Any) -> float:
    da, db = a - a.mean(), b - b.mean()
    spread = math.sqrt(float(da @ da) * float(db @ db))
    return float(da @ db) / spread if spread > 0.0 else math.nan


def _fit_quality(points: FloatArray, centroids: FloatArray) -> pd.DataFrame:
    """Pearson and Spearman correlation of points and centroids, per axis."""
    rows = []
    for p, q in zip(points.T, centroids.T):
        if len(p) < 2:
            rows.append((math.nan, math.nan))
            continue
        ranks = (pd.Series(v).rank().to_numpy() for v in (p, q))
        rows.append((_pearson(p, q), _pearson(*ranks)))
    index = pd.Index([f"axis {j + 1}" for j in range(points.shape[1])], name="axis")
    return pd.DataFrame(rows, index=index, columns=["pearson", "spearman"], dtype=float)
