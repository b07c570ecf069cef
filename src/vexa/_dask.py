"""windowed_networks on a Dask DataFrame, computed where the partitions live.

The window never crosses a segment, so every line's vector depends only on
the lines of its own segment, in table order. Two passes over the partitions,
with no lines moved between workers:

1. Each partition is read where it lives, as one process reads a table: its
   codes' presence, its unit and segment labels (the checks of the pandas
   path) and their ids in the partition. That stays on the worker; back come
   its length, its distinct labels in order of first appearance and its
   faults. The client factorizes these lists as the pandas path factorizes a
   whole column, so labels that compare equal (``1``, ``1.0``, ``True``) are
   one unit or one segment, whatever partitions they are in, and the units
   come in order of first appearance in the table.
2. After each partition, a small task keeps the window context (vexa._context:
   the last w - 1 lines, or for window None the codes present so far) of its
   segments that have lines in later partitions, from its lines and the
   carries of the partitions where those segments were last seen. Each
   partition's units' sums are computed on one thread with the context of
   its segments prepended (taken from the carries of the partitions where
   they were last seen), under a unit of its own whose sums are dropped;
   only the sums come back. With segments in runs of consecutive lines, a
   partition waits only on the carry of the one before it (for the run the
   boundary cuts); with every segment in every partition, the carries make a
   chain.

The sums are sums of 0/1 line vectors, whole numbers far below 2**53, so
float64 addition is exact in any order and the result equals the one of the
whole table in one process, bit for bit. Faults found in a partition are
reported at rows of the whole table.

The per-line data are Dask arrays, computed on request. vexa.paths on these
networks runs where the lines are too (running_paths, below).
"""

from __future__ import annotations

from collections.abc import Hashable
from dataclasses import dataclass
from typing import Any

import dask.array
import dask.base
import numpy as np
import pandas as pd
from dask.delayed import delayed as dask_delayed

from . import _tables, _windowed
from . import _validation as _v
from . import networks as _networks
from ._context import Context, first_lines, merge
from .layout import Layout

# Dask is only partly annotated: its entry points used here, untyped.
_delayed: Any = dask_delayed
_compute: Any = dask.base.compute
_persist: Any = dask.base.persist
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

    # Pass 1: each partition read in place; its length, first labels and
    # faults come back.
    read, scans = _read_and_scan(
        [
            _delayed(_read_part)(part, code_columns, unit_columns, segment_columns, w, ordered)
            for part in parts
        ]
    )
    lengths = [scan.n for scan in scans]
    offsets = np.concatenate([[0], np.cumsum(lengths, dtype=np.int64)])
    for faults in ("codes", "units", "segments"):
        _raise_first([getattr(scan, faults) for scan in scans], offsets)
    unit_ids, unit_order = _labels_in_order([scan.units for scan in scans], unit_columns, "units")
    if segment_columns:
        segment_ids, segment_order = _labels_in_order(
            [scan.segments for scan in scans], segment_columns, "segments"
        )
    else:
        segment_ids = np.zeros(sum(n > 0 for n in lengths), dtype=np.int64)
        segment_order = [0]
    unit_bounds = _bounds([scan.n_units for scan in scans])
    segment_bounds = _bounds([scan.n_segments for scan in scans])
    # The rows of each partition's labels go to the cluster once, in one
    # array, with the smallest integer type that holds them.
    segment_rows = _delayed(_narrow(segment_ids), traverse=False)

    # Pass 2: the context carried from partition to partition, and each
    # partition's sums with the context of the ones before it.
    n_lines = int(offsets[-1])
    unit_networks = np.zeros((len(unit_order), layout.size))
    filled = [k for k, n in enumerate(lengths) if n]
    if filled:
        # The last partition holding each segment: past it, no carry keeps it.
        last = np.zeros(len(segment_order), dtype=np.int32)
        for k in filled:
            last[segment_ids[segment_bounds[k] : segment_bounds[k + 1]]] = k
        last_on_cluster = _delayed(last, traverse=False)
        # The carries a partition waits on: those of the partitions where its
        # segments were last seen, each holding (only) its own segments with
        # later lines; or, when that makes many (segments everywhere), the one
        # before it, holding every segment with later lines (a chain).
        spans = [(segment_bounds[k], segment_bounds[k + 1]) for k in filled]
        chain = _waits(segment_ids, spans, len(segment_order)) > 2 * len(filled)
        latest = np.full(len(segment_order), -1, dtype=np.int64)
        carries: dict[int, Any] = {}
        sums = []
        for k, (a, b) in zip(filled, spans):
            rows = (segment_rows, a, b)
            ids = segment_ids[a:b]
            before, later = latest[ids], last[ids] > k
            if chain:
                needed = list(carries.values())[-1:]
                carried_on = needed
            else:
                needed = _needed(carries, before)
                carried_on = _needed(carries, before[later])
            sums.append(
                _delayed(_part_sums)(read[k], needed, rows, len(segment_order), w, layout.ordered)
            )
            if w != 1 and (later.any() if not chain else k != filled[-1]):
                carries[k] = _delayed(_carry)(
                    carried_on, read[k], rows, last_on_cluster, k, w, chain
                )
            latest[ids] = k
        # Whole numbers, each at most the table's lines: added as integers
        # (half the memory to go through), then made float64.
        total = np.zeros(unit_networks.shape, np.uint32 if n_lines < 2**32 else np.float64)
        for j, part_sums in _as_completed(sums):
            # A partition's units are distinct: no row is added to twice.
            k = filled[j]
            total[unit_ids[unit_bounds[k] : unit_bounds[k + 1]]] += part_sums
        unit_networks = total.astype(np.float64)

    presence = _concat(
        [_delayed(_presence)(part, code_columns) for part in parts],
        lengths,
        (len(code_columns),),
        bool,
    )
    unit_rows = _delayed(_narrow(unit_ids), traverse=False)
    line_units = _concat(
        [
            _delayed(_line_ids)(part, unit_names, (unit_rows, unit_bounds[k], unit_bounds[k + 1]))
            for k, part in enumerate(parts)
        ],
        lengths,
        (),
        np.int64,
    )
    if segment_columns:
        line_segments = _concat(
            [
                _delayed(_line_ids)(
                    part, segment_names, (segment_rows, segment_bounds[k], segment_bounds[k + 1])
                )
                for k, part in enumerate(parts)
            ],
            lengths,
            (),
            np.int64,
        )
    else:
        line_segments = da.zeros(n_lines, dtype=np.int64, chunks=(tuple(lengths),))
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


@dataclass(frozen=True)
class _Scan:
    """What the client learns of a partition in the first pass: its length,
    its faults (RowsErrors at rows of the partition) or, for units and
    segments, the rows where each label first appears (in order), and the
    number of distinct units and segments."""

    n: int
    codes: Any
    units: Any
    segments: Any
    n_units: int
    n_segments: int


@dataclass(frozen=True)
class _Part:
    """A partition read where it lives: its scan, and unless the scan holds a
    fault, its lines' presence, unit and segment ids (dense, in order of
    first appearance in the partition) and, when its segments are long, its
    units' sums as if it were the whole table (`alone`)."""

    scan: _Scan
    presence: Any = None
    units: Any = None
    segments: Any = None
    alone: Any = None

    def __sizeof__(self) -> int:
        # Dask's scheduler weighs moving a result by its size (sys.getsizeof).
        arrays = (self.presence, self.units, self.segments, self.alone)
        return 64 + sum(getattr(a, "nbytes", 0) for a in arrays)


def _read_part(
    part: pd.DataFrame,
    code_columns: list[Any],
    unit_columns: list[Any],
    segment_columns: list[Any],
    window: int | None,
    ordered: bool,
) -> _Part:
    """Read a partition: its codes' presence and its labels, with the checks
    of the pandas path. The first rows of every partition, in partition
    order, hold the first appearance in the table of every label and of every
    value of each label column: factorized together, they give the labels of
    the whole table.

    When its segments are long (conversations in runs of consecutive lines),
    few of its lines have windows that reach into earlier partitions: its
    units' sums are computed here as if it were the whole table, and later
    corrected for those lines only (_part_sums)."""
    n = len(part)
    faults: list[Any] = []
    try:
        presence = _presence(part, code_columns)
    except _tables.RowsError as e:
        faults.append(e)
    else:
        faults.append(None)
    ids: list[Any] = []
    for name, columns in (("units", unit_columns), ("segments", segment_columns)):
        if not columns:
            ids.append(np.zeros(n, dtype=np.int64))
            faults.append(None)
            continue
        labels = part[columns]
        try:
            found = _local_ids(_tables.read_labels(name, labels, n))
        except _tables.RowsError as e:
            faults.append(e)
        else:
            ids.append(found)
            faults.append(labels.iloc[_tables.first_rows(found)])
    codes, unit_firsts, segment_firsts = faults
    if any(isinstance(f, _tables.RowsError) for f in faults):
        return _Part(_Scan(n, codes, unit_firsts, segment_firsts, 0, 0))
    units, segments = ids
    n_units, n_segments = (int(x.max()) + 1 if n else 0 for x in ids)
    scan = _Scan(n, codes, unit_firsts, segment_firsts, n_units, n_segments)
    alone = None
    if n and n_segments * _reach(window) * 4 <= n:
        kernel_window = _networks._kernel_window(window, n)
        alone = _windowed.unit_networks(
            presence, units, n_units, segments, n_segments, kernel_window, 1, ordered
        )
    return _Part(scan, presence, units, segments, alone)


def _reach(window: int | None) -> int:
    """How many lines of a segment at most may have windows reaching before
    them (for window None, all of them: counted as 8, a guess)."""
    return 8 if window is None else window - 1


def _scan_of(part: _Part) -> _Scan:
    return part.scan


def _read_and_scan(read: list[Any]) -> tuple[list[Any], list[_Scan]]:
    """The partitions read and kept where they are computed (futures on a
    distributed cluster), and their scans, asked for in one go."""
    client = _distributed_client()
    if client is None:
        kept = list(_persist(*read))
        (scans,) = _compute([_delayed(_scan_of)(part) for part in kept])
        return kept, list(scans)
    futures = client.compute([*read, *[_delayed(_scan_of)(part) for part in read]])
    return futures[: len(read)], list(client.gather(futures[len(read) :]))


def _bounds(counts: list[int]) -> list[int]:
    """Where each partition's run starts in the concatenation of runs of
    `counts`, and where the last one ends."""
    return [0, *np.cumsum(counts, dtype=np.int64).tolist()]


def _narrow(ids: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """Ids >= 0 as int32 when they fit."""
    return ids.astype(np.int32) if len(ids) and ids.max() < 2**31 else ids


# A partition's rows in the table's label lists: the rows of every
# partition's labels, and where its own begin and end.
_Rows = tuple[Any, int, int]


def _of(rows: _Rows) -> np.ndarray[Any, Any]:
    ids, a, b = rows
    out: np.ndarray[Any, Any] = ids[a:b]
    return out


def _as_completed(tasks: list[Any]) -> Any:
    """(index, result) of each task, in the order they finish on a distributed
    cluster (so that the client adds up results while others are computed).

    Dask's warning of a large graph is silenced: the lists of rows of the
    partitions' labels go to the cluster with the graph on purpose, so that
    a lost worker changes nothing (scattered data would be lost with it)."""
    import dask.config

    with dask.config.set({"distributed.admin.large-graph-warning-threshold": "2GiB"}):
        client = _distributed_client()
        if client is None:
            (found,) = _compute(tasks)
            yield from enumerate(found)
            return
        import distributed

        futures = client.compute(tasks)
        index = {f.key: j for j, f in enumerate(futures)}
        finished: Any = distributed.as_completed
        for future, result in finished(futures, with_results=True):
            yield index[future.key], result


def _waits(segment_ids: np.ndarray[Any, Any], spans: list[tuple[int, int]], n: int) -> int:
    """How many carries the partitions wait on in all, each waiting on those
    of the partitions where its segments were last seen."""
    latest = np.full(n, -1, dtype=np.int64)
    total = 0
    for k, (a, b) in enumerate(spans):
        ids = segment_ids[a:b]
        total += int(np.count_nonzero(np.bincount(latest[ids] + 1)[1:]))
        latest[ids] = k
    return total


def _needed(carries: dict[int, Any], before: np.ndarray[Any, Any]) -> list[Any]:
    """The carries made after the partitions in `before` (the latest ones to
    hold some segments before this partition; -1 for none), in partition
    order. With conversations in runs of consecutive lines that is one
    carry, of the run cut by the partition boundary, and the partitions do
    not wait on each other in a chain."""
    if not carries or not len(before):
        return []
    seen = np.bincount(before + 1, minlength=1)[1:]
    return [carries[j] for j in np.flatnonzero(seen).tolist()]


def _latest(contexts: list[Context], wanted: np.ndarray[Any, Any], c: int) -> Context:
    """The context of the segments where `wanted` (one flag per segment of
    the table), each from the last of `contexts` (in partition order) that
    holds it: that one carries its lines up to the latest partition."""
    groups = []
    for context in reversed(contexts):
        keep = wanted[context.segments]
        wanted[context.segments[keep]] = False
        groups.append(context.select(keep))
    return Context.joined(groups[::-1], c)


def _carry(
    contexts: list[Context],
    part: _Part,
    segment_rows: _Rows,
    last: np.ndarray[Any, Any],
    k: int,
    window: int | None,
    every: bool,
) -> Context:
    """The context after partition k (its segments at `segment_rows` in the
    table's list) of its segments that have lines after it, from the carries
    of the latest partitions before it to hold them; with `every`, of every
    segment with lines after it, from the carry of the partition before
    (which holds every segment so far). Only the lines of the partition's
    segments with later lines are looked at. (Without `every`, a segment
    without lines in partition k is left to the carry of the latest partition
    that has some: kept here, it could later pass for fresher than that one.)"""
    ids = _of(segment_rows)
    later = last[ids] > k
    if every:
        wanted = last > k
    else:
        wanted = np.zeros(len(last), dtype=bool)
        wanted[ids[later]] = True
    context = _latest(contexts, wanted, part.presence.shape[1])
    if later.all():
        presence, segments = part.presence, ids[part.segments]
    else:
        lines = np.flatnonzero(later[part.segments])
        presence = np.take(part.presence, lines, axis=0)
        segments = ids[part.segments[lines]]
    return merge(context, presence, segments.astype(np.int64), window)


def _part_sums(
    part: _Part,
    contexts: list[Context],
    segment_rows: _Rows,
    n_segments: int,
    window: int | None,
    ordered: bool,
) -> np.ndarray[Any, Any]:
    """The sums of a partition's units (in its own order), on one thread,
    with the context of its segments from the partitions before it, in the
    smallest unsigned integer type that holds them.

    The context's lines are put before the partition's, counted for a unit of
    their own whose sums are dropped. When the partition's sums as if alone
    are known and few of its lines reach into the context (the first
    window - 1 lines of each of its segments that has context; for window
    None, all of them), only those lines are counted again: their sums with
    the context, less their sums alone (whole numbers: exact)."""
    segment_ids = _of(segment_rows)
    context = None
    if contexts:
        wanted = np.zeros(n_segments, dtype=bool)
        wanted[segment_ids] = True
        context = _latest(contexts, wanted, part.presence.shape[1])
        # Numbered as in the partition.
        local = np.empty(n_segments, dtype=np.int64)
        local[segment_ids] = np.arange(len(segment_ids))
        context = context.relabel(local)
    if context is None or not len(context.segments):
        if part.alone is not None:
            return _smallest(part.alone)
        return _smallest(_sums(part, None, None, window, ordered))
    lines = None
    if part.alone is not None:
        lines = _reaching(part.segments, context.segments, len(segment_ids), window)
    if lines is None:
        return _smallest(_sums(part, context, None, window, ordered))
    with_context = _sums(part, context, lines, window, ordered)
    without = _sums(part, None, lines, window, ordered)
    return _smallest(part.alone + (with_context - without))


def _sums(
    part: _Part,
    context: Context | None,
    lines: np.ndarray[Any, Any] | None,
    window: int | None,
    ordered: bool,
) -> np.ndarray[Any, Any]:
    """The sums of the partition's units over `lines` (all by default), with
    the `context` (its segments numbered as in the partition, each with
    lines among `lines`) before them."""
    presence, units, segments = part.presence, part.units, part.segments
    n_units, n_segments = part.scan.n_units, part.scan.n_segments
    if lines is not None:
        # The units and segments of those lines, numbered densely.
        presence = np.take(presence, lines, axis=0)
        units, unit_rows = _tables.factorize_ints(units[lines])
        segments, segment_rows = _tables.factorize_ints(segments[lines])
        n_units, n_segments = len(unit_rows), len(segment_rows)
        if context is not None:
            dense = np.empty(part.scan.n_segments, dtype=np.int64)
            dense[segment_rows] = np.arange(n_segments)
            context = context.relabel(dense)
    if context is not None:
        m = len(context.presence)
        presence = np.concatenate([context.presence, presence])
        units = np.concatenate([np.full(m, n_units, dtype=np.int64), units])
        segments = np.concatenate([context.line_segments(), segments])
    sums: np.ndarray[Any, Any] = _windowed.unit_networks(
        presence,
        units,
        n_units + (context is not None),
        segments,
        n_segments,
        _networks._kernel_window(window, len(presence)),
        1,
        ordered,
    )[:n_units]
    if lines is None:
        return sums
    out = np.zeros((part.scan.n_units, sums.shape[1]))
    out[unit_rows] = sums
    return out


def _reaching(
    segments: np.ndarray[Any, Any], with_context: np.ndarray[Any, Any], n: int, window: int | None
) -> np.ndarray[Any, Any] | None:
    """The lines (of a partition, by their segments) whose windows reach into
    the context of segments `with_context`: the first window - 1 lines of each
    (all of them for window None), in table order; None when they are more
    than half the lines (then counting every line again costs less)."""
    has = np.zeros(n, dtype=bool)
    has[with_context] = True
    counts = np.bincount(segments, minlength=n)
    reach = counts if window is None else np.minimum(counts, window - 1)
    if 2 * int(reach[has].sum()) > len(segments):
        return None
    candidates = np.flatnonzero(has[segments])
    if window is None:
        return candidates
    return candidates[first_lines(segments[candidates], window - 1)]


def _smallest(sums: np.ndarray[Any, Any]) -> np.ndarray[Any, Any]:
    """Whole numbers >= 0 in the smallest unsigned integer type that holds
    them exactly (float64 beyond 32 bits)."""
    top = float(sums.max()) if sums.size else 0.0
    for dtype in (np.uint8, np.uint16, np.uint32):
        if top <= np.iinfo(dtype).max:
            return sums.astype(dtype)
    return sums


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


def _raise_first(found: list[Any], offsets: np.ndarray[Any, Any]) -> None:
    """Raise the fault of the first partition that has one, at rows of the
    table, with the rows of the same fault in later partitions."""
    faults = [(k, f) for k, f in enumerate(found) if isinstance(f, _tables.RowsError)]
    if not faults:
        return
    k, first = faults[0]
    same = [f.rows + offsets[j] for j, f in faults[1:] if f.template == first.template]
    raise first.at(int(offsets[k]), *same) from None


def _lines_in_order(bucket: pd.DataFrame, c: int) -> tuple[np.ndarray[Any, Any], ...]:
    """A bucket's lines in table order: the order (of the bucket's rows), the
    presence (bits unpacked) and the table's unit and segment ids."""
    order = np.argsort(bucket["row"].to_numpy(), kind="stable")
    bits = bucket[[f"bits{j}" for j in range(-(-c // 8))]].to_numpy()[order]
    presence = np.unpackbits(bits.astype(np.uint8), axis=1, count=c).astype(bool)
    units = np.ascontiguousarray(bucket["unit"].to_numpy()[order])
    segments = np.ascontiguousarray(bucket["segment"].to_numpy()[order])
    return order, presence, units, segments


def _in_table_order(bucket: pd.DataFrame, c: int) -> tuple[np.ndarray[Any, Any], ...]:
    """A bucket's lines in table order: their rows in the table, presence, and
    dense unit and segment ids with the table's ids of each."""
    order, presence, table_units, table_segments = _lines_in_order(bucket, c)
    units, unit_rows = _tables.factorize_ints(table_units)
    segments, segment_rows = _tables.factorize_ints(table_segments)
    return bucket["row"].to_numpy()[order], presence, units, unit_rows, segments, segment_rows


def _labels_in_order(
    firsts: list[pd.DataFrame], names: list[Any], name: str
) -> tuple[np.ndarray[Any, Any], list[Hashable]]:
    """The distinct labels of the whole table in order of first appearance,
    from each partition's first rows in partition order, and the row in
    that list of each of those first rows."""
    frame = pd.concat(firsts) if firsts else pd.DataFrame(columns=names)
    labels = frame if len(names) > 1 else frame[names[0]]
    ids, distinct = _finished(_tables.read_labels(name, labels, len(frame)))
    return np.asarray(ids, dtype=np.int64), distinct


def _local_ids(labels: _tables.Labels) -> Any:
    """The ids of the lines' labels (without making the distinct labels)."""
    if labels.ints is not None:
        return _tables.factorize_ints(labels.ints)[0]
    return labels.ids


def _finished(labels: _tables.Labels) -> tuple[Any, list[Hashable]]:
    if labels.ints is not None:
        return labels.finish(_tables.factorize_ints(labels.ints))
    return labels.finish(None)


def _presence(part: pd.DataFrame, code_columns: list[Any]) -> np.ndarray[Any, Any]:
    return _tables.read_codes(part[code_columns], "codes").present()


def _line_ids(part: pd.DataFrame, names: Any, rows: _Rows) -> np.ndarray[Any, Any]:
    """Each line's row in the labels of the whole table, from the partition's
    own ids and the row of each of them."""
    labels = part[names]
    local_ids = _local_ids(_tables.read_labels("labels", labels, len(part)))
    out: np.ndarray[Any, Any] = _of(rows)[local_ids].astype(np.int64)
    return out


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
