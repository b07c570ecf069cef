"""Statistics of groups of unit points (one row per unit, one column per
dimension): centering, confidence intervals of means, outlier intervals and
two-group comparisons.

Results are plain arrays or a result object. Each kind of result has one
tidy form, a DataFrame with one row per dimension: ``GroupStatsResult.to_frame``
for a result object, and a ``<function>_frame`` function (`mean_ci_frame`,
`outlier_ci_frame`) for a plain array, which the function keeps returning.
"""

from __future__ import annotations

import math
from collections.abc import Hashable, Iterable, Sequence
from dataclasses import dataclass, fields
from operator import attrgetter

import pandas as pd
from _vexa import modeling as _core

from . import _html
from . import _validation as _v
from ._validation import ArrayLike, Float64Array

__all__ = [
    "center_points",
    "mean_ci",
    "outlier_ci",
    "GroupStatsResult",
    "group_stats",
    "mean_ci_frame",
    "outlier_ci_frame",
]


def center_points(values: ArrayLike) -> Float64Array:
    """Subtract each column's mean, centring every dimension on zero.

    A column holding NaN comes back all NaN; an infinity makes its column
    non-finite.

    Parameters
    ----------
    values : array-like, shape (n, d)
        Unit points, n >= 1.

    Returns
    -------
    ndarray of float64, shape (n, d)

    Raises
    ------
    TypeError
        If `values` does not hold real numbers.
    ValueError
        If `values` is not 2-D or has no rows (a mean of nothing).

    See Also
    --------
    vexa.modeling.mean_ci : Each dimension's mean with its confidence interval.

    Examples
    --------
    >>> center_points([[1, 10], [3, 20]]).tolist()
    [[-1.0, -5.0], [1.0, 5.0]]
    """
    arr = _v.array2d(values, "values")
    if arr.shape[0] == 0:
        raise ValueError(f"values must have at least 1 row; got shape {arr.shape}")
    return _core.center_points(arr)


def mean_ci(points: ArrayLike, conf_level: float = 0.95) -> Float64Array:
    """Mean and t-based confidence interval of the mean, per dimension.

    Row j is ``[mean, mean - h, mean + h]`` with ``h = t(1 - a/2, n-1) * SD /
    sqrt(n)``, ``a = 1 - conf_level`` and SD the sample standard deviation.
    With one unit the bounds are -inf and +inf; with none every entry is NaN.
    A NaN or infinity in a column makes its row NaN.

    Parameters
    ----------
    points : array-like, shape (n, d)
        Unit points of one group.
    conf_level : float, default 0.95
        Confidence level, strictly between 0 and 1.

    Returns
    -------
    ndarray of float64, shape (d, 3)
        Columns: mean, lower bound, upper bound.

    Raises
    ------
    TypeError
        If an argument has the wrong type.
    ValueError
        If `points` is not 2-D or `conf_level` is not in (0, 1).

    See Also
    --------
    vexa.modeling.mean_ci_frame : The result as a DataFrame, one row per dimension.
    vexa.modeling.group_stats : Two groups compared, dimension by dimension.
    vexa.modeling.outlier_ci : An interval that flags outlying units.

    Examples
    --------
    >>> mean_ci([[1], [2], [3], [4], [5]]).round(4).tolist()
    [[3.0, 1.0368, 4.9632]]
    """
    arr = _v.array2d(points, "points")
    level = _v.real(conf_level, "conf_level")
    if not 0.0 < level < 1.0:
        raise ValueError(
            f"conf_level must be strictly between 0 and 1 (0.95 for 95%); got {conf_level!r}"
        )
    return _core.mean_ci(arr, level)


def outlier_ci(points: ArrayLike, iqr_factor: float = 1.5) -> Float64Array:
    """Outlier interval per dimension: minus and plus `iqr_factor` times the
    interquartile range.

    The interval is centred on 0, not on the quartiles. Quartiles are type-7
    sample quantiles (NumPy's default ``percentile``). With no units every
    entry is NaN; infinities propagate through the quartiles.

    Parameters
    ----------
    points : array-like, shape (n, d)
        Unit points of one group, without NaN.
    iqr_factor : float, default 1.5
        Multiplier of the IQR, finite and >= 0.

    Returns
    -------
    ndarray of float64, shape (d, 2)
        Columns: lower bound, upper bound.

    Raises
    ------
    TypeError
        If an argument has the wrong type.
    ValueError
        If `points` is not 2-D or holds NaN (its quartiles are undefined), or
        `iqr_factor` is negative or not finite.

    See Also
    --------
    vexa.modeling.outlier_ci_frame : The result as a DataFrame, one row per dimension.
    vexa.modeling.mean_ci : The interval of the mean.

    Examples
    --------
    >>> outlier_ci([[1], [2], [3], [4]]).tolist()
    [[-2.25, 2.25]]
    """
    arr = _v.array2d(points, "points")
    factor = _v.real(iqr_factor, "iqr_factor")
    if not 0.0 <= factor < math.inf:
        raise ValueError(f"iqr_factor must be finite and >= 0; got {iqr_factor!r}")
    _v.reject_nan(arr, "points")
    return _core.outlier_ci(arr, factor)


@dataclass(eq=False, repr=False)
class GroupStatsResult:
    """Per-dimension comparison of two groups, returned by `group_stats`.

    Attributes
    ----------
    n1, n2 : int
        Group sizes.
    t : ndarray of float64, shape (d,)
        Welch t statistics.
    df : ndarray of float64, shape (d,)
        Welch-Satterthwaite degrees of freedom.
    pvalue_t : ndarray of float64, shape (d,)
        Two-sided p-values of t.
    cohens_d : ndarray of float64, shape (d,)
        Cohen's d on the pooled standard deviation.
    means, sds : ndarray of float64, shape (2, d)
        Means and sample standard deviations; row 0 is g1, row 1 is g2.
    U : ndarray of float64, shape (d,)
        Wilcoxon rank-sum statistic of g1 (R's W).
    pvalue_u : ndarray of float64, shape (d,)
        Two-sided p-values of U (normal approximation with tie and
        continuity corrections).
    effect_r : ndarray of float64, shape (d,)
        Rank-biserial effect ``1 - 2U/(n1*n2)``.
    medians : ndarray of float64, shape (2, d)
        Row 0 is g1, row 1 is g2.
    """

    n1: int
    n2: int
    t: Float64Array
    df: Float64Array
    pvalue_t: Float64Array
    cohens_d: Float64Array
    means: Float64Array
    sds: Float64Array
    U: Float64Array
    pvalue_u: Float64Array
    effect_r: Float64Array
    medians: Float64Array

    def to_frame(self, names: Sequence[Hashable] | None = None) -> pd.DataFrame:
        """The statistics as a DataFrame: one row per dimension, one column per statistic.

        Parameters
        ----------
        names : sequence of hashable, optional
            One name per dimension, for the index. Default "axis 1", "axis 2", ...

        Returns
        -------
        pandas.DataFrame, shape (d, 13)
            Columns mean_1, mean_2, sd_1, sd_2, median_1, median_2 (suffix 1
            for g1, 2 for g2), t, df, pvalue_t, cohens_d, U, pvalue_u, effect_r.

        Raises
        ------
        ValueError
            If `names` does not have one name per dimension.

        See Also
        --------
        vexa.modeling.group_stats : Makes the result.

        Examples
        --------
        >>> r = group_stats([[1, 0], [2, 0], [3, 1]], [[4, 0], [5, 1], [6, 1]])
        >>> frame = r.to_frame()[["mean_1", "mean_2", "cohens_d"]]
        >>> frame.round(3)  # doctest: +NORMALIZE_WHITESPACE
                mean_1  mean_2  cohens_d
        axis 1   2.000   5.000    -3.000
        axis 2   0.333   0.667    -0.577
        """
        index = _dimension_index(len(self.t), names)
        columns: dict[str, Float64Array] = {}
        for stat in ("means", "sds", "medians"):
            for row in (0, 1):
                columns[f"{stat.removesuffix('s')}_{row + 1}"] = getattr(self, stat)[row]
        for stat in ("t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r"):
            columns[stat] = getattr(self, stat)
        return pd.DataFrame(columns, index=index)

    def __repr__(self) -> str:
        # Statistics down, dimensions across: narrow for the usual few dimensions.
        table = self.to_frame().T.to_string(float_format=lambda v: f"{v:.4g}")
        return f"GroupStatsResult(n1={self.n1}, n2={self.n2})\n{table}"

    def _repr_html_(self) -> str:
        # Statistics down, dimensions across, as in the repr; dimensions beyond
        # the table's width are counted.
        frame = self.to_frame().T
        facts = [("n1", self.n1), ("n2", self.n2), ("dimensions", frame.shape[1])]
        table = _html.first_rows(
            list(frame.index), "statistic", list(frame.columns), frame.to_numpy(), len(frame)
        )
        return _html.block("GroupStatsResult", _html.sizes(facts), table)


def group_stats(g1: ArrayLike, g2: ArrayLike) -> GroupStatsResult:
    """Per-dimension two-group statistics: Welch's t-test, Cohen's d and the
    Wilcoxon rank-sum test.

    Entries that need two units per group (sds, t, df, pvalue_t, cohens_d)
    are NaN when a group has fewer; every statistic is NaN when a group is
    empty. t, df and pvalue_t are NaN when both groups are constant, and
    cohens_d is then 0. An infinity makes the parametric entries of its
    dimension NaN. Rank-sum p-values match R's ``wilcox.test(exact=FALSE,
    correct=TRUE)``.

    Parameters
    ----------
    g1 : array-like, shape (n1, d)
        Unit points of group 1, without NaN.
    g2 : array-like, shape (n2, d)
        Unit points of group 2, without NaN, with the same d.

    Returns
    -------
    GroupStatsResult
        Vectors of shape (d,), means/sds/medians of shape (2, d).

    Raises
    ------
    TypeError
        If a group does not hold real numbers.
    ValueError
        If a group is not 2-D, the column counts differ, or a group holds NaN
        (its median is undefined).

    See Also
    --------
    vexa.modeling.mean_ci : One group's means with confidence intervals.
    vexa.project : The points to compare.
    vexa.plot.points : The groups drawn with their means.

    Examples
    --------
    >>> r = group_stats([[1], [2], [3]], [[4], [5], [6]])
    >>> r.means.tolist(), float(r.cohens_d[0])
    ([[2.0], [5.0]], -3.0)
    """
    a = _v.array2d(g1, "g1")
    b = _v.array2d(g2, "g2")
    if a.shape[1] != b.shape[1]:
        raise ValueError(
            f"g1 and g2 must have the same number of columns; got shapes {a.shape} and {b.shape}"
        )
    # A NaN has no median: refused here, before the core sees it.
    _v.reject_nan(a, "g1")
    _v.reject_nan(b, "g2")
    r = _core.group_stats(a, b)
    return GroupStatsResult(*_read_result_fields(r))


# The record's fields, in declaration order, read from the core's record in
# one call: the dataclass is their one declaration.
_read_result_fields = attrgetter(*(f.name for f in fields(GroupStatsResult)))


# Tidy forms. The functions above keep returning plain arrays (as they always
# have); each result type has one ``<function>_frame`` that turns the result
# into a DataFrame, one row per dimension.


def mean_ci_frame(ci: ArrayLike, names: Sequence[Hashable] | None = None) -> pd.DataFrame:
    """The result of :func:`mean_ci` as a DataFrame, one row per dimension.

    Parameters
    ----------
    ci : array-like, shape (d, 3)
        What :func:`mean_ci` returns: mean, lower bound, upper bound.
    names : sequence of hashable, optional
        One name per dimension, for the index. Default "axis 1", "axis 2", ...,
        as in :meth:`GroupStatsResult.to_frame`.

    Returns
    -------
    pandas.DataFrame, shape (d, 3)
        Columns "mean", "lower", "upper".

    Raises
    ------
    ValueError
        `ci` is not (d, 3), or `names` does not have one name per dimension.

    See Also
    --------
    vexa.modeling.mean_ci : Computes the intervals.
    vexa.modeling.outlier_ci_frame : The same for :func:`outlier_ci`.

    Examples
    --------
    >>> mean_ci_frame(mean_ci([[1, 10], [2, 20], [3, 30]])).round(3)
            mean  lower   upper
    axis 1   2.0 -0.484   4.484
    axis 2  20.0 -4.841  44.841
    """
    return _frame(ci, "ci", ["mean", "lower", "upper"], names)


def outlier_ci_frame(ci: ArrayLike, names: Sequence[Hashable] | None = None) -> pd.DataFrame:
    """The result of :func:`outlier_ci` as a DataFrame, one row per dimension.

    Parameters
    ----------
    ci : array-like, shape (d, 2)
        What :func:`outlier_ci` returns: lower bound, upper bound.
    names : sequence of hashable, optional
        One name per dimension, for the index. Default "axis 1", "axis 2", ...

    Returns
    -------
    pandas.DataFrame, shape (d, 2)
        Columns "lower", "upper".

    Raises
    ------
    ValueError
        `ci` is not (d, 2), or `names` does not have one name per dimension.

    See Also
    --------
    vexa.modeling.outlier_ci : Computes the intervals.
    vexa.modeling.mean_ci_frame : The same for :func:`mean_ci`.

    Examples
    --------
    >>> outlier_ci_frame(outlier_ci([[1], [2], [3], [4]]), names=["x"])
       lower  upper
    x  -2.25   2.25
    """
    return _frame(ci, "ci", ["lower", "upper"], names)


def _frame(
    values: ArrayLike, name: str, columns: list[str], names: Sequence[Hashable] | None
) -> pd.DataFrame:
    arr = _v.array2d(values, name)
    if arr.shape[1] != len(columns):
        raise ValueError(
            f"{name} must have {len(columns)} columns ({', '.join(columns)}); got shape {arr.shape}"
        )
    return pd.DataFrame(arr, index=_dimension_index(arr.shape[0], names), columns=columns)


def _dimension_index(d: int, names: Sequence[Hashable] | None) -> pd.Index:
    """The index of d dimensions: `names`, or "axis 1", "axis 2", ..."""
    if names is None:
        index: list[Hashable] = [f"axis {j + 1}" for j in range(d)]
    elif not isinstance(names, Iterable) or getattr(names, "ndim", 1) == 0:
        _v.fail_type("names", f"a sequence of {d} names, one per dimension", names)
    else:
        index = list(names)
    if len(index) != d:
        raise ValueError(f"names must have one name per dimension ({d}); got {len(index)}")
    return pd.Index(index, tupleize_cols=False)
