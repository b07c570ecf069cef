"""Paths of units through a projection, and who follows whom along them."""

from __future__ import annotations

from collections.abc import Hashable, Iterable
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from . import _html, _windowed
from . import _validation as _v
from .networks import FloatArray, IdArray, Networks, _check_threads, _kernel_window
from .projection import Projection

__all__ = ["Paths", "following", "paths"]

# The core's largest sweep: 2 * max_lag + 1 lags fit a 32-bit int.
_MAX_LAG = (2**31 - 2) // 2


@dataclass(frozen=True, eq=False, repr=False)
class Paths:
    """Each line's point: its unit's running network, placed in a projection.

    Made by :func:`paths`. Plain attributes only, so a ``Paths`` pickles.

    Attributes
    ----------
    points : ndarray of float64, shape (lines, n_components)
        Row i is the point of line i's unit after line i. Read-only. A Dask
        array (in table order) for networks made from a Dask DataFrame,
        unless :func:`paths` was called with ``compute=True``; so are
        ``line_units`` and ``line_segments`` then.
    units : list
        The unit labels (those of ``networks``); ``line_units`` indexes them.
    line_units : ndarray of int64, shape (lines,)
        The row of ``units`` each line belongs to. Read-only.
    line_segments : ndarray of int64, shape (lines,)
        The segment id of each line, numbered 0, 1, ... in order of first
        appearance. Read-only.
    reset : {None, "segment"}
        Whether each unit's running network restarts in each segment.
    networks : Networks
        The networks the paths were made from.
    projection : Projection
        The projection the points are placed in.

    Notes
    -----
    :meth:`turns`, :meth:`of` and :meth:`to_frame` need the lines in memory:
    on paths held as Dask arrays they raise ValueError.
    """

    points: FloatArray
    units: list[Hashable]
    line_units: IdArray
    line_segments: IdArray
    reset: str | None
    networks: Networks
    projection: Projection

    def turns(self) -> IdArray:
        """Each line's position within its segment: 0, 1, 2, ... in table order.

        The time of a line in :func:`following`. Computed on each call.

        Returns
        -------
        ndarray of int64, shape (lines,)

        See Also
        --------
        vexa.Paths.of : One unit's path.

        Examples
        --------
        >>> net = windowed_networks(np.eye(3), ["a", "b", "a"], ["s", "t", "s"])
        >>> paths(net, project(net, 1, empty="keep")).turns()
        array([0, 0, 1])
        """
        self._in_memory("turns")
        segments = pd.Series(self.line_segments)
        turns = segments.groupby(segments, sort=False).cumcount().to_numpy()
        return np.asarray(turns, dtype=np.int64)

    def of(self, unit: Hashable, segment: int | None = None) -> FloatArray:
        """One unit's path: the points of its lines, in table order.

        Parameters
        ----------
        unit : hashable
            A unit label of ``units``.
        segment : int, optional
            Only the unit's lines in this segment id.

        Returns
        -------
        ndarray of float64, shape (unit's lines, n_components)

        Raises
        ------
        KeyError
            `unit` is not a unit of the paths.
        ValueError
            `segment` is not a segment id.

        See Also
        --------
        vexa.Paths.to_frame : Every path as one table.
        vexa.Paths.turns : The turn of each row.

        Examples
        --------
        >>> net = windowed_networks([[1, 1, 0], [0, 1, 1], [1, 0, 1]], ["a", "b", "a"])
        >>> paths(net, project(net, 1)).of("a").shape
        (2, 1)
        """
        self._in_memory("of")
        try:
            u = self.units.index(unit)
        except ValueError:
            raise KeyError(f"unit must be one of the paths' units; got {unit!r}") from None
        keep = self.line_units == u
        if segment is not None:
            n_segments = int(self.line_segments.max()) + 1 if len(self.line_segments) else 0
            s = _v.integer(segment, "segment", 0, max(n_segments - 1, 0), floats=False)
            keep &= self.line_segments == s
        points: FloatArray = self.points[keep]
        return points

    def to_frame(self) -> pd.DataFrame:
        """The paths as a long DataFrame, one row per line.

        Returns
        -------
        pandas.DataFrame
            Columns "line" (the table row), "unit" (label), "segment" (id),
            "turn" (position within the segment) and one column per
            component, "axis 1", "axis 2", ...

        See Also
        --------
        vexa.Paths.of : One unit's path as an array.

        Examples
        --------
        >>> net = windowed_networks([[1, 1, 0], [0, 1, 1]], ["a", "b"])
        >>> list(paths(net, project(net, 1)).to_frame().columns)
        ['line', 'unit', 'segment', 'turn', 'axis 1']
        """
        self._in_memory("to_frame")
        n = len(self.line_units)
        categories = _categories(self.units)
        frame = pd.DataFrame(
            {
                "line": np.arange(n, dtype=np.int64),
                "unit": pd.Categorical.from_codes(self.line_units, categories)
                if categories is not None
                else [self.units[u] for u in self.line_units],
                "segment": self.line_segments,
                "turn": self.turns(),
            }
        )
        for j in range(self.points.shape[1]):
            frame[f"axis {j + 1}"] = self.points[:, j]
        return frame

    def _in_memory(self, what: str) -> None:
        if not isinstance(self.points, np.ndarray):
            raise ValueError(
                f"Paths.{what} needs the points in memory; these are a Dask array. Call "
                "vexa.paths(..., compute=True), or compute the arrays you need."
            )

    def __repr__(self) -> str:
        return (
            f"Paths(lines={len(self.line_units)}, units={len(self.units)}, "
            f"n_components={self.points.shape[1]}, reset={self.reset!r})"
        )

    def _repr_html_(self) -> str:
        n, k = self.points.shape
        segments = int(self.line_segments.max()) + 1 if n else 0
        facts = [
            ("lines", n),
            ("units", len(self.units)),
            ("segments", segments),
            ("components", k),
            ("reset", "none" if self.reset is None else self.reset),
        ]
        # A line's turn needs only the lines before it: the first rows' turns
        # are counted among the first rows.
        # np.asarray computes the first rows of paths held as Dask arrays.
        head = pd.Series(np.asarray(self.line_segments[: _html.ROWS]))
        turns = head.groupby(head, sort=False).cumcount().to_numpy()
        axes = [f"axis {j + 1}" for j in range(k)]
        rows = [
            [self.units[u], s, t, *p]
            for u, s, t, p in zip(
                np.asarray(self.line_units[: len(head)]),
                head,
                turns,
                np.asarray(self.points[: len(head)]),
            )
        ]
        table = _html.first_rows(
            range(len(rows)), "line", ["unit", "segment", "turn", *axes], rows, n
        )
        return _html.block("Paths", _html.sizes(facts), table)


def _unit_index(labels: list[Hashable]) -> pd.Index:
    """The unit labels as one flat Index: tuples (units of several label columns)
    stay tuples, as in :meth:`Projection.to_frame`, not levels of a MultiIndex."""
    return pd.Index(labels, tupleize_cols=False)


def _categories(labels: list[Hashable]) -> pd.Index | None:
    """The labels as the categories of a Categorical, or None when pandas
    cannot hold them so (repeated or missing labels). One Index, checked
    once: pandas then knows its labels distinct and checks them no more."""
    try:
        index = _unit_index(labels)
        return index if index.is_unique and not index.isna().any() else None
    except (TypeError, ValueError):
        return None


def paths(
    networks: Networks,
    projection: Projection,
    *,
    reset: str | None = None,
    threads: int | None = None,
    compute: bool = False,
) -> Paths:
    """Each unit's running network after each of its lines, placed in a projection.

    For every line i: the sum of the line vectors of i's unit up to and
    including line i (in table order), placed as :meth:`Projection.transform`
    places a network: divided by its length (an all-zero network stays zero),
    minus ``projection.centre``, times ``projection.loadings``.

    Parameters
    ----------
    networks : Networks
        From :func:`windowed_networks`; its presence, segments and window give
        the line vectors (those of :meth:`Networks.line_networks`).
    projection : Projection
        Fitted on networks over the same connections.
    reset : {None, "segment"}, default None
        "segment" restarts each unit's running network in each segment: a
        unit's path through one segment (a speaker's through one
        conversation).
    threads : int >= 1, optional
        Threads to run on; default as in :func:`windowed_networks`. Results
        do not depend on it. Networks made from a Dask DataFrame run one
        thread per task.
    compute : bool, default False
        For networks made from a Dask DataFrame: return the points, line
        units and line segments as NumPy arrays (computed now) rather than as
        Dask arrays. No effect on networks held in memory.

    Returns
    -------
    Paths
        Points as a Dask array for networks made from a Dask DataFrame
        (unless `compute`), as NumPy otherwise.

    Raises
    ------
    TypeError
        `networks` is not a Networks, `projection` not a Projection, `reset`
        not a str or None, `threads` not an int, `compute` not a bool.
    ValueError
        The projection's connections differ from the networks'; `reset` is
        another str; `threads` < 1; the projection holds NaN or infinities.

    Notes
    -----
    No lines x connections matrix is made: the kernel walks the lines once,
    keeping per unit its running counts, their squared length and their
    product with the loadings, updated by the pairs each line connects.
    Memory is the result, (lines, n_components), plus O(units x
    connections). Each unit's last point (reset None) is its point in
    ``projection.transform(networks)``.

    Networks made from a Dask DataFrame: the lines are shuffled to buckets
    on the cluster, where each bucket runs the same kernel on one thread, its
    lines in table order; the projection travels to the workers once. With
    reset="segment" a bucket holds whole segments. With reset None a unit's
    path crosses segments and a line's window needs the lines of its segment,
    so a bucket holds whole connected groups of units and segments (a unit
    joins the segments it speaks in): when most units share segments, one
    group holds most lines and one task computes them. Either way every
    unit's sums are added in table order, so the points equal those of one
    process bit for bit. Every window, both layouts and both reset modes are
    supported. The lazy points are put back in table order by a second
    shuffle; ``compute=True`` gathers them on the client instead.

    See Also
    --------
    vexa.following : Who follows whom along the paths.
    vexa.project : The space the paths run through.
    vexa.Networks.select : The networks of some units, with their lines.

    Examples
    --------
    >>> net = windowed_networks([[1, 1, 0], [0, 1, 1], [1, 0, 1]], ["a", "b", "a"])
    >>> proj = project(net, 1)
    >>> p = paths(net, proj)
    >>> p.points.round(4)
    array([[ 0.7071],
           [-0.1691],
           [ 0.1691]])
    >>> np.allclose(p.of("a")[-1], proj.transform(net)[0])
    True
    """
    if not isinstance(networks, Networks):
        _v.fail_type("networks", "a Networks (from windowed_networks)", networks)
    if not isinstance(projection, Projection):
        _v.fail_type("projection", "a Projection (from project)", projection)
    if reset is not None:
        _v.text_choice(reset, "reset", ["segment"])
    n_threads = _check_threads(threads)
    names = projection.connection_names
    k = len(networks.connection_names)
    if (names is not None and names != networks.connection_names) or projection.loadings.shape[
        0
    ] != k:
        raise ValueError(
            f"projection must be fitted on the networks' {k} connections; got "
            f"{projection.loadings.shape[0]} connections"
            + ("" if names is None else f" named {names[:5]}{'...' if len(names) > 5 else ''}")
        )
    compute_now = _v.flag(compute, "compute")
    centre = np.ascontiguousarray(projection.centre, dtype=np.float64)
    loadings = np.asfortranarray(projection.loadings, dtype=np.float64)
    _v.reject_nonfinite(centre, "projection.centre")
    _v.reject_nonfinite(np.ascontiguousarray(loadings), "projection.loadings")
    if not isinstance(networks.presence, np.ndarray):
        from . import _dask

        points, line_units, line_segments = _dask.running_paths(
            networks, centre, loadings, reset == "segment", compute_now
        )
        for a in (points, line_units, line_segments):
            if isinstance(a, np.ndarray):
                a.flags.writeable = False
        return Paths(points, networks.units, line_units, line_segments, reset, networks, projection)
    n = len(networks.line_units)
    n_segments = int(networks.line_segments.max()) + 1 if n else 0
    points = _windowed.running_paths(
        networks.presence,
        networks.line_units,
        len(networks.units),
        networks.line_segments,
        n_segments,
        _kernel_window(networks.window, n),
        centre,
        loadings,
        reset == "segment",
        n_threads,
        networks.layout.ordered,
    )
    points.flags.writeable = False
    return Paths(
        points=points,
        units=networks.units,
        line_units=networks.line_units,
        line_segments=networks.line_segments,
        reset=reset,
        networks=networks,
        projection=projection,
    )


_STATISTICS = ("rows", "lines", "path")


class _FollowingCurves:
    """The mean distance at every lag of each row of a `following` result, and
    the pointwise 2.5% and 97.5% quantiles of the permutations' means (NaN
    without them). Row r of each array is the result's row labelled r.

    Held in ``result.attrs["following"]``; compares equal only to itself and
    is never copied, so pandas can pass it along cheaply.
    """

    __slots__ = ("high", "lags", "low", "mean")

    def __init__(self, lags: IdArray, mean: FloatArray, low: FloatArray, high: FloatArray):
        self.lags, self.mean, self.low, self.high = lags, mean, low, high
        for a in (lags, mean, low, high):
            a.flags.writeable = False

    def __deepcopy__(self, memo: dict[int, Any]) -> _FollowingCurves:
        return self

    def __repr__(self) -> str:
        return f"<following curves: {self.mean.shape[0]} rows x {len(self.lags)} lags>"


def following(
    paths: Paths,
    pairs: Iterable[tuple[Hashable, Hashable]] | None = None,
    *,
    max_lag: int = 15,
    min_pairs: int = 2,
    by: str = "segment",
    statistic: str = "rows",
    permutations: int = 0,
    stop_after: int | None = 10,
    seed: int | None = None,
    threads: int | None = None,
) -> pd.DataFrame:
    """Who follows whom: does b say, `lag` lines later, what a said?

    Within a segment each line is timed by its position (0, 1, 2, ... in
    table order). For units a and b, b's lines are compared with a's at
    every lag from -max_lag to +max_lag; a positive lag means b speaks after
    a (b trails a). The statistic at a lag is the mean distance over the
    pairs of lines compared there, pooled over the segments of the row:

    - ``"rows"`` (default): b's line at time t against a's line at time
      t - lag exactly, by the Euclidean distance of their 0/1 code rows (the
      square root of the number of codes present on one line only).
    - ``"lines"``: the same pairs of lines, by the planar distance (first two
      components) of the two lines' own vectors (those of
      :meth:`Networks.line_networks`) placed in the projection.
    - ``"path"``: the running paths, by the rule of
      :func:`vexa.trajectory.sweep_signed_turn_lags` with b's path first: b's
      point at time t against a's latest point at a time <= t - lag. With
      the pair given as (b, a), the values of earlier releases (their lag
      sign: positive when a trails b).

    A lag compared fewer than `min_pairs` times has distance NaN and is never
    the best. The best lag has the smallest mean distance; ties go to the
    smallest ``|lag|``, then to the positive lag. Lags beyond a segment's length
    pair nothing (or, for "path" at negative lags, repeat the mean at minus
    the segment's length), so the result never depends on `max_lag` beyond
    the longest segment of a row.

    Parameters
    ----------
    paths : Paths
        From :func:`paths`; its networks give the code rows and windows, its
        projection the points. "lines" and "path" need at least 2 components.
    pairs : iterable of (unit a, unit b), optional
        The pairs to compare, by unit label. Default: every pair of units
        sharing a segment, a before b in the order of ``paths.units``.
    max_lag : int >= 1, default 15
    min_pairs : int >= 1, default 2
        The fewest pairs of lines (points for "path") a lag must compare to
        have a distance.
    by : {"segment", "pair"}, default "segment"
        "segment": one row per segment and pair of units speaking in it.
        "pair": one row per pair over every segment the two units share (the
        means pool the pairs of all of them; the permutations are stratified
        by segment).
    statistic : {"rows", "lines", "path"}, default "rows"
    permutations : int >= 0, default 0
        The number of draws of the null model (see Notes); 0 gives no
        p-values.
    stop_after : int >= 1 or None, default 10
        Sequential stopping (Besag and Clifford, 1991): a row stops drawing as
        soon as `stop_after` null statistics reached the observed one, with
        p = stop_after / draws. None runs every permutation.
    seed : int in 0 .. 2**64 - 1, optional
        Seed of the draws; None draws a fresh one. The same seed gives the
        same result on any number of threads.
    threads : int >= 1, optional
        Threads to run on (rows are shared out); default as in
        :func:`windowed_networks`.

    Returns
    -------
    pandas.DataFrame
        One row per (segment, a, b) in segment order (by="segment"), or per
        (a, b) (by="pair"): "segment" (id; by="segment" only), "a", "b" (unit
        labels), "best_lag" (nullable Int64, <NA> where no lag has
        `min_pairs` pairs), "best_distance" (the mean at the best lag),
        "lag0_distance" (the mean at lag 0; "rows" and "lines" never pair a
        line with one of the same time, so NaN there), "n_compared" (pairs at
        the best lag), "n_segments" (by="pair" only), and with permutations
        "p_value" and "q_value" (Benjamini-Hochberg over the rows of the
        call with a p-value). ``result.attrs["following"]`` holds the mean
        by lag and the null's pointwise 95% band, for
        :func:`vexa.plot.following`.

    Raises
    ------
    TypeError
        `paths` is not a Paths; an argument has the wrong type.
    ValueError
        An argument out of its range or not one of its choices; a pair not
        of two units, naming a unit that is not in the paths, or naming one
        unit twice; fewer than 2 components for "lines" or "path";
        permutations of "path" on paths that do not restart in each segment
        (reset None over more than one segment).

    See Also
    --------
    vexa.plot.following : The mean distance by lag of one pair, with the band.

    Notes
    -----
    The null model. The test statistic is ``best_distance`` (smaller: b's
    lines lie closer to a's at some lag). A permutation reorders a's code
    rows among a's own lines of each segment (a's turns keep their places in
    the table; what a said moves between them), independently in every
    segment, then recomputes every line's windowed vector in that segment
    from the permuted table (b's lines too, since b's windows hold a's
    lines), both running paths from zero, and the statistic. Under "a's
    code rows are exchangeable within the segment" this null is exact at any
    window, the whole-segment window included: ``p_value = (1 + #{null <=
    observed}) / (1 + permutations)``, or ``stop_after / draws`` for a row
    that stopped early. Rows without a best lag have p NaN.

    Paths of networks made from a Dask DataFrame (their points held as a
    Dask array or, with ``vexa.paths(..., compute=True)``, as NumPy): the
    lines are shuffled to buckets on the cluster, where each bucket runs the
    same sweep on one thread over its lines in table order; the projection
    and the pairs travel to the workers once. With by="segment" each
    segment goes to one bucket. With by="pair" a row pools every segment its
    two units share: the rows of unit a (as the pair's first unit) are
    computed in one bucket, which gets every segment a speaks in, so a
    segment's lines go to the buckets of all units speaking in it (with few
    buckets, most lines travel to each). The draws of a row are seeded by its
    segment and units, not by where it runs, and the q-values are computed
    once over all rows: the result equals the one of one process bit for
    bit, whatever the partitions and the workers. ``threads`` has no effect
    there (one thread per task).

    Examples
    --------
    b repeats each of a's code rows one line later:

    >>> codes = [[1, 1, 0], [1, 1, 0], [0, 0, 1], [0, 0, 1], [1, 0, 1], [1, 0, 1]]
    >>> net = windowed_networks(codes, list("ababab"), window=1)
    >>> p = paths(net, project(net), reset="segment")
    >>> following(p, max_lag=2)[["a", "b", "best_lag", "best_distance", "n_compared"]]
       a  b  best_lag  best_distance  n_compared
    0  a  b         1            0.0           3
    """
    if not isinstance(paths, Paths):
        _v.fail_type("paths", "a Paths (from vexa.paths)", paths)
    lag = _v.integer(max_lag, "max_lag", 1, _MAX_LAG, floats=False)
    least = _v.integer(min_pairs, "min_pairs", 1, 2**62, floats=False)
    by_pair = _v.text_choice(by, "by", ["segment", "pair"]) == "pair"
    kind = _v.text_choice(statistic, "statistic", list(_STATISTICS))
    n_perm = _v.integer(permutations, "permutations", 0, 2**62, floats=False)
    stop = 0 if stop_after is None else _v.integer(stop_after, "stop_after", 1, 2**62, floats=False)
    n_threads = _check_threads(threads)
    if kind != "rows" and paths.points.shape[1] < 2:
        raise ValueError(
            f'paths must have at least 2 components (x, y) for statistic="{kind}"; got '
            f"{paths.points.shape[1]}"
        )
    if seed is None:
        seed_value = int(np.random.SeedSequence().entropy) % 2**64  # type: ignore[arg-type]
    else:
        seed_value = _v.integer(seed, "seed", 0, 2**64 - 1, floats=False)
    n = len(paths.line_units)
    on_cluster = not isinstance(paths.networks.presence, np.ndarray)
    path_null = kind == "path" and n_perm > 0 and paths.reset != "segment"
    n_segments = 0
    if n and (path_null or not on_cluster):
        # On a cluster, a pass over the lines: made only for this check.
        n_segments = int(paths.line_segments.max()) + 1
    if path_null and n_segments > 1:
        raise ValueError(
            'permutations of statistic="path" need paths that restart in each segment '
            f'(vexa.paths(..., reset="segment")); got reset={paths.reset!r} over {n_segments} '
            "segments"
        )
    pair_a, pair_b = _pair_ids(pairs, paths.units)
    net, proj = paths.networks, paths.projection
    if on_cluster:
        from . import _dask_following

        got = _dask_following.follow(
            paths,
            pair_a,
            pair_b,
            statistic=_STATISTICS.index(kind),
            by_pair=by_pair,
            max_lag=lag,
            min_pairs=least,
            permutations=n_perm,
            stop_after=stop,
            seed=seed_value,
        )
    else:
        got = _windowed.follow(
            net.presence,
            paths.line_units,
            len(paths.units),
            paths.line_segments,
            n_segments,
            _kernel_window(net.window, n),
            pair_a,
            pair_b,
            np.ascontiguousarray(proj.centre, dtype=np.float64),
            np.asfortranarray(proj.loadings, dtype=np.float64),
            paths.points if kind == "path" else None,
            _STATISTICS.index(kind),
            by_pair,
            lag,
            least,
            n_perm,
            stop,
            seed_value,
            n_threads,
            net.layout.ordered,
        )
    found = got["n_compared"] > 0
    columns: dict[str, Any] = {} if by_pair else {"segment": got["segment"]}
    columns["a"], columns["b"] = _unit_columns(paths.units, got["a"], got["b"])
    columns["best_lag"] = pd.array(np.where(found, got["best_lag"], 0), dtype="Int64")
    columns["best_lag"][~found] = pd.NA
    columns["best_distance"] = got["best_distance"]
    columns["lag0_distance"] = got["lag0_distance"]
    columns["n_compared"] = got["n_compared"]
    if by_pair:
        columns["n_segments"] = got["n_segments"]
    if n_perm > 0:
        columns["p_value"] = got["p_value"]
        columns["q_value"] = _bh(got["p_value"])
    result = pd.DataFrame(columns)
    span = int(got["lag_span"])
    result.attrs["following"] = _FollowingCurves(
        np.arange(-span, span + 1, dtype=np.int64), got["curve"], got["lo"], got["hi"]
    )
    return result


def _unit_columns(units: list[Hashable], *ids: IdArray) -> list[Any]:
    """The unit labels of each array of ids, as DataFrame columns. Text units
    are taken as pandas' str column, in Arrow, without a str object per row
    (the column pandas would infer from those objects); other units as
    objects."""
    index = _unit_index(units) if len(units) else None
    if index is not None and isinstance(index.dtype, pd.StringDtype):
        return [index.take(k).array for k in ids]
    labels = np.empty(len(units), dtype=object)
    labels[:] = units
    return [labels[k] for k in ids]


def _bh(p: FloatArray) -> FloatArray:
    """Benjamini-Hochberg adjusted p-values over the non-NaN entries (NaN stays)."""
    q = np.full(len(p), np.nan)
    ok = np.flatnonzero(~np.isnan(p))
    m = len(ok)
    if m == 0:
        return q
    order = np.argsort(p[ok], kind="stable")
    scaled = p[ok][order] * m / np.arange(1, m + 1)
    adjusted = np.minimum.accumulate(scaled[::-1])[::-1]
    q[ok[order]] = np.minimum(adjusted, 1.0)
    return q


def _permutation_indices(seed: int, segment: int, a: int, b: int, n: int, draws: int) -> IdArray:
    """The null's draws for unit a's n lines in a segment (ids as in `Paths`).

    Row r is the order after draw r: a's line i (in table order within the
    segment) holds the code row of a's line ``order[i]``. The draws of row
    (segment, a, b) of :func:`following` with this seed, by="segment"; with
    by="pair", each segment's draws are these.
    """
    out: IdArray = _windowed.permutation_indices(seed, segment, a, b, n, draws)
    return out


def _pair_ids(pairs: Any, units: list[Hashable]) -> tuple[IdArray | None, IdArray | None]:
    """The given pairs as two arrays of unit ids, or (None, None) for every pair."""
    if pairs is None:
        return None, None
    if isinstance(pairs, (str, bytes)) or not isinstance(pairs, Iterable):
        _v.fail_type("pairs", "an iterable of (unit a, unit b) pairs or None", pairs)
    index = {unit: u for u, unit in enumerate(units)}
    ids: list[tuple[int, int]] = []
    for i, pair in enumerate(pairs):
        try:
            first, second = pair
        except (TypeError, ValueError):
            raise ValueError(
                f"pairs must hold (unit a, unit b) pairs; got {pair!r} at {i}"
            ) from None
        for unit in (first, second):
            try:
                index[unit]
            except (KeyError, TypeError):
                raise ValueError(
                    f"pairs must name units of the paths; got {unit!r} in pair {i}"
                ) from None
        if index[first] == index[second]:
            raise ValueError(
                f"pairs must name two different units; got {first!r} twice in pair {i}"
            )
        ids.append((index[first], index[second]))
    arr = np.array(ids, dtype=np.int64).reshape(-1, 2)
    return np.ascontiguousarray(arr[:, 0]), np.ascontiguousarray(arr[:, 1])
