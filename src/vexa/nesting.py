"""Nested codes: which codes are (nearly) always coded on lines that also
carry another code."""

from __future__ import annotations

from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any

import numpy as np
import pandas as pd
from _vexa import nesting as _core

from . import _tables
from . import _validation as _v
from ._validation import ArrayLike, Float64Array, Int64Array
from .networks import _code_names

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
    code_names : list of str or None
        The name of each code column: a DataFrame's column names, else
        "0", "1", ... (None when the result was made without them).
    """

    cooccurrence: Int64Array
    pairs: Int64Array
    containment: Float64Array
    duplicates: Int64Array
    code_names: list[str] | None = None

    def _names(self) -> list[str]:
        if self.code_names is not None:
            return self.code_names
        return [str(j) for j in range(len(self.cooccurrence))]

    def to_frame(self) -> pd.DataFrame:
        """The pairs by code name, one row per (sub, parent).

        Returns
        -------
        pandas.DataFrame, shape (k, 5)
            Columns "sub" and "parent" (code names), "containment", "sub_lines"
            (lines carrying the sub) and "shared_lines" (lines carrying both),
            in the order of ``pairs``.

        See Also
        --------
        vexa.nesting.NestingCandidatesResult.duplicates_frame : The duplicate codes by name.

        Examples
        --------
        >>> import pandas as pd
        >>> codes = pd.DataFrame({"Greeting": [1] * 10, "Hello": [1] * 5 + [0] * 5})
        >>> nesting_candidates(codes).to_frame()
             sub    parent  containment  sub_lines  shared_lines
        0  Hello  Greeting          1.0          5             5
        """
        names = np.array(self._names(), dtype=object)
        sub, parent = self.pairs[:, 0], self.pairs[:, 1]
        return pd.DataFrame(
            {
                "sub": names[sub],
                "parent": names[parent],
                "containment": self.containment,
                "sub_lines": self.cooccurrence[sub, sub],
                "shared_lines": self.cooccurrence[sub, parent],
            }
        )

    def duplicates_frame(self) -> pd.DataFrame:
        """The duplicate codes by name, one row per (first, second).

        Returns
        -------
        pandas.DataFrame, shape (m, 3)
            Columns "first" and "second" (code names, in column order) and
            "lines" (the lines both are on).

        See Also
        --------
        vexa.nesting.NestingCandidatesResult.to_frame : The pairs by code name.

        Examples
        --------
        >>> import pandas as pd
        >>> codes = pd.DataFrame({"A": [1, 0, 1], "B": [1, 0, 1], "C": [0, 1, 1]})
        >>> nesting_candidates(codes).duplicates_frame()
          first second  lines
        0     A      B      2
        """
        names = np.array(self._names(), dtype=object)
        first, second = self.duplicates[:, 0], self.duplicates[:, 1]
        return pd.DataFrame(
            {
                "first": names[first],
                "second": names[second],
                "lines": self.cooccurrence[first, first],
            }
        )

    def __repr__(self) -> str:
        return (
            f"<NestingCandidatesResult pairs={len(self.pairs)} duplicates={len(self.duplicates)}>"
        )


def nesting_candidates(
    codes: ArrayLike,
    threshold: float = 0.95,
    min_rows: int = 5,
    *,
    code_names: Iterable[Any] | None = None,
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
    code_names : sequence, keyword-only, optional
        One name per code column (converted with ``str``), as for
        :func:`vexa.windowed_networks`. Default: a DataFrame's column names,
        else "0", "1", ...

    Returns
    -------
    NestingCandidatesResult
        Pairs and duplicates by column index; ``code_names`` names the
        columns, and
        :meth:`~NestingCandidatesResult.to_frame` gives the pairs by name.

    Raises
    ------
    TypeError
        If an argument has the wrong type.
    ValueError
        If `codes` is not 2-D, `threshold` is not in (0, 1], `min_rows` is
        negative, or `code_names` does not have one name per code column.

    See Also
    --------
    vexa.nesting.NestingCandidatesResult.to_frame : The pairs by code name.
    vexa.windowed_networks : The networks of the codes kept.

    Examples
    --------
    >>> codes = [[1, 1]] * 5 + [[1, 0]] * 5
    >>> r = nesting_candidates(codes)
    >>> r.pairs.tolist(), r.containment.tolist()
    ([[1, 0]], [1.0])

    Named columns name the pairs:

    >>> import pandas as pd
    >>> r = nesting_candidates(pd.DataFrame(codes, columns=["Talk", "Question"]))
    >>> r.to_frame()[["sub", "parent"]]
            sub parent
    0  Question   Talk
    >>> nesting_candidates(codes, code_names=["Talk", "Question"]).to_frame()["sub"].tolist()
    ['Question']
    """
    # Presence is judged on the values as given: a DataFrame of one float64
    # dtype is read in place, other tables give their presence as 1.0/0.0.
    arr = _tables.code_doubles(codes, "codes")
    level = _v.real(threshold, "threshold")
    if not 0.0 < level <= 1.0:
        raise ValueError(f"threshold must be in (0, 1]; got {threshold!r}")
    least = _v.integer(min_rows, "min_rows", 0)
    r: Any = _core.nesting_candidates(arr, level, least)
    columns = [str(c) for c in codes.columns] if isinstance(codes, pd.DataFrame) else None
    names = _code_names(code_names, columns, arr.shape[1])
    return NestingCandidatesResult(r.cooccurrence, r.pairs, r.containment, r.duplicates, names)
