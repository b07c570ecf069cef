"""windowed_networks on a Dask DataFrame, computed where the partitions live.

The window never crosses a segment, so every line's vector depends only on
the lines of its own segment, in table order. Two passes over the partitions:

1. Each partition reads its unit and segment labels (the checks of the
   pandas path) and sends back its length and its distinct labels in order of
   first appearance. The client factorizes these lists as the pandas path
   factorizes a whole column, so labels that compare equal (``1``, ``1.0``,
   ``True``) are one unit or one segment, whatever partitions they are in,
   and the units come in order of first appearance in the table.
2. Each partition turns its lines into numbers (packed presence bits, the
   unit's and the segment's row in those lists, the line's row in the
   table); Dask's shuffle (peer to peer on a distributed cluster) moves them
   to buckets by segment, so the task graph grows linearly in partitions.
   Each bucket puts its lines back in table order and computes its units'
   sums on one thread; only those sums come back.

The sums are sums of 0/1 line vectors, whole numbers far below 2**53, so
float64 addition is exact in any order and the result equals the one of the
whole table in one process, bit for bit. Faults found in a partition are
reported at rows of the whole table.

The per-line data are Dask arrays, computed on request. vexa.paths on these
networks runs where the lines are too (running_paths, below).
"""

from __future__ import annotations

from collections.abc import Hashable
from typing import Any

import dask.array
import dask.base
import numpy as np
import pandas as pd
from dask.delayed import delayed as dask_delayed

from . import _tables, _windowed
from . import _validation as _v
from . import networks as _networks
from .layout import Layout

# Dask is only partly annotated: its entry points used here, untyped.
_delayed: Any = dask_delayed
_compute: Any = dask.base.compute
da: Any = dask.array


# A bucket takes about this many lines; there are at least as many buckets as
# worker threads (a multiple of them, so that they finish together).
_BUCKET_LINES = 4_000_000


def windowed_networks(
    data: Any,
    codes: Any,
    units: Any,
    segments: Any,
    *,
    window: Any,
    code_names: Any,
    ordered: bool = False,
) -> _networks.Networks:
    """vexa.windowed_networks with a Dask DataFrame as `data` (threads=1 per task)."""
    available = list(data.columns)
    code_columns, _ = _tables.column_names(available, codes, "codes", many=True)
    unit_columns, unit_frame = _tables.column_names(available, units, "units", many=False)
    if segments is None:
        segment_columns: list[Any] = []
        segment_frame = False
    else:
        segment_columns, segment_frame = _tables.column_names(
            available, segments, "segments", many=False
        )
    names = _networks._code_names(code_names, [str(c) for c in code_columns], len(code_columns))
    layout = Layout(tuple(names), "ordered" if ordered else "undirected")
    w = _v.integer_or_none(window, "window", 1)
    used = list(dict.fromkeys([*code_columns, *unit_columns, *segment_columns]))
    frame = data[used]
    parts = frame.to_delayed()
    unit_names: Any = unit_columns if unit_frame else unit_columns[0]
    segment_names: Any = (
        None if not segment_columns else segment_columns if segment_frame else segment_columns[0]
    )

    # Pass 1: lengths and distinct labels.
    (scans,) = _compute([_delayed(_scan)(part, unit_columns, segment_columns) for part in parts])
    lengths = [length for length, _, _ in scans]
    offsets = np.concatenate([[0], np.cumsum(lengths, dtype=np.int64)])
    for k in (1, 2):
        _raise_first([scan[k] for scan in scans], offsets)
    unit_order = _labels_in_order([u for _, u, _ in scans], unit_columns, "units")
    segment_order = (
        _labels_in_order([s for _, _, s in scans], segment_columns, "segments")
        if segment_columns
        else [0]
    )

    # Pass 2: the lines as numbers, shuffled to buckets by segment.
    c = len(code_columns)
    unit_networks = np.zeros((len(unit_order), layout.size))
    n_lines = int(offsets[-1])
    # The label lists go to the cluster once, not once per partition.
    unit_order_on_cluster = _delayed(unit_order, traverse=False)
    segment_order_on_cluster = _delayed(segment_order, traverse=False)
    if n_lines:
        lines = frame.map_partitions(
            _numbers,
            _delayed(offsets, traverse=False),
            code_columns,
            unit_names,
            unit_order_on_cluster,
            segment_names,
            segment_order_on_cluster,
            meta=_numbers_meta(c),
            enforce_metadata=False,
            align_dataframes=False,
        )
        n_buckets = _bucket_count(n_lines, len(segment_order))
        method = "p2p" if _distributed_client() is not None else "tasks"
        buckets = lines.shuffle(
            on="segment", npartitions=n_buckets, shuffle_method=method, ignore_index=True
        ).to_delayed()
        kernel_window = _networks._kernel_window(w, n_lines)
        (sums,) = _compute(
            [_delayed(_bucket_sums)(b, c, kernel_window, layout.ordered) for b in buckets]
        )
        for rows, part_sums in sums:
            # A bucket's units are distinct: no row is added to twice.
            unit_networks[rows] += part_sums

    presence = _concat(
        [_delayed(_presence)(part, code_columns) for part in parts],
        lengths,
        (len(code_columns),),
        bool,
    )
    line_units = _concat(
        [_delayed(_line_ids)(part, unit_names, unit_order_on_cluster) for part in parts],
        lengths,
        (),
        np.int64,
    )
    if segment_columns:
        line_segments = _concat(
            [_delayed(_line_ids)(part, segment_names, segment_order_on_cluster) for part in parts],
            lengths,
            (),
            np.int64,
        )
    else:
        line_segments = da.zeros(n_lines, dtype=np.int64, chunks=(tuple(lengths),))
    if n_lines == 0:
        segment_order = []
    return _networks.Networks(
        layout=layout,
        units=unit_order,
        unit_networks=unit_networks,
        presence=presence,
        line_units=line_units,
        line_segments=line_segments,
        window=w,
        threads=1,
    )


def _distributed_client() -> Any:
    """The current distributed Client, or None (Dask's local schedulers)."""
    try:
        import distributed
    except ImportError:  # pragma: no cover - distributed is installed with dask here
        return None
    current: Any = distributed.default_client
    try:
        return current()
    except ValueError:
        return None


def _bucket_count(n_lines: int, n_segments: int) -> int:
    """Buckets for the shuffle: about _BUCKET_LINES lines each, a multiple of
    the worker threads, never more than the segments."""
    client = _distributed_client()
    threads = (
        sum(client.nthreads().values()) if client is not None else _networks._default_threads()
    )
    threads = max(int(threads), 1)
    wanted = max(-(-n_lines // _BUCKET_LINES), threads)
    wanted = -(-wanted // threads) * threads
    return max(1, min(wanted, n_segments))


def _scan(
    part: pd.DataFrame, unit_columns: list[Any], segment_columns: list[Any]
) -> tuple[Any, ...]:
    """A partition's length and the rows where each of its units and segments
    first appears (in order), or the fault found in its labels (a RowsError
    at rows of the partition, told at rows of the table by the client).

    The first rows of every partition, in partition order, hold the first
    appearance in the table of every label and of every value of each label
    column: factorized together, they give the labels of the whole table."""
    found: list[Any] = []
    for name, columns in (("units", unit_columns), ("segments", segment_columns)):
        if not columns:
            found.append(None)
            continue
        labels = part[columns]
        try:
            ids, _ = _finished(_tables.read_labels(name, labels, len(part)))
        except _tables.RowsError as e:
            found.append(e)
        else:
            found.append(labels.iloc[_tables.first_rows(ids)])
    return (len(part), *found)


def _raise_first(found: list[Any], offsets: np.ndarray[Any, Any]) -> None:
    """Raise the fault of the first partition that has one, at rows of the
    table, with the rows of the same fault in later partitions."""
    faults = [(k, f) for k, f in enumerate(found) if isinstance(f, _tables.RowsError)]
    if not faults:
        return
    k, first = faults[0]
    same = [f.rows + offsets[j] for j, f in faults[1:] if f.template == first.template]
    raise first.at(int(offsets[k]), *same) from None


def _numbers(
    part: pd.DataFrame,
    offsets: np.ndarray[Any, Any],
    code_columns: list[Any],
    unit_names: Any,
    unit_order: list[Hashable],
    segment_names: Any,
    segment_order: list[Hashable],
    partition_info: dict[str, Any] | None = None,
) -> pd.DataFrame:
    """A partition's lines as numbers: the row of its segment and of its unit
    in the table's lists, its row in the table, and its presence bits packed
    eight codes to a byte. Faults in the codes are told at rows of the table."""
    first = int(offsets[partition_info["number"]]) if partition_info else 0
    try:
        presence = _presence(part, code_columns)
    except _tables.RowsError as e:
        raise e.at(first) from None
    n = len(part)
    segment = (
        np.zeros(n, dtype=np.int64)
        if segment_names is None
        else _line_ids(part, segment_names, segment_order)
    )
    out = pd.DataFrame(
        {
            "segment": segment,
            "unit": _line_ids(part, unit_names, unit_order),
            "row": np.arange(first, first + n, dtype=np.int64),
        }
    )
    packed = np.packbits(presence, axis=1)
    for j in range(packed.shape[1]):
        out[f"bits{j}"] = packed[:, j]
    return out


def _numbers_meta(c: int) -> pd.DataFrame:
    columns: dict[str, Any] = {
        name: np.empty(0, dtype=np.int64) for name in ("segment", "unit", "row")
    }
    for j in range(-(-c // 8)):
        columns[f"bits{j}"] = np.empty(0, dtype=np.uint8)
    return pd.DataFrame(columns)


def _bucket_sums(
    bucket: pd.DataFrame, c: int, window: int, ordered: bool
) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """The rows (in the table's unit list) and sums of one bucket's units, its
    lines taken in table order, on one thread."""
    _, presence, units, unit_rows, segments, segment_rows = _in_table_order(bucket, c)
    sums = _windowed.unit_networks(
        presence, units, len(unit_rows), segments, len(segment_rows), window, 1, ordered
    )
    return unit_rows, sums


def _in_table_order(bucket: pd.DataFrame, c: int) -> tuple[np.ndarray[Any, Any], ...]:
    """A bucket's lines in table order: their rows in the table, presence, and
    dense unit and segment ids with the table's ids of each."""
    rows = bucket["row"].to_numpy()
    order = np.argsort(rows, kind="stable")
    bits = bucket[[f"bits{j}" for j in range(-(-c // 8))]].to_numpy()[order]
    presence = np.unpackbits(bits.astype(np.uint8), axis=1, count=c).astype(bool)
    units, unit_rows = _tables.factorize_ints(
        np.ascontiguousarray(bucket["unit"].to_numpy()[order])
    )
    segments, segment_rows = _tables.factorize_ints(
        np.ascontiguousarray(bucket["segment"].to_numpy()[order])
    )
    return rows[order], presence, units, unit_rows, segments, segment_rows


def _labels_in_order(firsts: list[pd.DataFrame], names: list[Any], name: str) -> list[Hashable]:
    """The distinct labels of the whole table in order of first appearance,
    from each partition's first rows in partition order."""
    frame = pd.concat(firsts) if firsts else pd.DataFrame(columns=names)
    labels = frame if len(names) > 1 else frame[names[0]]
    _, distinct = _finished(_tables.read_labels(name, labels, len(frame)))
    return distinct


def _finished(labels: _tables.Labels) -> tuple[Any, list[Hashable]]:
    if labels.ints is not None:
        return labels.finish(_tables.factorize_ints(labels.ints))
    return labels.finish(None)


def _presence(part: pd.DataFrame, code_columns: list[Any]) -> np.ndarray[Any, Any]:
    return _tables.read_codes(part[code_columns], "codes").present()


def _line_ids(part: pd.DataFrame, names: Any, order: list[Hashable]) -> np.ndarray[Any, Any]:
    """Each line's row in `order` (the labels of the whole table)."""
    labels = part[names]
    local_ids, local = _finished(_tables.read_labels("labels", labels, len(part)))
    out: np.ndarray[Any, Any] = _rows_of(local, order)[local_ids]
    return out


def _rows_of(labels: list[Hashable], order: list[Hashable]) -> np.ndarray[Any, Any]:
    """The row of each label in `order`, matched by hash and equality as
    pandas matches labels (in C)."""
    if not labels:
        return np.empty(0, dtype=np.int64)
    index = pd.Index(order, dtype=object, tupleize_cols=False)
    rows = index.get_indexer(pd.Index(labels, dtype=object, tupleize_cols=False))
    return np.asarray(rows, dtype=np.int64)


def _concat(blocks: list[Any], lengths: list[int], tail: tuple[int, ...], dtype: Any) -> Any:
    """One Dask array of the partitions' blocks, in table order."""
    arrays = [
        da.from_delayed(block, shape=(length, *tail), dtype=dtype)
        for block, length in zip(blocks, lengths)
    ]
    if not arrays:
        return da.zeros((0, *tail), dtype=dtype)
    return da.concatenate(arrays, axis=0)


# Paths on the cluster.
#
# A line's point needs its window (the lines before it in its segment) and
# the running sum of its unit (its unit's lines before it: in its segment with
# reset="segment", in every segment otherwise). The lines are shuffled to
# buckets by a group key that keeps both together: the segment with
# reset="segment"; otherwise the connected group of units and segments (a unit
# joins the segments it has lines in), so that each bucket holds whole
# segments and whole units. Each bucket puts its lines back in table order and
# runs the one-process kernel on one thread: every unit's sums are added in
# the same order as in one process, so the points are equal bit for bit.


def running_paths(
    networks: _networks.Networks,
    centre: np.ndarray[Any, Any],
    loadings: np.ndarray[Any, Any],
    reset_segment: bool,
    compute: bool,
) -> tuple[Any, Any, Any]:
    """The points, line units and line segments of vexa.paths on networks made
    from a Dask DataFrame: Dask arrays, or NumPy arrays with `compute`."""
    lazy: Any = networks
    presence = lazy.presence.rechunk({1: -1})
    line_units = lazy.line_units.rechunk((presence.chunks[0],))
    line_segments = lazy.line_segments.rechunk((presence.chunks[0],))
    lengths = [int(x) for x in presence.chunks[0]]
    n, c, m = sum(lengths), presence.shape[1], loadings.shape[1]
    if n == 0:
        empty = np.empty((0, m))
        if compute:
            ids = np.empty(0, dtype=np.int64)
            return empty, ids, ids.copy()
        return da.from_array(empty), line_units, line_segments
    offsets = np.concatenate([[0], np.cumsum(lengths, dtype=np.int64)])
    blocks = list(
        zip(presence.to_delayed().ravel(), line_units.to_delayed(), line_segments.to_delayed())
    )
    if reset_segment:
        (tops,) = _compute([_delayed(_top)(s) for _, _, s in blocks])
        group_of_segment = np.arange(max(tops) + 1, dtype=np.int64)
    else:
        (pairs,) = _compute([_delayed(_unit_segment_pairs)(u, s) for _, u, s in blocks])
        group_of_segment = _segment_groups(np.concatenate(pairs), len(networks.units))
    n_groups = int(group_of_segment.max()) + 1
    import dask.dataframe as dd

    n_bytes = -(-c // 8)
    numbers = da.map_blocks(
        _path_numbers,
        presence,
        line_units[:, None],
        line_segments[:, None],
        group_of_segment=group_of_segment,
        chunks=(presence.chunks[0], (4 + n_bytes,)),
        dtype=np.int64,
    )
    lines = dd.from_dask_array(
        numbers, columns=["group", "unit", "segment", "row", *(f"bits{j}" for j in range(n_bytes))]
    )
    method = "p2p" if _distributed_client() is not None else "tasks"
    buckets = lines.shuffle(
        on="group",
        npartitions=_bucket_count(n, n_groups),
        shuffle_method=method,
        ignore_index=True,
    )
    kernel = (
        c,
        _networks._kernel_window(networks.window, n),
        _delayed(centre, traverse=False),
        _delayed(loadings, traverse=False),
        reset_segment,
        networks.layout.ordered,
    )
    if compute:
        (found,) = _compute([_delayed(_bucket_paths)(b, *kernel) for b in buckets.to_delayed()])
        points = np.empty((n, m))
        for rows, part in found:
            points[rows] = part
        ids = _compute(line_units, line_segments)
        return points, np.asarray(ids[0], np.int64), np.asarray(ids[1], np.int64)
    found_frame = buckets.map_partitions(
        _bucket_paths_frame, *kernel, meta=_paths_frame_meta(m), enforce_metadata=False
    )
    # Back to table order: one partition per nonempty partition of the
    # networks, by the row's value (the last bound lies past the last row).
    starts = [int(offsets[k]) for k, length in enumerate(lengths) if length]
    in_order = found_frame.set_index(
        "row", divisions=[*starts, n], sorted=False, shuffle_method=method
    )
    points = in_order.to_dask_array(lengths=[x for x in lengths if x])
    return points, networks.line_units, networks.line_segments


def _unit_segment_pairs(units: np.ndarray[Any, Any], segments: np.ndarray[Any, Any]) -> Any:
    """The distinct (unit, segment) pairs of a block of lines, as rows."""
    return np.unique(np.stack([units, segments], axis=1).reshape(-1, 2), axis=0)


def _segment_groups(pairs: np.ndarray[Any, Any], n_units: int) -> np.ndarray[Any, Any]:
    """Each segment's group: segments are joined by the units they share.

    Every segment starts as its own group; each round a unit takes the
    smallest group of its segments and each segment the smallest group of its
    units, until nothing changes (as many rounds as the longest chain of
    segments joined one by one)."""
    units, segments = pairs[:, 0], pairs[:, 1]
    group = np.arange(int(segments.max()) + 1, dtype=np.int64)
    while True:
        of_unit = np.full(n_units, len(group), dtype=np.int64)
        np.minimum.at(of_unit, units, group[segments])
        joined = group.copy()
        np.minimum.at(joined, segments, of_unit[units])
        if np.array_equal(joined, group):
            break
        group = joined
    # Dense group ids in order of the segments.
    _, dense = np.unique(group, return_inverse=True)
    return np.asarray(dense, dtype=np.int64)


def _path_numbers(
    presence: np.ndarray[Any, Any],
    units: np.ndarray[Any, Any],
    segments: np.ndarray[Any, Any],
    *,
    group_of_segment: np.ndarray[Any, Any],
    block_info: dict[Any, Any] | None = None,
) -> np.ndarray[Any, Any]:
    """A block of lines as numbers, one row per line: its group, unit and
    segment ids, its row in the table and its presence bits packed eight codes
    to a byte."""
    n = len(units)
    first = int(block_info[0]["array-location"][0][0]) if block_info else 0
    segment = segments.reshape(n)
    return np.column_stack(
        [
            group_of_segment[segment],
            units.reshape(n),
            segment,
            np.arange(first, first + n, dtype=np.int64),
            np.packbits(np.asarray(presence, dtype=bool), axis=1),
        ]
    ).astype(np.int64)


def _top(ids: np.ndarray[Any, Any]) -> int:
    """The largest id of a block, -1 for a block without lines."""
    return int(ids.max()) if len(ids) else -1


def _bucket_paths(
    bucket: pd.DataFrame,
    c: int,
    window: int,
    centre: np.ndarray[Any, Any],
    loadings: np.ndarray[Any, Any],
    reset_segment: bool,
    ordered: bool,
) -> tuple[np.ndarray[Any, Any], np.ndarray[Any, Any]]:
    """The rows and points of one bucket's lines, in table order, on one thread."""
    rows, presence, units, unit_rows, segments, segment_rows = _in_table_order(bucket, c)
    points = _windowed.running_paths(
        presence,
        units,
        len(unit_rows),
        segments,
        len(segment_rows),
        window,
        centre,
        loadings,
        reset_segment,
        1,
        ordered,
    )
    return rows, points


def _bucket_paths_frame(bucket: pd.DataFrame, *kernel: Any) -> pd.DataFrame:
    """_bucket_paths as a frame: the row, then one column per component."""
    rows, points = _bucket_paths(bucket, *kernel)
    out = pd.DataFrame({"row": rows})
    for j in range(points.shape[1]):
        out[f"p{j}"] = points[:, j]
    return out


def _paths_frame_meta(m: int) -> pd.DataFrame:
    columns: dict[str, Any] = {"row": np.empty(0, dtype=np.int64)}
    for j in range(m):
        columns[f"p{j}"] = np.empty(0, dtype=np.float64)
    return pd.DataFrame(columns)
