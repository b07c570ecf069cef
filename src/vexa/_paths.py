"""Paths of units through a projection, and who follows whom along them."""

from __future__ import annotations

import math
from collections.abc import Hashable, Iterable
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd

from . import _validation as _v
from . import _windowed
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
        Row i is the point of line i's unit after line i. Read-only.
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

        Examples
        --------
        >>> net = windowed_networks(np.eye(3), ["a", "b", "a"], ["s", "t", "s"])
        >>> paths(net, project(net, 1, empty="keep")).turns()
        array([0, 0, 1])
        """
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

        Examples
        --------
        >>> net = windowed_networks([[1, 1, 0], [0, 1, 1], [1, 0, 1]], ["a", "b", "a"])
        >>> paths(net, project(net, 1)).of("a").shape
        (2, 1)
        """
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

        Examples
        --------
        >>> net = windowed_networks([[1, 1, 0], [0, 1, 1]], ["a", "b"])
        >>> list(paths(net, project(net, 1)).to_frame().columns)
        ['line', 'unit', 'segment', 'turn', 'axis 1']
        """
        n = len(self.line_units)
        frame = pd.DataFrame(
            {
                "line": np.arange(n, dtype=np.int64),
                "unit": pd.Categorical.from_codes(self.line_units, _unit_index(self.units))
                if _distinct(self.units)
                else [self.units[u] for u in self.line_units],
                "segment": self.line_segments,
                "turn": self.turns(),
            }
        )
        for j in range(self.points.shape[1]):
            frame[f"axis {j + 1}"] = self.points[:, j]
        return frame

    def __repr__(self) -> str:
        return (
            f"Paths(lines={len(self.line_units)}, units={len(self.units)}, "
            f"n_components={self.points.shape[1]}, reset={self.reset!r})"
        )


def _unit_index(labels: list[Hashable]) -> pd.Index:
    """The unit labels as one flat Index: tuples (units of several label columns)
    stay tuples, as in :meth:`Projection.to_frame`, not levels of a MultiIndex."""
    return pd.Index(labels, tupleize_cols=False)


def _distinct(labels: list[Hashable]) -> bool:
    """Whether pandas can hold the labels as categories (distinct, none missing)."""
    try:
        index = _unit_index(labels)
        return bool(index.is_unique) and not index.isna().any()
    except (TypeError, ValueError):
        return False


def paths(
    networks: Networks,
    projection: Projection,
    *,
    reset: str | None = None,
    threads: int | None = None,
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
        do not depend on it.

    Returns
    -------
    Paths

    Raises
    ------
    TypeError
        `networks` is not a Networks, `projection` not a Projection, `reset`
        not a str or None, `threads` not an int.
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
    if not isinstance(networks.presence, np.ndarray):
        raise ValueError(
            "networks must hold their lines in memory; these were made from a Dask DataFrame, "
            "whose lines stay on the cluster. Call windowed_networks on data.compute() (or on "
            "the rows of the units wanted) for paths."
        )
    centre = np.ascontiguousarray(projection.centre, dtype=np.float64)
    loadings = np.asfortranarray(projection.loadings, dtype=np.float64)
    _v.reject_nonfinite(centre, "projection.centre")
    _v.reject_nonfinite(np.ascontiguousarray(loadings), "projection.loadings")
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


def following(
    paths: Paths,
    pairs: Iterable[tuple[Hashable, Hashable]] | None = None,
    *,
    max_lag: int = 15,
    permutations: int = 0,
    seed: int | None = None,
    threads: int | None = None,
) -> pd.DataFrame:
    """Who follows whom: the turn-lag sweep of every pair of units in each shared segment.

    Within a segment each line is timed by its position (0, 1, 2, ... in
    table order). For units a and b of the segment, a's points (the first
    two components) are compared with b's at every lag from -max_lag to
    +max_lag by the rule of :func:`vexa.trajectory.sweep_signed_turn_lags`:
    a's point at time t is paired with b's latest point at time <= t - lag,
    and the mean planar distance over the pairs is taken. The best lag has
    the smallest mean (the most negative on ties). A positive lag means a
    trails b. Lags beyond a segment's length change nothing there: a lag
    of the segment's length or more pairs nothing, and every lag at or below
    minus (length - 1) pairs each point with b's last, so their equal means
    give best lag -max_lag. The work does not grow with `max_lag` beyond the
    longest segment. Distances are computed without rescaling: points of
    size beyond about 1e154 overflow them to infinity.

    Parameters
    ----------
    paths : Paths
        From :func:`paths`, with at least 2 components.
    pairs : iterable of (unit a, unit b), optional
        The pairs to compare, by unit label, in each segment where both
        speak. Default: every pair of units of each segment, a before b in
        the order of ``paths.units``.
    max_lag : int >= 1, default 15
    permutations : int >= 0, default 0
        The number of shuffles for the null model (see Notes); 0 gives no
        p-values (NaN).
    seed : int in 0 .. 2**64 - 1, optional
        Seed of the shuffles; None draws a fresh one. The same seed gives the
        same p-values on any number of threads.
    threads : int >= 1, optional
        Threads to run on (segments are shared out); default as in
        :func:`windowed_networks`.

    Returns
    -------
    pandas.DataFrame
        One row per (segment, a, b), in segment order: "segment" (id), "a",
        "b" (unit labels), "best_lag", "best_distance" (the mean at the best
        lag), "lag0_distance" (the mean at lag 0), "n_compared" (pairs at the
        best lag) and "p_value". Distances are NaN when their lag pairs
        nothing (then best_lag is 0 and n_compared 0), and so is p_value.

    Raises
    ------
    TypeError
        `paths` is not a Paths; an argument has the wrong type.
    ValueError
        Fewer than 2 components; `max_lag` < 1; `permutations` < 0; `seed`
        out of range; a pair is not two units of the paths; `permutations`
        > 0 on paths that do not restart in each segment (reset None with
        more than one segment).

    Notes
    -----
    The null model. The statistic is ``best_distance``: one-sided, smaller
    means a's path lies closer to b's at some lag than chance would put it.
    Each permutation shuffles the order of a's own lines within the segment
    (their line vectors; their times stay), rebuilds a's running network
    from zero over the shuffled lines, places it in the projection and
    sweeps again. ``p_value = (1 + #{null best_distance <= observed}) / (1 +
    permutations)``. Under independence of a's lines from b's, with a's
    lines exchangeable, the shuffled path is distributed as the observed one
    and the p-values are uniform. Shifting a's time stamps instead is not
    calibrated: a path that restarts in each segment moves fast at first and
    settles later, and a shift pairs settled points with early ones.
    Rebuilding from zero is the path of reset="segment"; hence that
    requirement.

    What the null tests is independence of the two paths, not following as
    such. With a window of more than one line, a line's vector also holds
    the pairs its codes make with codes of the lines before it, the other
    unit's included: units that code independently are then coupled by the
    rule itself, and their p-values are not uniform (in trials, 300
    segments of two independent units, window 4: 9-11% below 0.05; window
    1: 4-5%).

    Examples
    --------
    >>> codes = [[1, 1, 0], [0, 0, 0], [0, 1, 1], [1, 1, 0], [1, 0, 1], [0, 1, 1]]
    >>> net = windowed_networks(codes, list("abbaab"), window=1)
    >>> p = paths(net, project(net), reset="segment")
    >>> following(p, max_lag=2)[["a", "b", "best_lag", "n_compared"]]
       a  b  best_lag  n_compared
    0  a  b         2           2
    """
    if not isinstance(paths, Paths):
        _v.fail_type("paths", "a Paths (from vexa.paths)", paths)
    lag = _v.integer(max_lag, "max_lag", 1, _MAX_LAG, floats=False)
    n_perm = _v.integer(permutations, "permutations", 0, math.inf, floats=False)
    n_threads = _check_threads(threads)
    if paths.points.shape[1] < 2:
        raise ValueError(
            f"paths must have at least 2 components (x, y); got {paths.points.shape[1]}"
        )
    if seed is None:
        seed_value = int(np.random.SeedSequence().entropy) % 2**64  # type: ignore[arg-type]
    else:
        seed_value = _v.integer(seed, "seed", 0, 2**64 - 1, floats=False)
    n = len(paths.line_units)
    n_segments = int(paths.line_segments.max()) + 1 if n else 0
    if n_perm > 0 and paths.reset != "segment" and n_segments > 1:
        raise ValueError(
            "permutations need paths that restart in each segment (vexa.paths(..., "
            f'reset="segment")); got reset={paths.reset!r} over {n_segments} segments'
        )
    pair_a, pair_b = _pair_ids(pairs, paths.units)
    net, proj = paths.networks, paths.projection
    null = n_perm > 0
    segment, a, b, best, best_d, lag0, count, p_value = _windowed.follow_paths(
        paths.points,
        paths.line_units,
        len(paths.units),
        paths.line_segments,
        n_segments,
        pair_a,
        pair_b,
        lag,
        net.presence if null else None,
        _kernel_window(net.window, n),
        np.ascontiguousarray(proj.centre, dtype=np.float64) if null else None,
        np.asfortranarray(proj.loadings, dtype=np.float64) if null else None,
        n_perm,
        seed_value,
        n_threads,
    )
    labels = np.empty(len(paths.units), dtype=object)
    labels[:] = paths.units
    return pd.DataFrame(
        {
            "segment": segment,
            "a": labels[a],
            "b": labels[b],
            "best_lag": best,
            "best_distance": best_d,
            "lag0_distance": lag0,
            "n_compared": count,
            "p_value": p_value,
        }
    )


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
            ids.append((index[first], index[second]))
        except (TypeError, ValueError):
            raise ValueError(
                f"pairs must hold (unit a, unit b) pairs; got {pair!r} at {i}"
            ) from None
        except KeyError as e:
            raise ValueError(
                f"pairs must name units of the paths; got {e.args[0]!r} in pair {i}"
            ) from None
    arr = np.array(ids, dtype=np.int64).reshape(-1, 2)
    return np.ascontiguousarray(arr[:, 0]), np.ascontiguousarray(arr[:, 1])
