"""windowed_networks on a Dask DataFrame, computed where the partitions live.

The window never crosses a segment, so every line's vector depends only on
the lines of its own segment, in table order. Each partition splits its lines
into buckets by a hash of the segment labels (every line of a segment lands
in one bucket, in its partition's row order); each bucket gathers its slices
of every partition in partition order, which keeps table order within every
segment, and computes its units' sums on one thread. The sums are combined by
unit label. They are sums of 0/1 line vectors, whole numbers far below 2**53,
so float64 addition is exact in any order and the result equals the one of
the whole table in one process, bit for bit.

Only the unit networks and the small per-partition label lists come back to
the client; the per-line data are Dask arrays, computed on request.
"""

from __future__ import annotations

from collections.abc import Hashable
from typing import Any

import dask.array
import dask.base
import numpy as np
import pandas as pd
from dask.delayed import delayed as dask_delayed

from . import _tables
from . import _validation as _v
from . import networks as _networks
from .layout import Layout

# Dask is only partly annotated: its entry points used here, untyped.
_delayed: Any = dask_delayed
_compute: Any = dask.base.compute
da: Any = dask.array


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
    parts = data[used].to_delayed()
    n_buckets = max(len(parts), 1) if segment_columns else 1
    unit_names: Any = unit_columns if unit_frame else unit_columns[0]
    segment_names: Any = (
        None if not segment_columns else segment_columns if segment_frame else segment_columns[0]
    )

    splits = [
        _delayed(_split, nout=n_buckets + 3)(part, unit_columns, segment_columns, n_buckets)
        for part in parts
    ]
    sums = [
        _delayed(_bucket_sums)(
            code_columns, unit_names, segment_names, w, ordered, *(split[b] for split in splits)
        )
        for b in range(n_buckets)
    ]
    firsts = [(split[n_buckets], split[n_buckets + 1], split[n_buckets + 2]) for split in splits]
    computed_sums, computed_firsts = _compute(sums, firsts)

    lengths = [length for length, _, _ in computed_firsts]
    unit_order = _labels_in_order([u for _, u, _ in computed_firsts], unit_columns, "units")
    segment_order = (
        _labels_in_order([s for _, _, s in computed_firsts], segment_columns, "segments")
        if segment_columns
        else [0]
    )
    unit_networks = np.zeros((len(unit_order), layout.size))
    for labels, part_sums in computed_sums:
        # A bucket's units are distinct: no row is added to twice.
        unit_networks[_rows_of(labels, unit_order)] += part_sums

    # The label lists go to the cluster once, not once per partition.
    unit_order_on_cluster = _delayed(unit_order, traverse=False)
    segment_order_on_cluster = _delayed(segment_order, traverse=False)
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
        line_segments = da.zeros(sum(lengths), dtype=np.int64, chunks=(tuple(lengths),))
    if sum(lengths) == 0:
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


def _split(
    part: pd.DataFrame, unit_columns: list[Any], segment_columns: list[Any], n_buckets: int
) -> tuple[Any, ...]:
    """One partition's lines by bucket of their segment (row order kept in
    each), then its length and the first row of each unit and each segment,
    in order of first appearance."""
    if n_buckets == 1:
        buckets = [part]
    else:
        hashes = pd.util.hash_pandas_object(part[segment_columns], index=False).to_numpy()
        bucket = (hashes % np.uint64(n_buckets)).astype(np.int64)
        order = np.argsort(bucket, kind="stable")
        bounds = np.searchsorted(bucket[order], np.arange(n_buckets + 1))
        buckets = [part.iloc[order[a:b]] for a, b in zip(bounds[:-1], bounds[1:])]
    first_units = part[unit_columns].drop_duplicates()
    first_segments = part[segment_columns].drop_duplicates() if segment_columns else None
    return (*buckets, len(part), first_units, first_segments)


def _bucket_sums(
    code_columns: list[Any],
    units: Any,
    segments: Any,
    window: int | None,
    ordered: bool,
    *slices: pd.DataFrame,
) -> tuple[list[Hashable], np.ndarray[Any, Any]]:
    """The unit labels and unit sums of one bucket's lines (its slices of
    every partition, in partition order), on one thread."""
    frame = pd.concat(slices) if len(slices) > 1 else slices[0]
    net = _networks.windowed_networks(
        code_columns, units, segments, data=frame, window=window, threads=1, ordered=ordered
    )
    return net.units, net.unit_networks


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
