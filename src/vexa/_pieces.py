"""Windowed networks of a table read in pieces (private).

A table too large to convert at once (a Parquet dataset of 100 million
lines) is read piece by piece; each piece is a pandas DataFrame of
consecutive lines. Windows stay exact across piece boundaries: before a
piece, the lines that its segments' windows reach back to are prepended as
context, assigned to a unit of their own whose sums are dropped.

- window w: a segment's last w - 1 lines so far (the only earlier lines any
  window in the piece can reach);
- window None: one line holding every code present on the segment so far
  (a line's connections depend on the earlier lines only through that set).

The context lines come before the piece's lines in the same segment, so each
piece line's window is the one it has in the whole table, and its vector is
the same. The context unit's own sums are discarded, and the units' sums are
added over the pieces; sums of integer counts are exact in float64 (below
2**53), so the result equals the one-shot call bit for bit. The lines
themselves (presence and ids) are kept, concatenated, so that paths can be
computed on the result.
"""

from __future__ import annotations

from collections.abc import Hashable, Iterable
from typing import Any

import numpy as np
import pandas as pd

from . import _validation as _v
from . import _windowed
from .layout import Layout
from .networks import Networks, _check_threads, _kernel_window

BoolArray = np.ndarray[Any, np.dtype[np.bool_]]
IdArray = np.ndarray[Any, np.dtype[np.int64]]


class _Labels:
    """Labels numbered 0, 1, ... in order of first appearance over the pieces."""

    def __init__(self) -> None:
        self.known = pd.Index([])
        self.parts: list[Any] = []

    def ids(self, labels: Any) -> tuple[IdArray, IdArray]:
        """The piece's own ids of `labels` (0, 1, ... in order of first
        appearance in it) and the global id of each of them."""
        local, uniques = pd.factorize(np.asarray(labels), use_na_sentinel=False)
        found = (
            self.known.get_indexer(pd.Index(uniques))
            if len(self.known)
            else np.full(len(uniques), -1)
        )
        new = found < 0
        found[new] = len(self.known) + np.arange(int(new.sum()))
        if new.any():
            self.parts.append(uniques[new])
            self.known = self.known.append(pd.Index(uniques[new]))
        return local.astype(np.int64), found.astype(np.int64)

    def labels(self) -> list[Hashable]:
        return [] if not self.parts else list(np.concatenate(self.parts).tolist())

    def __len__(self) -> int:
        return len(self.known)


def _presence(values: Any) -> BoolArray:
    """Present: finite and > 0."""
    x = np.asarray(values)
    if x.dtype.kind == "f":
        return np.ascontiguousarray((x > 0) & np.isfinite(x))
    return np.ascontiguousarray(x > 0)


def windowed_networks_in_pieces(
    pieces: Iterable[pd.DataFrame],
    codes: list[Hashable],
    units: Hashable,
    segments: Hashable | None = None,
    *,
    window: int | None = 4,
    ordered: bool = False,
    threads: int | None = None,
) -> Networks:
    """``windowed_networks(codes, units, segments, data=table, ...)`` for the
    table that is the concatenation of `pieces` (pandas DataFrames with
    numeric code columns and one label column each for units and
    segments), read one piece at a time. Labels are told apart as
    ``pandas.factorize`` tells them (integers or strings, as written by a
    Parquet file); missing labels are not checked for here."""
    w = _v.integer_or_none(window, "window", 1)
    n_threads = _check_threads(threads)
    layout = Layout(tuple(str(c) for c in codes), "ordered" if ordered else "undirected")
    c = len(codes)
    unit_ids, segment_ids = _Labels(), _Labels()
    totals = np.zeros((0, layout.size), dtype=np.float64)
    kept: list[tuple[BoolArray, IdArray, IdArray]] = []
    # The context each segment carries into the next piece: for a window w,
    # its last w - 1 lines (tail_presence, in order, tagged by tail_segment);
    # for window None, the codes present on it so far (union).
    tail_presence = np.zeros((0, c), dtype=bool)
    tail_segment = np.zeros(0, dtype=np.int64)
    union = np.zeros((0, c), dtype=bool)
    for piece in pieces:
        presence = _presence(piece[list(codes)])
        m = len(presence)
        if m == 0:
            continue
        local_units, piece_units = unit_ids.ids(piece[units])
        line_units = piece_units[local_units]
        if segments is None:
            line_segments = np.zeros(m, dtype=np.int64)
            if not len(segment_ids):
                segment_ids.ids([0])
        else:
            local, glob = segment_ids.ids(piece[segments])
            line_segments = glob[local]
        n_seg = len(segment_ids)
        in_piece = np.zeros(n_seg, dtype=bool)
        in_piece[line_segments] = True
        if w is None:
            old = len(union)
            union = np.vstack([union, np.zeros((n_seg - old, c), dtype=bool)])
            open_ = np.flatnonzero(in_piece[:old] & union[:old].any(axis=1))
            context_presence, context_segment = union[open_], open_.astype(np.int64)
        else:
            carried = in_piece[tail_segment]
            context_presence, context_segment = tail_presence[carried], tail_segment[carried]
        k = len(context_segment)
        all_presence = np.ascontiguousarray(np.vstack([context_presence, presence]))
        all_segments = np.concatenate([context_segment, line_segments])
        local_segments, distinct = pd.factorize(all_segments)
        # Units: the piece's own, numbered locally, and one more for the context.
        all_units = np.concatenate([np.full(k, len(piece_units)), local_units]).astype(np.int64)
        nets = _windowed.unit_networks(
            all_presence,
            all_units,
            len(piece_units) + (k > 0),
            local_segments.astype(np.int64),
            len(distinct),
            _kernel_window(w, len(all_presence)),
            n_threads,
            layout.ordered,
        )
        if len(unit_ids) > len(totals):
            totals = np.vstack([totals, np.zeros((len(unit_ids) - len(totals), layout.size))])
        totals[piece_units] += nets[: len(piece_units)]
        # Carry each of the piece's segments' context forward.
        if w is None:
            order = np.argsort(line_segments, kind="stable")
            sorted_segments = line_segments[order]
            starts = np.flatnonzero(np.r_[True, sorted_segments[1:] != sorted_segments[:-1]])
            seen = np.logical_or.reduceat(presence[order], starts, axis=0)
            union[sorted_segments[starts]] |= seen
        elif w > 1:
            order = np.argsort(all_segments, kind="stable")
            sorted_segments = all_segments[order]
            last = np.r_[sorted_segments[1:] != sorted_segments[:-1], True]
            group_end = np.flatnonzero(last)
            group = np.cumsum(np.r_[True, last[:-1]]) - 1
            end_of = group_end[group]
            take = order[end_of - np.arange(len(order)) < w - 1]
            keep_old = ~in_piece[tail_segment]
            tail_presence = np.vstack([tail_presence[keep_old], all_presence[take]])
            tail_segment = np.concatenate([tail_segment[keep_old], all_segments[take]])
        kept.append((presence, line_units, line_segments))
    presence = np.concatenate([p for p, _, _ in kept]) if kept else np.zeros((0, c), dtype=bool)
    line_units = np.concatenate([u for _, u, _ in kept]) if kept else np.zeros(0, dtype=np.int64)
    line_segments = np.concatenate([s for _, _, s in kept]) if kept else np.zeros(0, np.int64)
    kept.clear()
    for a in (presence, line_units, line_segments):
        a.flags.writeable = False
    return Networks(
        layout=layout,
        units=unit_ids.labels(),
        unit_networks=totals,
        presence=presence,
        line_units=line_units,
        line_segments=line_segments,
        window=w,
        threads=n_threads,
    )
