"""Windowed co-occurrence networks of coded lines."""

from __future__ import annotations

import dataclasses
import math
import os
from collections.abc import Hashable, Iterable
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd
from _vexa import normalization

from . import _html, _tables, _windowed
from . import _validation as _v
from .layout import Layout

__all__ = ["Networks", "windowed_networks"]

FloatArray = npt.NDArray[np.float64]
BoolArray = npt.NDArray[np.bool_]
IdArray = npt.NDArray[np.int64]


@dataclass(frozen=True, eq=False, repr=False)
class Networks:
    """Windowed co-occurrence networks of the units of a coded table.

    Made by :func:`windowed_networks`. Plain attributes only, so a
    ``Networks`` pickles.

    Attributes
    ----------
    layout : Layout
        The codes and their connections, undirected or ordered: the columns
        of ``unit_networks`` are its connections, in its order.
    code_names : list of str
        One name per code column (``layout.code_names``).
    connection_names : list of str
        One name per connection (``layout.names()``): "A & B" undirected,
        "A → B" ordered.
    units : list
        The unit labels, in order of first appearance: the rows of
        ``unit_networks``.
    unit_networks : ndarray of float64, shape (units, connections)
        Row u is the sum of the line vectors of unit u's lines.
    presence : ndarray of bool, shape (lines, codes)
        Whether each code is present on each line (finite and > 0). Read-only.
    line_units : ndarray of int64, shape (lines,)
        The row of ``units`` each line belongs to. Read-only.
    line_segments : ndarray of int64, shape (lines,)
        The segment of each line, numbered 0, 1, ... in order of first
        appearance. Read-only.
    window : int or None
        The window the networks were made with.
    threads : int
        The threads the networks were made with, also used by
        :meth:`line_networks`.

    Notes
    -----
    The per-line vectors are not stored: at one float per line and
    connection they are usually far larger than everything else here.
    :meth:`line_networks` computes them on request from ``presence``,
    ``line_segments`` and ``window``, each time it is called.

    Made from a Dask DataFrame, the per-line data stay on the cluster:
    ``presence``, ``line_units`` and ``line_segments`` are Dask arrays (in
    table order, computed on request with ``.compute()``), ``threads`` is 1
    (the threads each task ran on), and :meth:`line_networks` raises
    ValueError, since a line's vector needs the lines before it in its
    segment, which may sit in other partitions. Everything made from the
    unit networks (``normalized``, ``to_frame``, projections, figures) works
    as for a pandas table.
    """

    layout: Layout
    units: list[Hashable]
    unit_networks: FloatArray
    presence: BoolArray
    line_units: IdArray
    line_segments: IdArray
    window: int | None
    threads: int = 1

    @property
    def code_names(self) -> list[str]:
        """One name per code column."""
        return list(self.layout.code_names)

    @property
    def connection_names(self) -> list[str]:
        """One name per connection, in the order of the columns of ``unit_networks``."""
        return self.layout.names()

    @property
    def ordered(self) -> bool:
        """Whether the connections are ordered (a → b)."""
        return self.layout.ordered

    def line_networks(self) -> FloatArray:
        """Each line's vector: 1.0 for each pair the line connects, else 0.0.

        Computed on each call (not stored).

        Returns
        -------
        ndarray of float64, shape (lines, connections)
            Row i is line i's vector; rows of one unit sum to that unit's
            row of ``unit_networks``.

        Raises
        ------
        ValueError
            The networks were made from a Dask DataFrame: the lines are on
            the cluster, and a line's vector needs the lines before it in its
            segment, which may sit in other partitions.

        See Also
        --------
        vexa.Networks.normalized : The unit networks normalized.
        vexa.door.lookback_block : Per-line vectors pooled over time.

        Examples
        --------
        >>> net = windowed_networks([[1, 0], [0, 1]], ["u", "u"], window=2)
        >>> net.line_networks()
        array([[0.],
               [1.]])
        """
        if not isinstance(self.presence, np.ndarray):
            raise ValueError(
                "line_networks needs the lines in memory; these networks were made from a "
                "Dask DataFrame, whose lines stay on the cluster and whose segments may span "
                "partitions. Call windowed_networks on data.compute() (or on the rows of the "
                "segments wanted) for line vectors."
            )
        n = len(self.line_segments)
        n_segments = int(self.line_segments.max()) + 1 if n else 0
        return _windowed.line_networks(
            self.presence,
            self.line_segments,
            n_segments,
            _kernel_window(self.window, n),
            self.threads,
            self.layout.ordered,
        )

    def normalized(self) -> FloatArray:
        """Each unit's network divided by its L2 norm (the core's ``normalize_networks``).

        A unit whose network is all zeros stays all zeros.

        Returns
        -------
        ndarray of float64, shape (units, connections)

        See Also
        --------
        vexa.normalization.normalize_networks : The same on any matrix.
        vexa.project : Projects the normalized networks.

        Examples
        --------
        >>> net = windowed_networks([[1, 1, 1]], ["u"])
        >>> net.normalized().round(4)
        array([[0.5774, 0.5774, 0.5774]])
        """
        return normalization.normalize_networks(self.unit_networks)

    def to_frame(self) -> pd.DataFrame:
        """The unit networks as a DataFrame: units as the index, connection names as the columns.

        Returns
        -------
        pandas.DataFrame, shape (units, connections)

        See Also
        --------
        vexa.windowed_networks : Makes the networks.

        Examples
        --------
        >>> net = windowed_networks([[1, 1, 0]], ["u"], code_names=["A", "B", "C"])
        >>> net.to_frame()  # doctest: +NORMALIZE_WHITESPACE
        connection  A & B  A & C  B & C
        unit
        u             1.0    0.0    0.0
        """
        index = pd.Index(self.units, name="unit", tupleize_cols=False)
        columns = pd.Index(self.connection_names, name="connection")
        frame = pd.DataFrame(self.unit_networks, index=index, columns=columns)
        # The layout travels with the frame, so that project() knows the codes
        # of its columns without reading them out of the names.
        frame.attrs["layout"] = self.layout
        return frame

    def __repr__(self) -> str:
        return (
            f"Networks(units={len(self.units)}, lines={len(self.line_units)}, "
            f"codes={len(self.code_names)}, connections={len(self.connection_names)}, "
            f"window={self.window}{', ordered' if self.layout.ordered else ''})"
        )

    def select(self, units: Any) -> Networks:
        """The networks of some of the units, with their lines.

        Parameters
        ----------
        units : sequence of labels, or boolean mask of length units
            The units to keep: labels of ``units`` (kept in the order given),
            or one bool per unit (kept in their order). A boolean NumPy
            array, Series or list is a mask; anything else iterable holds
            labels.

        Returns
        -------
        Networks
            ``unit_networks`` holds the kept units' rows, unchanged (as
            ``to_frame().loc[units]``); ``presence``, ``line_units`` and
            ``line_segments`` hold the kept units' lines, in table order, so
            that :func:`vexa.paths` works on the result. Segment ids stay
            those of these networks, and so do ``layout`` (ordered networks
            stay ordered), ``window`` and ``threads``.

        Raises
        ------
        TypeError
            `units` is a str, not iterable, or holds unhashable labels.
        KeyError
            A label is not a unit of these networks (the message names it).
        ValueError
            A mask does not have one value per unit, or a label is given
            twice.

        See Also
        --------
        vexa.Networks.mean : Group mean networks.
        vexa.Networks.to_frame : The unit networks as a DataFrame.

        Notes
        -----
        The lines of the units left out are left out too. A line's vector
        (:meth:`line_networks`, and the running networks of
        :func:`vexa.paths`) is recomputed from the lines kept: with a window
        wider than one line, a window that reached lines of units left out
        holds fewer lines than it did, so the kept units' line vectors no
        longer sum to their unit networks, which stay as computed on the
        whole table. Select the lines of ``vexa.paths(networks, ...)``
        instead (``Paths.to_frame()`` by its "unit" column) for the running
        points as they were.

        Networks made from a Dask DataFrame stay so: their lines kept stay on
        the cluster, selected when computed; one pass over ``line_units``
        counts them, so that the result knows its number of lines.

        Examples
        --------
        >>> net = windowed_networks([[1, 1, 0], [0, 1, 1], [1, 0, 1]], ["a", "b", "c"])
        >>> sub = net.select(["c", "a"])
        >>> sub.units, sub.line_units.tolist()
        (['c', 'a'], [1, 0])
        >>> net.select([True, False, False]).units
        ['a']
        """
        rows = _unit_rows(units, self.units)
        new_row = np.full(len(self.units), -1, dtype=np.int64)
        new_row[rows] = np.arange(len(rows), dtype=np.int64)
        if isinstance(self.line_units, np.ndarray):
            mapped = new_row[self.line_units]
            kept = mapped >= 0
            line_units, presence = mapped[kept], self.presence[kept]
            line_segments = self.line_segments[kept]
            for a in (presence, line_units, line_segments):
                a.flags.writeable = False
        else:  # Dask arrays: the lines stay on the cluster
            presence, line_units, line_segments = _select_lazy_lines(
                self.presence, self.line_units, self.line_segments, new_row
            )
        return dataclasses.replace(
            self,
            units=[self.units[r] for r in rows],
            unit_networks=self.unit_networks[rows],
            presence=presence,
            line_units=line_units,
            line_segments=line_segments,
        )

    def mean(self, groups: Any) -> pd.DataFrame:
        """The mean normalized network of each group of units.

        Each unit's network is divided by its L2 norm (:meth:`normalized`;
        an all-zero network stays zero and counts in its group's mean), and
        the normalized networks of each group are averaged.

        Parameters
        ----------
        groups : sequence of hashable, length units; or pandas.Series
            The group of each unit, in the order of ``units``; a Series is
            read by its index, the unit labels (one entry per unit at least).
            Units whose label is NaN make one group, as do those whose label
            is None: missing labels come after the others.

        Returns
        -------
        pandas.DataFrame, shape (groups, connections)
            One row per group, indexed "group" in sorted order of the labels
            (order of first appearance when they do not compare), as the
            groups of :func:`vexa.plot.points`; one column per connection,
            named as in :meth:`to_frame`. A row is a Series over the
            connection names, which :func:`vexa.plot.network` takes as
            weights.

        Raises
        ------
        TypeError
            `groups` is a str, not iterable, or holds unhashable labels.
        KeyError
            A Series lacks a unit in its index.
        ValueError
            `groups` does not have one label per unit.

        See Also
        --------
        vexa.Networks.normalized : The normalized networks averaged here.
        vexa.Networks.select : The networks of some of the units.
        vexa.plot.network : Draws a row of the result on the codes.

        Examples
        --------
        >>> net = windowed_networks([[1, 1, 0], [1, 1, 0], [0, 1, 1]], ["a", "b", "c"],
        ...                         window=1, code_names=["A", "B", "C"])
        >>> net.mean(["x", "x", "y"])  # doctest: +NORMALIZE_WHITESPACE
        connection  A & B  A & C  B & C
        group
        x             1.0    0.0    0.0
        y             0.0    0.0    1.0

        Draw a group's mean network (needs matplotlib):

        >>> import vexa
        >>> proj = vexa.project(net, 2, empty="keep")
        >>> ax = vexa.plot.network(proj, net.mean(["x", "x", "y"]).loc["x"])
        """
        from .projection import members, ordered_labels

        labels = _unit_groups(groups, self.units)
        normalized = self.normalized()
        order = ordered_labels(labels)
        means = np.empty((len(order), normalized.shape[1]))
        for i, g in enumerate(order):
            means[i] = normalized[members(labels, g)].mean(axis=0)
        index = pd.Index(order, name="group", tupleize_cols=False)
        columns = pd.Index(self.connection_names, name="connection")
        frame = pd.DataFrame(means, index=index, columns=columns)
        frame.attrs["layout"] = self.layout  # as to_frame: project() then knows the codes
        return frame

    def _repr_html_(self) -> str:
        lines = len(self.line_units)
        facts = [
            ("units", len(self.units)),
            ("lines", lines),
            ("codes", len(self.code_names)),
            ("connections", f"{len(self.connection_names)} {self.layout.kind}"),
            ("window", "whole segment" if self.window is None else self.window),
        ]
        shown = self.units[: _html.ROWS]
        table = _html.first_rows(
            shown,
            "unit",
            self.connection_names,
            self.unit_networks[: len(shown)],
            len(self.units),
        )
        return _html.block("Networks", _html.sizes(facts), table)


def windowed_networks(
    codes: Any,
    units: Any,
    segments: Any = None,
    *,
    data: Any = None,
    window: int | None = 4,
    code_names: Iterable[Any] | None = None,
    threads: int | None = None,
    ordered: bool = False,
) -> Networks:
    """Co-occurrence networks of codes within a moving window of lines, summed per unit.

    Parameters
    ----------
    codes : array-like or pandas.DataFrame, shape (lines, codes); or list of column names
        Code values per line, of any real dtype, numbers as objects included
        (a Decimal, Fraction or int beyond float64 is judged as it is). A code
        is present on a line when its value is finite and > 0: NaN,
        infinities, zeros and negative values count as absent. A DataFrame is
        read column by column in its own dtypes (one NumPy dtype: in place;
        nullable columns: NA is absent), and its column names become the
        code names. With `data`: the names of the code columns.
    units : sequence of hashable, Series or DataFrame, length lines; or column name(s)
        The unit (for example the speaker) of each line. Labels of any
        hashable type, mixed types included; labels that compare equal
        (``1``, ``1.0``, ``True``) are one unit. None and NaN are rejected,
        and so are labels holding NaN (a tuple with a NaN inside). A
        DataFrame's rows are the labels: with several columns, a row's values
        make one label, a tuple in ``Networks.units``. With `data`: a column
        name, or a list of column names (one label per row of them, as for a
        DataFrame).
    segments : sequence of hashable, Series or DataFrame, length lines; column name(s); or None
        The segment (for example the conversation) of each line, given as
        `units` is. A segment is every line with the same label, in table
        order, wherever those lines stand: labels are grouped, not split into
        runs. None makes the whole table one segment.
    data : pandas.DataFrame or dask.dataframe.DataFrame, optional
        The table that `codes`, `units` and `segments` name columns of. A
        Dask DataFrame is computed on the current ``distributed.Client`` (or
        Dask's default scheduler): each partition's lines are grouped by
        segment, each group's unit sums are computed on one thread, and the
        sums are combined by unit label. The result equals the one of
        ``data.compute()`` bit for bit (units in order of first appearance,
        partition by partition); its per-line data stay on the cluster (see
        :class:`Networks`).
    window : int >= 1 or None, default 4
        The window of line i is the last `window` lines of i's segment, up to
        and including i. None takes the whole segment so far.
    code_names : sequence, optional
        One name per code column (converted with ``str``). Default: the
        DataFrame's column names, else "0", "1", ...
    threads : int >= 1, optional
        Threads to run on. Default: the CPUs this process may use, at most 8.
        Each thread takes at least 16,384 lines, so tables under 32,768 lines
        run on one. Results do not depend on it, and neither does memory
        much: threads add to one shared result, so a call needs, besides the
        inputs, the result, 1 byte per line and code and the ids, at most
        about one more result whatever `threads` is (up to 16 codes each
        thread counts in about one byte per connection and unit; beyond, it
        needs only its windows). Pass 1 in tasks that already run in
        parallel (Dask, thread or process pools).
    ordered : bool, default False
        Make ordered networks: connections a → b (which code answers which)
        instead of pairs. See Notes.

    Returns
    -------
    Networks
        ``unit_networks`` has one row per unit (in order of first
        appearance) and one column per connection (in the order of
        ``connection_names``).

    Raises
    ------
    TypeError
        `codes` is not real-valued, labels are not hashable or not a sequence,
        `window` or `threads` is not an int (or None), `ordered` is not a
        bool, `data` is not a DataFrame, or `codes` is not a list of names
        with `data`.
    KeyError
        A column named in `codes`, `units` or `segments` is not in `data`
        (the message names it).
    ValueError
        `codes` is not 2-D; `units` or `segments` does not have one label per
        line or holds None/NaN or a label holding NaN (the count and the rows
        are given);
        `window` or `threads` < 1; `code_names` does not have one name per
        code; a name in `codes`, `units` or `segments` selects more than one
        column of `data` (a repeated column name; with MultiIndex columns, a
        name is a whole tuple, and a tuple that is a column is that column).

    See Also
    --------
    vexa.Networks : The result.
    vexa.project : The units as points.
    vexa.paths : The units' lines as paths through a projection.

    Notes
    -----
    Line i connects the code pair (a, b), a != b, when one of the two is
    present on line i and the other on any line of its window (line i
    included). Its vector holds 1 for each connected pair and 0 otherwise.
    The per-line vectors are computed on request by
    :meth:`Networks.line_networks`.

    With ``ordered=True`` line i makes the connection a → b, a != b, when b
    is present on line i and a on line i or on one of the ``window - 1``
    lines before it in its segment (``window=None``: any earlier line of
    the segment): b answers a. There are c(c-1) connections, named
    "A → B", in the order of :class:`Layout`: each undirected pair (a, b),
    a < b, at index u splits into a → b at 2u and b → a at 2u + 1. A line's
    undirected vector is the elementwise maximum of its two ordered entries
    a → b and b → a.

    Examples
    --------
    >>> net = windowed_networks([[1, 0, 0], [0, 1, 0], [0, 0, 1]], ["a", "a", "b"],
    ...                         window=2, code_names=["A", "B", "C"])
    >>> net.connection_names
    ['A & B', 'A & C', 'B & C']
    >>> net.units
    ['a', 'b']
    >>> net.unit_networks
    array([[1., 0., 0.],
           [0., 0., 1.]])

    Columns of a DataFrame by name; two columns make one label:

    >>> import pandas as pd
    >>> df = pd.DataFrame({"A": [1, 0, 1], "B": [0, 1, 1], "who": ["x", "x", "y"],
    ...                    "day": [1, 1, 2], "room": ["r", "r", "r"]})
    >>> net = windowed_networks(["A", "B"], "who", ["day", "room"], data=df)
    >>> net.units, net.unit_networks.tolist()
    (['x', 'y'], [[1.0], [1.0]])
    """
    if data is not None:
        if _is_dask_frame(data):
            from . import _dask

            return _dask.windowed_networks(
                data,
                codes,
                units,
                segments,
                window=window,
                code_names=code_names,
                ordered=_v.flag(ordered, "ordered"),
            )
        if not isinstance(data, pd.DataFrame):
            raise TypeError(
                f"data must be a pandas or Dask DataFrame or None; got {type(data).__name__}"
            )
        codes = _tables.columns(data, codes, "codes", many=True)
        units = _tables.columns(data, units, "units", many=False)
        if segments is not None:
            segments = _tables.columns(data, segments, "segments", many=False)
    table = _tables.read_codes(codes, "codes")
    n, c = table.shape
    names = _code_names(code_names, table.names, c)
    w = _v.integer_or_none(window, "window", 1)
    n_threads = _check_threads(threads)
    layout = Layout(tuple(names), "ordered" if _v.flag(ordered, "ordered") else "undirected")
    unit_labels = _tables.read_labels("units", units, n, n_threads)
    segment_labels = (
        None if segments is None else _tables.read_labels("segments", segments, n, n_threads)
    )
    # Integer labels are factorized by the extension, alongside the presence
    # of a float64 table; others have been factorized already.
    doubles = table.doubles if table.doubles is not None else np.empty((n, 0))
    judged, unit_found, segment_found = _windowed.prepare(
        doubles,
        unit_labels.ints,
        None if segment_labels is None else segment_labels.ints,
        n_threads,
    )
    presence = judged if table.presence is None else table.presence
    line_units, distinct_units = unit_labels.finish(unit_found)
    if segment_labels is None:
        line_segments, n_segments = np.zeros(n, dtype=np.int64), min(n, 1)
    else:
        line_segments, distinct_segments = segment_labels.finish(segment_found)
        n_segments = len(distinct_segments) if segment_found is None else len(segment_found[1])
    nets = _windowed.unit_networks(
        presence,
        line_units,
        len(distinct_units),
        line_segments,
        n_segments,
        _kernel_window(w, n),
        n_threads,
        layout.ordered,
    )
    for a in (presence, line_units, line_segments):
        a.flags.writeable = False
    return Networks(
        layout=layout,
        units=distinct_units,
        unit_networks=nets,
        presence=presence,
        line_units=line_units,
        line_segments=line_segments,
        window=w,
        threads=n_threads,
    )


# Kernel arguments and the checks of window, threads and code_names. Every
# message names the argument, what was expected and what was got.


def _is_dask_frame(x: object) -> bool:
    """Whether x is a Dask DataFrame (told without importing Dask)."""
    return type(x).__module__.startswith("dask.") and hasattr(x, "npartitions")


def _kernel_window(window: int | None, n: int) -> int:
    """The kernel's window: 0 for the whole segment; never wider than the table."""
    return 0 if window is None else min(window, max(n, 1))


def _default_threads() -> int:
    """The CPUs this process may run on, at most 8."""
    try:
        available = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):  # not on every platform
        available = os.cpu_count() or 1
    return max(1, min(available, 8))


def _check_threads(threads: Any) -> int:
    t = _v.integer_or_none(threads, "threads", 1)
    # More threads than segment groups or runs of lines are never started.
    return _default_threads() if t is None else min(t, 1024)


def _code_names(code_names: Any, columns: list[str] | None, c: int) -> list[str]:
    if code_names is None:
        return columns if columns is not None else [str(j) for j in range(c)]
    if isinstance(code_names, (str, bytes)) or not isinstance(code_names, Iterable):
        raise TypeError(
            f"code_names must be a sequence of {c} names; got {type(code_names).__name__}"
        )
    names = [str(name) for name in code_names]
    if len(names) != c:
        raise ValueError(f"code_names must have one name per code column ({c}); got {len(names)}")
    return names


def _select_lazy_lines(presence: Any, line_units: Any, line_segments: Any, new_row: IdArray) -> Any:
    """The lines of Dask arrays whose unit has a new row (>= 0), renumbered. One pass
    over the unit ids counts the lines kept per block, so that the results have
    known block sizes (and a length); the lines themselves are selected lazily."""
    import dask.array

    map_blocks: Any = dask.array.map_blocks  # untyped
    mapped = line_units.map_blocks(lambda u: new_row[u], dtype=np.int64)
    kept_per_block = mapped.map_blocks(
        lambda m: np.array([np.count_nonzero(m >= 0)]),
        chunks=((1,) * mapped.numblocks[0],),
        dtype=np.int64,
    )
    counts = tuple(int(c) for c in kept_per_block.compute())

    def kept(values: Any, m: Any) -> Any:
        return values[m.reshape(-1) >= 0]

    units = mapped.map_blocks(lambda m: m[m >= 0], chunks=(counts,), dtype=np.int64)
    segments = map_blocks(kept, line_segments, mapped, chunks=(counts,), dtype=np.int64)
    whole = presence.rechunk({1: -1})
    lines = map_blocks(
        kept, whole, mapped[:, None], chunks=(counts, whole.chunks[1]), dtype=np.bool_
    )
    return lines, units, segments


def _unit_rows(units: Any, known: list[Hashable]) -> IdArray:
    """The rows of `known` that `units` selects: a boolean mask, or labels in the order given."""
    n = len(known)
    if isinstance(units, (str, bytes)) or not isinstance(units, Iterable):
        _v.fail_type("units", f"a sequence of unit labels or a boolean mask of {n} values", units)
    values = units.to_numpy() if isinstance(units, (pd.Series, pd.Index)) else units
    if not isinstance(values, np.ndarray):
        values = list(values)
        if values and all(isinstance(v, (bool, np.bool_)) for v in values):
            values = np.array(values, dtype=bool)
    if isinstance(values, np.ndarray) and values.dtype == np.bool_:
        if values.shape != (n,):
            raise ValueError(
                f"units as a boolean mask must have one value per unit ({n}); "
                f"got shape {values.shape}"
            )
        return np.flatnonzero(values).astype(np.int64)
    wanted = list(values)
    index = {label: row for row, label in enumerate(known)}
    try:
        rows = [index.get(label, -1) for label in wanted]
    except TypeError as e:
        raise TypeError(f"units must hold hashable unit labels; {e}") from None
    missing = [label for label, row in zip(wanted, rows) if row < 0]
    if missing:
        shown = ", ".join(repr(m) for m in missing[:5])
        more = ", ..." if len(missing) > 5 else ""
        raise KeyError(f"units must be units of the networks; not found: {shown}{more}")
    if len(set(rows)) != len(rows):
        twice = [wanted[i] for i, r in enumerate(rows) if rows.index(r) != i]
        raise ValueError(f"units must name each unit once; given twice: {twice[0]!r}")
    return np.array(rows, dtype=np.int64)


def _unit_groups(groups: Any, units: list[Hashable]) -> list[Hashable]:
    """One group label per unit: a Series read by its index (the unit labels), other
    sequences by position."""
    n = len(units)
    if isinstance(groups, pd.Series):
        lookup = groups.to_dict()
        missing = [u for u in units if u not in lookup]
        if missing:
            raise KeyError(
                f"groups as a Series must be indexed by the unit labels; "
                f"{len(missing)} units are not in its index, e.g. {missing[0]!r}"
            )
        labels = [lookup[u] for u in units]
    else:
        labels = _v.labels_per_unit(groups, n)
    # Every float NaN is one group (NaN objects need not be the same object,
    # and a NaN equals nothing, itself included).
    return [math.nan if isinstance(g, float) and g != g else g for g in labels]
