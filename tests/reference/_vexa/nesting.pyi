"""
Nested-code candidates: which codes are coded on lines that also carry another
"""

from typing import Annotated

import numpy
from numpy.typing import NDArray


class NestingCandidatesResult:
    """
    Nested-code candidates returned by nesting_candidates().

    Attributes
    ----------
    cooccurrence : ndarray int64 (n_codes × n_codes)  — (i, i) = lines with code i,
                   (i, j) = lines with both
    pairs        : ndarray int64 (k × 2)  — (sub, parent) column indices, by sub then parent
    containment  : ndarray (k,)  — cooccurrence[sub, parent] / cooccurrence[sub, sub]
    duplicates   : ndarray int64 (d × 2)  — (i, j), i < j, identical presence; never nested
    """

    @property
    def cooccurrence(self) -> object: ...

    @property
    def pairs(self) -> object: ...

    @property
    def containment(self) -> object: ...

    @property
    def duplicates(self) -> object: ...

    def __repr__(self) -> str: ...

    def __reduce__(self) -> tuple: ...

    def __setstate__(self, state: tuple) -> None: ...

def nesting_candidates(codes: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu')], threshold: float = 0.95, min_rows: int = 5) -> NestingCandidatesResult:
    """
    Pairs of codes where one is (nearly) always coded with another.

    A value is present when it is finite and > 0 (NaN is absent). A pair
    (sub, parent) is reported when the sub occurs on at least min_rows lines,
    at least `threshold` of them also carry the parent, and the parent occurs
    on more lines than the two share. Codes with identical presence are
    duplicates, never pairs. Nesting is applied before accumulation, so this
    signal is shared by every model; codebook and name signals are the caller's.

    Parameters
    ----------
    codes     : ndarray (lines × codes)  — 0/1 or counts
    threshold : float in (0, 1], default 0.95
    min_rows  : int, default 5

    Returns NestingCandidatesResult.
    """
