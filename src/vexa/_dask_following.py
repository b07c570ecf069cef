"""vexa.following on paths of networks made from a Dask DataFrame.

A row of following reads the lines of its segments only: their codes, their
windows (the lines before them in the segment) and, for statistic="path",
their points. The lines are shuffled to buckets that hold whole segments. By
segment, each segment goes to one bucket. By pair, a row pools every segment
its two units share: unit a's rows are computed in bucket a % buckets, and
each segment goes to the bucket of every unit speaking in it (a line travels
once per bucket of its segment), so that the bucket owning a holds all of a's
segments. Each bucket puts its lines back in table order and runs the
one-process kernel on one thread, with the table's own unit and segment ids:
a row's draws are seeded by (seed, segment, a, b), so they are the draws of
one process whatever bucket or worker runs them. The client puts the
buckets' rows in the order of one process and computes the q-values over
all of them.

The projection and the pairs travel to the workers once.
"""

from __future__ import annotations

from typing import Any

import dask.base
import numpy as np
import pandas as pd

from . import _windowed
from . import networks as _networks
from ._dask import _bucket_count, _compute, _delayed, _distributed_client, _lines_in_order, da

_persist: Any = dask.base.persist

# The per-row arrays of the kernel's result, with their value in a row that
# compares nothing (a given pair whose units share no segment).
_EMPTY_ROW: dict[str, Any] = {
    "segment": -1,
    "a": 0,
    "b": 0,
    "best_lag": 0,
    "best_distance": np.nan,
    "lag0_distance": np.nan,
    "n_compared": 0,
    "n_segments": 0,
    "p_value": np.nan,
    "draws": 0,
}
_CURVES = ("curve", "lo", "hi")


def follow(
    paths: Any,
    pairs_a: np.ndarray[Any, Any] | None,
    pairs_b: np.ndarray[Any, Any] | None,
    *,
    statistic: int,
    by_pair: bool,
    max_lag: int,
    min_pairs: int,
    permutations: int,
    stop_after: int,
    seed: int,
) -> dict[str, Any]:
    """The kernel's result (the dict of ``_windowed.follow``) for paths of
    networks made from a Dask DataFrame, computed on the cluster."""
    networks = paths.networks
    presence = networks.presence.rechunk({1: -1})
    chunks = presence.chunks[0]
    line_units = networks.line_units.rechunk((chunks,))
    line_segments = networks.line_segments.rechunk((chunks,))
    n, c = sum(int(x) for x in chunks), presence.shape[1]
    n_units = len(paths.units)
    with_points = statistic == 2
    kernel = {
        "window": _networks._kernel_window(networks.window, n),
        "centre": np.ascontiguousarray(paths.projection.centre, dtype=np.float64),
        "loadings": np.asfortranarray(paths.projection.loadings, dtype=np.float64),
        "statistic": statistic,
        "by_pair": by_pair,
        "max_lag": max_lag,
        "min_pairs": min_pairs,
        "permutations": permutations,
        "stop_after": stop_after,
        "seed": seed,
        "ordered": networks.layout.ordered,
    }
    if n == 0:
        return _run(
            np.zeros((0, c), dtype=bool),
            np.empty(0, np.int64),
            np.empty(0, np.int64),
            np.empty((0, paths.points.shape[1])) if with_points else None,
            n_units,
            pairs_a,
            pairs_b,
            kernel,
        )[1]

    blocks = [
        list(presence.to_delayed().ravel()),
        list(line_units.to_delayed()),
        list(line_segments.to_delayed()),
    ]
    m = paths.points.shape[1] if with_points else 0
    if with_points:
        points = paths.points
        if isinstance(points, np.ndarray):
            points = da.from_array(points, chunks=(chunks, -1))
        blocks.append(list(points.rechunk((chunks, -1)).to_delayed().ravel()))
    if by_pair:
        # Two passes over the ids: made once, kept on the workers for the call.
        line_units, line_segments = _persist(line_units, line_segments)
        blocks[1:3] = [list(line_units.to_delayed()), list(line_segments.to_delayed())]
        (keys,) = _compute([_delayed(_unit_segment_keys)(u, s) for u, s in zip(*blocks[1:3])])
        n_buckets = _bucket_count(n, n_units)
        key = np.unique(np.concatenate(keys))
        copies = _delayed(_segment_buckets(key, n_buckets), traverse=False)
    else:
        n_buckets, copies = _bucket_count(n, n), None
    import dask.dataframe as dd

    starts = np.concatenate([[0], np.cumsum(chunks, dtype=np.int64)])
    lines = dd.from_delayed(
        [
            _delayed(_line_numbers)(int(first), copies, *block)
            for first, *block in zip(starts, *blocks)
        ],
        meta=_line_numbers(0, None, np.zeros((0, c), dtype=bool), points=np.zeros((0, m))),
        verify_meta=False,
    )
    method = "p2p" if _distributed_client() is not None else "tasks"
    if by_pair:
        # Bucket g is partition g: each holds the lines of one owner.
        shuffled = lines.set_index(
            "group", divisions=list(range(n_buckets + 1)), sorted=False, shuffle_method=method
        ).reset_index()
    else:
        shuffled = lines.shuffle(
            on="group", npartitions=n_buckets, shuffle_method=method, ignore_index=True
        )
    buckets = shuffled.to_delayed()
    on_cluster = {
        k: _delayed(v, traverse=False) if isinstance(v, np.ndarray) else v
        for k, v in kernel.items()
    }
    given = None if pairs_a is None else _delayed((pairs_a, pairs_b), traverse=False)
    owners = n_buckets if by_pair else 0
    (found,) = _compute(
        [_delayed(_bucket_follow)(b, c, m, n_units, given, on_cluster, owners) for b in buckets]
    )
    return _merge([x for bucket in found for x in bucket], pairs_a, pairs_b, by_pair, max_lag)


def _unit_segment_keys(units: np.ndarray[Any, Any], segments: np.ndarray[Any, Any]) -> Any:
    """The distinct (segment, unit) pairs of a block of lines, as segment *
    2**32 + unit."""
    return np.unique(np.asarray(segments, np.int64) << 32 | np.asarray(units, np.int64))


def _segment_buckets(
    keys: np.ndarray[Any, Any], n_buckets: int
) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """The buckets each segment's lines go to, for rows by pair: unit u's rows
    are computed in bucket u % n_buckets, which gets every segment u speaks
    in. From the distinct (segment, unit) keys; as offsets by segment into
    the bucket ids."""
    key = np.unique((keys >> 32) * n_buckets + (keys & 0xFFFFFFFF) % n_buckets)
    segment, bucket = key // n_buckets, key % n_buckets
    offsets = np.zeros(int(segment.max()) + 2, dtype=np.int64)
    np.add.at(offsets, segment + 1, 1)
    return np.cumsum(offsets), bucket


def _line_numbers(
    first: int,
    copies: tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]] | None,
    presence: np.ndarray[Any, Any],
    units: np.ndarray[Any, Any] | None = None,
    segments: np.ndarray[Any, Any] | None = None,
    points: np.ndarray[Any, Any] | None = None,
) -> pd.DataFrame:
    """A block of lines as a frame, one row per line and bucket it goes to:
    the bucket key (the segment, or a bucket of `copies`), the unit and
    segment ids, the row in the table, the presence bits packed eight codes
    to a byte, and the point."""
    n = len(presence)
    empty = np.zeros(n, dtype=np.int64)
    segment = empty if segments is None else np.asarray(segments, dtype=np.int64)
    columns: dict[str, Any] = {
        "group": segment,
        "unit": empty if units is None else np.asarray(units, dtype=np.int64),
        "segment": segment,
        "row": np.arange(first, first + n, dtype=np.int64),
    }
    packed = np.packbits(np.asarray(presence, dtype=bool), axis=1)
    for j in range(packed.shape[1]):
        columns[f"bits{j}"] = packed[:, j]
    if points is not None:
        for j in range(points.shape[1]):
            columns[f"p{j}"] = np.asarray(points[:, j], dtype=np.float64)
    if copies is not None:
        # Line i once for each bucket of its segment.
        offsets, buckets = copies
        count = offsets[segment + 1] - offsets[segment]
        take = np.repeat(np.arange(n), count)
        at = np.arange(len(take)) - np.repeat(np.cumsum(count) - count, count)
        columns = {k: v[take] for k, v in columns.items()}
        columns["group"] = buckets[offsets[segment][take] + at]
    return pd.DataFrame(columns)


def _bucket_follow(
    bucket: pd.DataFrame,
    c: int,
    m: int,
    n_units: int,
    given: tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]] | None,
    kernel: dict[str, Any],
    owners: int,
) -> list[tuple[np.ndarray[Any, Any] | None, dict[str, Any], int]]:
    """One bucket's rows on one thread: for each part, the indices of the
    given pairs it computed (None for every pair), the kernel's result, and
    its longest segment. By pair (`owners` > 0) the bucket may hold several
    buckets of unit ids (u % owners), each run apart."""
    if not owners:
        return [_part_follow(bucket, c, m, n_units, given, kernel, None)]
    groups = bucket["group"].to_numpy()
    return [
        _part_follow(bucket[groups == g], c, m, n_units, given, kernel, (int(g), owners))
        for g in np.unique(groups)
    ]


def _part_follow(
    bucket: pd.DataFrame,
    c: int,
    m: int,
    n_units: int,
    given: tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]] | None,
    kernel: dict[str, Any],
    owned: tuple[int, int] | None,
) -> tuple[np.ndarray[Any, Any] | None, dict[str, Any], int]:
    order, presence, units, segments = _lines_in_order(bucket, c)
    points = None
    if m:
        points = np.ascontiguousarray(bucket[[f"p{j}" for j in range(m)]].to_numpy()[order])
    index = pairs_a = pairs_b = None
    if owned is not None and given is None:
        pairs_a, pairs_b = _pairs_sharing(units, segments, n_units, *owned)
    elif given is not None:
        if owned is not None:
            # The given pairs of the units owned here, which speak in no
            # segment this part lacks.
            index = np.flatnonzero(given[0] % owned[1] == owned[0])
        else:
            # The given pairs both of whose units speak here.
            here = np.zeros(n_units, dtype=bool)
            here[units] = True
            index = np.flatnonzero(here[given[0]] & here[given[1]])
        pairs_a, pairs_b = given[0][index], given[1][index]
    longest, got = _run(presence, units, segments, points, n_units, pairs_a, pairs_b, kernel)
    return index, got, longest


def _pairs_sharing(
    units: np.ndarray[Any, Any], segments: np.ndarray[Any, Any], n_units: int, g: int, owners: int
) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """Every pair a < b of units sharing a segment, a owned here (a % owners
    == g), in increasing order: the rows of one process's default pairs."""
    key = np.unique(segments * n_units + units)
    present = pd.DataFrame({"s": key // n_units, "u": key % n_units})
    joined = present[present["u"] % owners == g].merge(present, on="s")
    a, b = joined["u_x"].to_numpy(), joined["u_y"].to_numpy()
    pair = np.unique(a[a < b] * n_units + b[a < b])
    return np.ascontiguousarray(pair // n_units), np.ascontiguousarray(pair % n_units)


def _run(
    presence: np.ndarray[Any, Any],
    units: np.ndarray[Any, Any],
    segments: np.ndarray[Any, Any],
    points: np.ndarray[Any, Any] | None,
    n_units: int,
    pairs_a: np.ndarray[Any, Any] | None,
    pairs_b: np.ndarray[Any, Any] | None,
    kernel: dict[str, Any],
) -> tuple[int, dict[str, Any]]:
    """The one-process kernel on one thread over lines in table order, with
    the table's unit and segment ids; and the longest segment."""
    n = len(segments)
    top = int(segments.max()) if n else -1
    longest = int(np.bincount(segments).max()) if n else 0
    # The kernel takes no more ids than lines. Short of lines, the bucket gets
    # lines of one unit in a segment of their own: a segment where one unit
    # speaks makes no row and reads no other segment.
    short = max(n_units, top + 1) - n
    if short > 0:
        pad = max(short, top + 2 - n)
        presence = np.concatenate([presence, np.zeros((pad, presence.shape[1]), dtype=bool)])
        units = np.concatenate([units, np.full(pad, units[0] if n else 0, dtype=np.int64)])
        segments = np.concatenate([segments, np.full(pad, top + 1, dtype=np.int64)])
        if points is not None:
            points = np.concatenate([points, np.zeros((pad, points.shape[1]))])
        top += 1
    got = _windowed.follow(
        presence,
        units,
        n_units,
        segments,
        top + 1,
        kernel["window"],
        pairs_a,
        pairs_b,
        kernel["centre"],
        kernel["loadings"],
        points,
        kernel["statistic"],
        kernel["by_pair"],
        kernel["max_lag"],
        kernel["min_pairs"],
        kernel["permutations"],
        kernel["stop_after"],
        kernel["seed"],
        1,
        kernel["ordered"],
    )
    return longest, dict(got)


def _merge(
    found: list[tuple[Any, dict[str, Any], int]],
    pairs_a: np.ndarray[Any, Any] | None,
    pairs_b: np.ndarray[Any, Any] | None,
    by_pair: bool,
    max_lag: int,
) -> dict[str, Any]:
    """The buckets' rows in the order of one process, their curves widened to
    the lags of the whole table (NaN beyond a bucket's own, as one process
    leaves them beyond a row's segments)."""
    n_rows = sum(len(got["a"]) for _, got, _ in found)
    given_rows = pairs_a is not None and by_pair
    if given_rows:
        assert pairs_a is not None and pairs_b is not None
        n_rows = len(pairs_a)
    longest = max((x for _, _, x in found), default=0)
    span = min(max_lag, longest) if n_rows else 0
    width = 2 * span + 1
    out: dict[str, Any] = {
        k: np.full(n_rows, v, dtype=np.float64 if isinstance(v, float) else np.int64)
        for k, v in _EMPTY_ROW.items()
    }
    for k in _CURVES:
        out[k] = np.full((n_rows, width), np.nan)
    out["lag_span"] = span
    if given_rows:
        assert pairs_a is not None and pairs_b is not None
        out["a"][:] = pairs_a
        out["b"][:] = pairs_b
        at = [index for index, _, _ in found]
    else:
        # Rows in bucket order, then put in one process's order: by segment
        # (a segment's rows come from one bucket, already in order), or by
        # pair (a pair's rows from one bucket).
        starts = np.cumsum([0, *(len(got["a"]) for _, got, _ in found)])
        at = [np.arange(starts[i], starts[i + 1]) for i in range(len(found))]
    for rows, (_, got, _) in zip(at, found):
        for k in _EMPTY_ROW:
            out[k][rows] = got[k]
        # Lag l is column l + span here, l + lag_span in the bucket's.
        own = int(got["lag_span"])
        keep = min(own, span)
        for k in _CURVES:
            out[k][rows, span - keep : span + keep + 1] = got[k][:, own - keep : own + keep + 1]
    if not given_rows:
        if by_pair:
            order = np.lexsort((out["b"], out["a"]))
        else:
            order = np.argsort(out["segment"], kind="stable")
        for k in (*_EMPTY_ROW, *_CURVES):
            out[k] = out[k][order]
    return out
