"""Temporal pooling of blocks of connection counts (rows are successive time
steps, columns are connections): lookback windows and exponential moving
averages, restarted at every change of segment.

Segments here are runs: a segment is a maximal run of consecutive rows with
equal labels, so a label that comes back after another label starts a new
segment. Sort or group the rows first if that is not what the rows mean.
"""

from __future__ import annotations

from collections.abc import Callable, Hashable, Iterable

from _vexa import door as _core

from . import _validation as _v
from ._validation import ArrayLike, Float64Array

__all__ = ["lookback_block", "ema_block"]


def _checked_block(block: ArrayLike, allow_nan: object, core_rule: str) -> Float64Array:
    arr = _v.array2d(block, "block")
    if not _v.flag(allow_nan, "allow_nan"):
        _v.reject_nan(arr, "block", core_rule)
    return arr


def _call(
    core: Callable[..., Float64Array],
    arr: Float64Array,
    args: tuple[object, ...],
    segment_ids: Iterable[Hashable] | None,
) -> Float64Array:
    """Call the core with the segment labels as ints, one per row."""
    if segment_ids is None:
        return core(arr, *args)  # the core's default: one segment
    rows = arr.shape[0]
    if type(segment_ids) is list and _v.is_int32_list(segment_ids, rows):
        # Already what the core takes: one 32-bit int per row. Runs of equal
        # ints are its segments, as they are of any labels.
        return core(arr, *args, segment_ids)
    return core(arr, *args, _v.segment_runs(segment_ids, "segment_ids", rows))


def lookback_block(
    block: ArrayLike,
    lookback_size: int = 20,
    aggregate_mean: bool = False,
    weighting_linear: bool = False,
    segment_ids: Iterable[Hashable] | None = None,
    *,
    allow_nan: bool = False,
) -> Float64Array:
    """Pool each row with the rows just before it.

    Row i of the result pools the window of rows ending at i: at most
    `lookback_size` rows, never reaching back past the start of i's segment.
    Pooling is a sum or a mean, unweighted or with linear weights 1, 2, ...,
    m from the oldest row of the actual window to row i.

    Parameters
    ----------
    block : array-like, shape (T, N)
        Connection counts, one row per time step.
    lookback_size : int, default 20
        Window length in rows, >= 1.
    aggregate_mean : bool, default False
        Mean instead of sum.
    weighting_linear : bool, default False
        Weight rows linearly towards the current row.
    segment_ids : sequence of hashable, optional
        One label per row (any hashable type). A segment is a run of equal
        consecutive labels; a label that comes back after another starts a
        new segment. None (default): the block is one segment.
    allow_nan : bool, keyword-only, default False
        NaN raises by default. True treats NaN as a missing value: it is left
        out of every sum and weight total, so a window of only NaN gives 0.0
        in sum mode and NaN in mean mode.

    Returns
    -------
    ndarray of float64, shape (T, N)

    Raises
    ------
    TypeError
        If an argument has the wrong type (labels that are not hashable
        included).
    ValueError
        If `block` is not 2-D or holds NaN without `allow_nan`,
        `lookback_size` is below 1, or `segment_ids` does not have one label
        per row.

    See Also
    --------
    vexa.door.ema_block : An exponential moving average instead of a window.
    vexa.Networks.line_networks : Per-line vectors to pool.

    Examples
    --------
    >>> lookback_block([[1], [2], [4], [8]], lookback_size=2).ravel().tolist()
    [1.0, 3.0, 6.0, 12.0]
    >>> lookback_block([[1], [2], [4], [8]], 2, segment_ids=["a", "a", "b", "a"]).ravel().tolist()
    [1.0, 3.0, 4.0, 8.0]
    """
    size = _v.integer(lookback_size, "lookback_size", 1)
    mean = _v.flag(aggregate_mean, "aggregate_mean")
    linear = _v.flag(weighting_linear, "weighting_linear")
    arr = _checked_block(block, allow_nan, "skip NaN entries as missing values")
    return _call(_core.lookback_block, arr, (size, mean, linear), segment_ids)


def ema_block(
    block: ArrayLike,
    alpha: float = 0.1,
    segment_ids: Iterable[Hashable] | None = None,
    *,
    allow_nan: bool = False,
) -> Float64Array:
    """Exponential moving average of each column, restarted at every segment.

    The first row of each segment is copied; after it, row i of the result is
    ``alpha * block[i] + (1 - alpha) * result[i-1]``. Values of `alpha` below
    1e-6 act as 1e-6.

    Parameters
    ----------
    block : array-like, shape (T, N)
        Connection counts, one row per time step.
    alpha : float, default 0.1
        Weight of the current row, in (0, 1].
    segment_ids : sequence of hashable, optional
        One label per row (any hashable type). A segment is a run of equal
        consecutive labels; a label that comes back after another starts a
        new segment. None (default): the block is one segment.
    allow_nan : bool, keyword-only, default False
        NaN raises by default. True treats NaN as a missing value: the
        previous smoothed value of its column stands; a NaN in the first row
        of a segment stays NaN for the rest of that segment.

    Returns
    -------
    ndarray of float64, shape (T, N)

    Raises
    ------
    TypeError
        If an argument has the wrong type.
    ValueError
        If `block` is not 2-D or holds NaN without `allow_nan`, `alpha` is
        not in (0, 1], or `segment_ids` does not have one label per row.

    See Also
    --------
    vexa.door.lookback_block : A sum or mean over a window of rows.

    Examples
    --------
    >>> ema_block([[10], [20]], alpha=0.1).ravel().tolist()
    [10.0, 11.0]
    >>> ema_block([[10], [20]], 0.1, segment_ids=["a", "b"]).ravel().tolist()
    [10.0, 20.0]
    """
    a = _v.real(alpha, "alpha")
    if not 0.0 < a <= 1.0:
        raise ValueError(f"alpha must be in (0, 1]; got {alpha!r}")
    arr = _checked_block(block, allow_nan, "carry the previous smoothed value over NaN entries")
    return _call(_core.ema_block, arr, (a,), segment_ids)
