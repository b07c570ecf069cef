"""Row-wise L2 normalization and scaling of sets of networks (one network
per row, one connection per column)."""

from __future__ import annotations

from _vexa import normalization as _core

from . import _validation as _v
from ._validation import ArrayLike, Float64Array

__all__ = ["normalize_networks", "scale_networks"]


def normalize_networks(m: ArrayLike, *, allow_nan: bool = False) -> Float64Array:
    """Divide each network (row) by its own Euclidean length.

    Only the direction of each connection profile remains. A row of zeros,
    or a row whose length is not finite (it holds an infinity), comes back
    as zeros. The length of very small or very large rows is computed without
    underflow or overflow.

    Parameters
    ----------
    m : array-like, shape (r, c)
        Networks, one per row.
    allow_nan : bool, keyword-only, default False
        A NaN would make its whole row come back as zeros, indistinguishable
        from an empty network, so NaN raises by default. True accepts NaN
        and applies that rule.

    Returns
    -------
    ndarray of float64, shape (r, c)

    Raises
    ------
    TypeError
        If `m` does not hold real numbers.
    ValueError
        If `m` is not 2-D, or holds NaN without `allow_nan`.

    See Also
    --------
    vexa.normalization.scale_networks : One scale for the whole matrix, keeping lengths.
    vexa.Networks.normalized : The same on a Networks.

    Examples
    --------
    >>> normalize_networks([[3, 4], [0, 0]]).tolist()
    [[0.6, 0.8], [0.0, 0.0]]
    """
    arr = _v.array2d(m, "m")
    if not _v.flag(allow_nan, "allow_nan"):
        _v.reject_nan(arr, "m", "turn rows holding NaN into zero rows")
    return _core.normalize_networks(arr)


def scale_networks(m: ArrayLike, *, allow_nan: bool = False) -> Float64Array:
    """Divide all networks by the largest row length.

    The longest network gets length 1 and the ratios between rows stay as
    they are. Rows whose length is not finite take no part in the maximum
    (but are divided too); when no row has a positive finite length the
    matrix comes back unchanged.

    Parameters
    ----------
    m : array-like, shape (r, c)
        Networks, one per row.
    allow_nan : bool, keyword-only, default False
        A row holding NaN would silently drop out of the maximum, so NaN
        raises by default. True accepts NaN and applies that rule.

    Returns
    -------
    ndarray of float64, shape (r, c)

    Raises
    ------
    TypeError
        If `m` does not hold real numbers.
    ValueError
        If `m` is not 2-D, or holds NaN without `allow_nan`.

    See Also
    --------
    vexa.normalization.normalize_networks : Each row to unit length.

    Examples
    --------
    >>> scale_networks([[3, 4], [0, 1]]).tolist()
    [[0.6, 0.8], [0.0, 0.2]]
    """
    arr = _v.array2d(m, "m")
    if not _v.flag(allow_nan, "allow_nan"):
        _v.reject_nan(arr, "m", "leave rows holding NaN out of the largest length")
    return _core.scale_networks(arr)
