"""Windowed co-occurrence networks of coded lines."""

from __future__ import annotations

import os
from collections.abc import Hashable, Iterable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd
from _vexa import adjacency, normalization

from . import _validation as _v
from . import _windowed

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
    code_names : list of str
        One name per code column.
    connection_names : list of str
        One name per connection, "A & B", in the upper-triangle connection
        order of ``adjacency.connection_names``: the columns of
        ``unit_networks``.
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
    """

    code_names: list[str]
    connection_names: list[str]
    units: list[Hashable]
    unit_networks: FloatArray
    presence: BoolArray
    line_units: IdArray
    line_segments: IdArray
    window: int | None
    threads: int = 1

    def line_networks(self) -> FloatArray:
        """Each line's vector: 1.0 for each pair the line connects, else 0.0.

        Computed on each call (not stored).

        Returns
        -------
        ndarray of float64, shape (lines, connections)
            Row i is line i's vector; rows of one unit sum to that unit's
            row of ``unit_networks``.

        Examples
        --------
        >>> net = windowed_networks([[1, 0], [0, 1]], ["u", "u"], window=2)
        >>> net.line_networks()
        array([[0.],
               [1.]])
        """
        n = len(self.line_segments)
        n_segments = int(self.line_segments.max()) + 1 if n else 0
        return _windowed.line_networks(
            self.presence,
            self.line_segments,
            n_segments,
            _kernel_window(self.window, n),
            self.threads,
        )

    def normalized(self) -> FloatArray:
        """Each unit's network divided by its L2 norm (the core's ``normalize_networks``).

        A unit whose network is all zeros stays all zeros.

        Returns
        -------
        ndarray of float64, shape (units, connections)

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
        return pd.DataFrame(self.unit_networks, index=index, columns=columns)

    def __repr__(self) -> str:
        return (
            f"Networks(units={len(self.units)}, lines={len(self.line_units)}, "
            f"codes={len(self.code_names)}, connections={len(self.connection_names)}, "
            f"window={self.window})"
        )


def windowed_networks(
    codes: Any,
    units: Any,
    segments: Any = None,
    *,
    window: int | None = 4,
    code_names: Iterable[Any] | None = None,
    threads: int | None = None,
) -> Networks:
    """Co-occurrence networks of codes within a moving window of lines, summed per unit.

    Parameters
    ----------
    codes : array-like or pandas.DataFrame, shape (lines, codes)
        Code values per line, of any real dtype. A code is present on a line
        when its value is finite and > 0: NaN, infinities, zeros and negative
        values count as absent. A DataFrame's column names become the code
        names.
    units : sequence of hashable, length lines
        The unit (for example the speaker) of each line. Labels of any
        hashable type, mixed types included; labels that compare equal
        (``1``, ``1.0``, ``True``) are one unit. None and NaN are rejected.
    segments : sequence of hashable, length lines, or None
        The segment (for example the conversation) of each line. A segment is
        every line with the same label, in table order, wherever those lines
        stand: labels are grouped, not split into runs. None makes the whole
        table one segment.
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
        `window` or `threads` is not an int (or None).
    ValueError
        `codes` is not 2-D; `units` or `segments` does not have one label per
        line or holds None/NaN (the count and the rows are given);
        `window` or `threads` < 1; `code_names` does not have one name per
        code.

    Notes
    -----
    Line i connects the code pair (a, b), a != b, when one of the two is
    present on line i and the other on any line of its window (line i
    included). Its vector holds 1 for each connected pair and 0 otherwise.
    The per-line vectors are computed on request by
    :meth:`Networks.line_networks`.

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
    """
    table, frame = _v.table(codes, "codes")
    n, c = table.shape
    columns = None if frame is None else [str(column) for column in frame.columns]
    names = _code_names(code_names, columns, c)
    w = _v.integer_or_none(window, "window", 1)
    n_threads = _check_threads(threads)
    unit_values = _label_values("units", units, n)
    segment_values = None if segments is None else _label_values("segments", segments, n)
    # Integer labels are factorized by the extension, alongside the presence;
    # others by pandas.
    unit_ints, segment_ints = _int64_labels(unit_values), _int64_labels(segment_values)
    presence, unit_found, segment_found = _windowed.prepare(
        table, unit_ints, segment_ints, n_threads
    )
    line_units, unit_labels = _factorized("units", unit_values, unit_found)
    if segment_values is None:
        line_segments, n_segments = np.zeros(n, dtype=np.int64), min(n, 1)
    elif segment_found is not None:  # only the count of the labels is needed
        line_segments, n_segments = segment_found[0], len(segment_found[1])
    else:
        line_segments, segment_labels = _factorized("segments", segment_values, None)
        n_segments = len(segment_labels)
    nets = _windowed.unit_networks(
        presence,
        line_units,
        len(unit_labels),
        line_segments,
        n_segments,
        _kernel_window(w, n),
        n_threads,
    )
    for a in (presence, line_units, line_segments):
        a.flags.writeable = False
    return Networks(
        code_names=names,
        connection_names=adjacency.connection_names(names),
        units=unit_labels,
        unit_networks=nets,
        presence=presence,
        line_units=line_units,
        line_segments=line_segments,
        window=w,
        threads=n_threads,
    )


# Input checks. Every message names the argument, what was expected and what
# was got.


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


def _positions(where: Sequence[Any] | npt.NDArray[Any], most: int = 10) -> str:
    """The first `most` positions, as a list."""
    shown = ", ".join(str(w) for w in where[:most])
    return f"[{shown}{', ...' if len(where) > most else ''}]"


def _label_values(name: str, labels: Any, n: int) -> Any:
    """`labels` as a 1-D array-like of n labels (ndarray, Series, Index or extension array)."""
    if isinstance(labels, pd.DataFrame):
        raise TypeError(f"{name} must be one label per line (a sequence or Series); got DataFrame")
    if isinstance(labels, (pd.Series, pd.Index, pd.api.extensions.ExtensionArray)):
        arr: Any = labels
    elif isinstance(labels, np.ndarray):
        if labels.ndim != 1:
            raise ValueError(f"{name} must be 1-D (one label per line); got shape {labels.shape}")
        arr = labels
    elif isinstance(labels, (str, bytes)) or not isinstance(labels, Iterable):
        raise TypeError(
            f"{name} must be a sequence of labels, one per line; got {type(labels).__name__}"
        )
    else:
        items = list(labels)
        # Object dtype keeps every label as it is ([1, "1"] stays two labels).
        arr = np.fromiter(items, dtype=object, count=len(items))
    if len(arr) != n:
        raise ValueError(f"{name} must have one label per line of codes ({n}); got {len(arr)}")
    return arr.to_numpy() if isinstance(arr, (pd.Series, pd.Index)) else arr


def _int64_labels(values: Any) -> IdArray | None:
    """Integer labels as int64 (unsigned ones reinterpreted), or None for any other labels."""
    if isinstance(values, np.ndarray) and values.dtype.kind in "iu" and values.dtype.itemsize <= 8:
        wide = np.int64 if values.dtype.kind == "i" else np.uint64
        return np.ascontiguousarray(values).astype(wide, copy=False).view(np.int64)
    return None


def _factorized(
    name: str, values: Any, found: tuple[IdArray, IdArray] | None
) -> tuple[IdArray, list[Hashable]]:
    """Dense ids 0, 1, ... per line, in order of first appearance, and the distinct labels:
    from the extension's factorization `found` of integer labels, else by pandas."""
    if found is not None:
        line_ids, distinct = found
        return line_ids, distinct.view(values.dtype.kind + "8").tolist()
    try:
        ids, uniques = pd.factorize(values, sort=False)
    except TypeError as e:
        raise TypeError(f"{name} must hold hashable labels; {e}") from None
    missing = np.flatnonzero(ids < 0)
    if missing.size:
        raise ValueError(
            f"{name} must not hold None or NaN; got {missing.size} at rows {_positions(missing)}"
        )
    if isinstance(uniques, np.ndarray) and uniques.dtype.kind in "mM":
        distinct_labels = list(uniques)  # tolist() would turn nanosecond times into ints
    else:
        distinct_labels = uniques.tolist()
    return np.asarray(ids, dtype=np.int64), distinct_labels
