"""Nested codes: which codes are (nearly) always coded on lines that also
carry another code."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

from _vexa import nesting as _core

from . import _tables
from . import _validation as _v
from ._validation import ArrayLike, Float64Array, Int64Array

__all__ = ["NestingCandidatesResult", "nesting_candidates"]


@dataclass(eq=False, repr=False)
class NestingCandidatesResult:
    """Nested-code candidates, returned by `nesting_candidates`.

    Attributes
    ----------
    cooccurrence : ndarray of int64, shape (n_codes, n_codes)
        (i, i): lines carrying code i; (i, j): lines carrying both.
    pairs : ndarray of int64, shape (k, 2)
        (sub, parent) column indices, ordered by sub, then parent.
    containment : ndarray of float64, shape (k,)
        ``cooccurrence[sub, parent] / cooccurrence[sub, sub]``.
    duplicates : ndarray of int64, shape (m, 2)
        (i, j), i < j: codes present on exactly the same lines; never pairs.
    """

    cooccurrence: Int64Array
    pairs: Int64Array
    containment: Float64Array
    duplicates: Int64Array

    def __repr__(self) -> str:
        return (
            f"<NestingCandidatesResult pairs={len(self.pairs)} duplicates={len(self.duplicates)}>"
        )


def nesting_candidates(
    codes: ArrayLike, threshold: float = 0.95, min_rows: int = 5
) -> NestingCandidatesResult:
    """Pairs of codes where one (the sub) is (nearly) always coded together
    with another (the parent).

    A value is present when it is finite and > 0; NaN, infinities, 0 and
    negative values count as absent (so NaN is accepted here: it means "not
    coded"). (sub, parent) is reported when the sub occurs on at least
    `min_rows` lines, at least `threshold` of them also carry the parent, and
    the parent also occurs on a line without the sub. Codes present on
    exactly the same lines are duplicates, never pairs.

    Parameters
    ----------
    codes : array-like, shape (lines, n_codes)
        0/1 flags or counts, of any real dtype (or numbers as objects); a
        DataFrame's columns are the codes, each read in its own dtype.
    threshold : float, default 0.95
        Least containment, in (0, 1].
    min_rows : int, default 5
        Least number of lines of a sub, >= 0 (0 acts as 1).

    Returns
    -------
    NestingCandidatesResult

    Raises
    ------
    TypeError
        If an argument has the wrong type.
    ValueError
        If `codes` is not 2-D, `threshold` is not in (0, 1] or `min_rows` is
        negative.

    See Also
    --------
    vexa.windowed_networks : The networks of the codes kept.

    Examples
    --------
    >>> codes = [[1, 1]] * 5 + [[1, 0]] * 5
    >>> r = nesting_candidates(codes)
    >>> r.pairs.tolist(), r.containment.tolist()
    ([[1, 0]], [1.0])
    """
    # Presence is judged on the values as given: a DataFrame of one float64
    # dtype is read in place, other tables give their presence as 1.0/0.0.
    arr = _tables.code_doubles(codes, "codes")
    level = _v.real(threshold, "threshold")
    if not 0.0 < level <= 1.0:
        raise ValueError(f"threshold must be in (0, 1]; got {threshold!r}")
    least = _v.integer(min_rows, "min_rows", 0)
    r: Any = _core.nesting_candidates(arr, level, least)
    return NestingCandidatesResult(r.cooccurrence, r.pairs, r.containment, r.duplicates)
