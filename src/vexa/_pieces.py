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
from ._context import Context, merge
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
    # The context each segment carries into the next piece: its last w - 1
    # lines so far, or for window None the codes present on it so far.
    context = Context.empty(c)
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
        in_piece = np.zeros(len(segment_ids), dtype=bool)
        in_piece[line_segments] = True
        before = context.select(in_piece[context.segments])
        k = len(before.presence)
        all_presence = np.ascontiguousarray(np.vstack([before.presence, presence]))
        all_segments = np.concatenate([before.line_segments(), line_segments])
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
        context = merge(context, presence, line_segments, w)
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
