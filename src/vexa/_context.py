"""Window context carried from one run of a table's lines to the next (private).

A table cut into runs of consecutive lines (pieces read one at a time, the
partitions of a Dask DataFrame) keeps every window exact if, before a run,
the lines that its segments' windows reach back to are prepended:

- window w: the segment's last w - 1 lines so far (no window in the run can
  reach further back);
- window None: one line holding every code present on the segment so far (a
  line's connections depend on the earlier lines only through that set).

A Context holds these lines for the lines seen so far; merging it with the
next run's lines gives the context after that run. The prepended lines are
counted for a unit of their own whose sums are dropped, so each line of the
run gets the vector it has in the whole table.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

import numpy as np

BoolArray = np.ndarray[Any, np.dtype[np.bool_]]
IdArray = np.ndarray[Any, np.dtype[np.int64]]


@dataclass(frozen=True)
class Context:
    """Lines grouped by segment: group k (segment ``segments[k]``) is
    ``presence[starts[k]:starts[k + 1]]``, in table order. Segment ids are
    distinct, in any order."""

    segments: IdArray
    starts: IdArray
    presence: BoolArray

    def __sizeof__(self) -> int:
        # Dask's scheduler weighs moving a result by its size (sys.getsizeof).
        return 64 + self.segments.nbytes + self.starts.nbytes + self.presence.nbytes

    @classmethod
    def empty(cls, c: int) -> Context:
        return cls(np.zeros(0, np.int64), np.zeros(1, np.int64), np.zeros((0, c), bool))

    @classmethod
    def joined(cls, contexts: list[Context], c: int) -> Context:
        """The groups of `contexts` (of distinct segments) one after another."""
        contexts = [x for x in contexts if len(x.segments)]
        if len(contexts) < 2:
            return contexts[0] if contexts else cls.empty(c)
        counts = np.concatenate([np.diff(x.starts) for x in contexts])
        starts = np.zeros(len(counts) + 1, np.int64)
        np.cumsum(counts, out=starts[1:])
        return cls(
            np.concatenate([x.segments for x in contexts]),
            starts,
            np.concatenate([x.presence for x in contexts]),
        )

    def line_segments(self) -> IdArray:
        """The segment of each line."""
        out: IdArray = np.repeat(self.segments, np.diff(self.starts))
        return out

    def select(self, keep: BoolArray) -> Context:
        """The groups of the segments where `keep` (one flag per segment)."""
        if keep.all():
            return self
        counts = np.diff(self.starts)[keep]
        lines = _ranges(self.starts[:-1][keep], counts)
        starts = np.zeros(len(counts) + 1, np.int64)
        np.cumsum(counts, out=starts[1:])
        return Context(self.segments[keep], starts, _rows(self.presence, lines))

    def relabel(self, ids: IdArray) -> Context:
        """The same lines, segment s renamed ids[s]."""
        return Context(np.asarray(ids[self.segments], np.int64), self.starts, self.presence)


# Up to this many lines per segment, carried() finds each segment's last
# lines one at a time (k passes over the lines) rather than sorting them.
_FEW = 3


def carried(presence: BoolArray, segments: IdArray, window: int | None) -> Context:
    """The context that `presence` (lines in table order, of segments with ids
    >= 0) leaves for later lines: per segment, its last window - 1 lines, or
    for window None its codes present (segments with none are left out)."""
    c = presence.shape[1]
    n = len(segments)
    if window == 1 or n == 0:
        return Context.empty(c)
    if window is not None and window - 1 <= _FEW and int(segments.max()) < 2 * n:
        return _last_few(presence, segments, window - 1)
    order, ordered_segments = _grouped(segments)
    firsts = np.flatnonzero(_starts_run(ordered_segments))
    ids = ordered_segments[firsts]
    if window is None:
        union = _union(presence, order, firsts)
        some = union.any(axis=1)
        return Context(ids[some], np.arange(int(some.sum()) + 1, dtype=np.int64), union[some])
    ends = np.append(firsts[1:], n)
    counts = np.minimum(ends - firsts, window - 1)
    starts = np.zeros(len(counts) + 1, np.int64)
    np.cumsum(counts, out=starts[1:])
    return Context(ids, starts, _rows(presence, order[_ranges(ends - counts, counts)]))


def merge(context: Context, presence: BoolArray, segments: IdArray, window: int | None) -> Context:
    """The context after `context` and then the lines `presence` (of
    `segments`)."""
    if len(context.segments) == 0:
        return carried(presence, segments, window)
    return carried(
        np.concatenate([context.presence, presence]),
        np.concatenate([context.line_segments(), segments]),
        window,
    )


def _last_few(presence: BoolArray, segments: IdArray, k: int) -> Context:
    """carried() for windows of k + 1 lines: each segment's last line among
    the lines not yet taken, found k times (np.maximum.at, O(n) each), for
    ids below 2 n (one slot per id)."""
    n = len(segments)
    line = np.arange(n, dtype=np.int64)
    found = np.full((int(segments.max()) + 1, k), -1, dtype=np.int64)
    for j in range(k - 1, -1, -1):
        latest = np.full(len(found), -1, dtype=np.int64)
        np.maximum.at(latest, segments, line)
        found[:, j] = latest
        if j:
            line[latest[latest >= 0]] = -1
    # Each segment's lines are a run of columns ending at the last one.
    valid = found >= 0
    counts = valid.sum(axis=1)
    ids = np.flatnonzero(counts)
    starts = np.zeros(len(ids) + 1, np.int64)
    np.cumsum(counts[ids], out=starts[1:])
    return Context(ids, starts, _rows(presence, found[ids][valid[ids]]))


def _starts_run(values: IdArray) -> BoolArray:
    """Where a run of equal values starts."""
    out = np.empty(len(values), bool)
    if len(values):
        out[0] = True
        np.not_equal(values[1:], values[:-1], out=out[1:])
    return out


def _grouped(segments: IdArray) -> tuple[IdArray, IdArray]:
    """The lines' order grouped by segment, in table order within each group,
    and the segments in that order. Sorting one int64 key per line (segment in
    the high bits, line in the low ones) is several times faster than a stable
    argsort."""
    n = len(segments)
    shift = n.bit_length()
    if int(segments.max()) >> (62 - shift):
        order = np.argsort(segments, kind="stable")
        return order, segments[order]
    key = (segments.astype(np.int64) << shift) | np.arange(n, dtype=np.int64)
    key.sort()
    return key & ((1 << shift) - 1), key >> shift


def _rows(presence: BoolArray, index: IdArray) -> BoolArray:
    """Rows of `presence` (np.take copies short rows several times faster
    than indexing)."""
    out: BoolArray = np.take(presence, index, axis=0)
    return out


def _union(presence: BoolArray, order: IdArray, firsts: IdArray) -> BoolArray:
    """The codes present in each run of lines of `order` starting at
    `firsts`: the rows as 64-bit words, or-ed together run by run."""
    n, c = presence.shape
    padded = np.zeros((n, -(-c // 8) * 8), np.uint8)
    padded[:, :c] = presence.view(np.uint8)
    words = np.take(padded.view(np.uint64), order, axis=0)
    union = np.bitwise_or.reduceat(words, firsts, axis=0)
    out: BoolArray = np.ascontiguousarray(union.view(np.uint8)[:, :c]).view(bool)
    return out


def _ranges(firsts: IdArray, counts: IdArray) -> IdArray:
    """firsts[0], firsts[0] + 1, ... (counts[0] of them), then firsts[1], ..."""
    total = int(counts.sum())
    before = np.cumsum(counts) - counts
    out: IdArray = np.repeat(firsts - before, counts) + np.arange(total, dtype=np.int64)
    return out
