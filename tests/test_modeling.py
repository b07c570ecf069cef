"""Centering, mean confidence intervals, outlier intervals and two-group
statistics, checked against SciPy and NumPy."""

import math

import _vexa
import numpy as np
import pytest
from _vexa.modeling import GroupStatsResult, center_points, group_stats, mean_ci, outlier_ci
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from scipy import stats

NAN, INF = np.nan, np.inf
ARR2 = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']"
RES2 = "numpy.ndarray[dtype=float64, shape=(*, *)]"


def col(*values):
    return np.array(values, dtype=float)[:, None]


def symmetric_column(n):
    """n values with mean exactly 0 and a sample SD NumPy computes exactly
    enough: alternating -1, +1 (and a final 0 for odd n)."""
    v = np.tile([-1.0, 1.0], n // 2 + 1)[:n].copy()
    if n % 2:
        v[-1] = 0.0
    return v[:, None]


# ---------------------------------------------------------------- registry


@pytest.mark.parametrize(
    "func,sig,doc_start",
    [
        (
            center_points,
            f"center_points(values: {ARR2}) -> {RES2}",
            "Subtract column means (center each column to zero).",
        ),
        (
            mean_ci,
            f"mean_ci(points: {ARR2}, conf_level: float = 0.95) -> {RES2}",
            "t-based confidence interval for the mean of a group of OTV unit points.\n\n"
            "For each dimension computes: mean ± t(α/2, n-1) × (SD / sqrt(n))\n",
        ),
        (
            outlier_ci,
            f"outlier_ci(points: {ARR2}, iqr_factor: float = 1.5) -> {RES2}",
            "Outlier interval based on IQR (Tukey fence) for a group of OTV unit points.\n",
        ),
        (
            group_stats,
            f"group_stats(g1: {ARR2}, g2: {ARR2}) -> _vexa.modeling.GroupStatsResult",
            "Per-dimension two-group comparison statistics.\n",
        ),
    ],
)
def test_signature_and_docstring(func, sig, doc_start):
    first, _, rest = func.__doc__.partition("\n\n")
    assert first == sig
    assert rest.startswith(doc_start)


def test_docstring_endings():
    assert mean_ci.__doc__.endswith(
        "Returns (n_dims × 3) array: columns are [mean, ci_lower, ci_upper].\n"
        "When n_units == 1 the CI bounds are ±inf."
    )
    assert outlier_ci.__doc__.endswith(
        "Returns (n_dims × 2) array: columns are [lower, upper].\n"
        "All entries are NaN when n_units == 0."
    )
    assert group_stats.__doc__.endswith(
        "matching R's wilcox.test(..., exact=FALSE, correct=TRUE).\n"
        "Equivalent to Varnel-api's group.stats()."
    )


def test_module_holds_only_the_registered_names():
    public = {n for n in dir(_vexa.modeling) if not n.startswith("__")}
    assert public == {"center_points", "mean_ci", "outlier_ci", "GroupStatsResult", "group_stats"}


# ------------------------------------------------- t quantile (via mean_ci)
#
# For a column with mean 0 and n rows, the upper bound of mean_ci is
# q * s / sqrt(n) with q = t.ppf(1 - (1 - conf)/2, n - 1), so q is read back
# with an independently computed s. Conf levels below 0 reach the lower tail
# (p < 0.5, negative q).
#
# Tolerance: the quantile is found as x = df/(df + q^2) and stops once a step
# is below 1e-13 x, so q carries a relative error of about
# 0.5e-13 / (1 - x) = 0.5e-13 (df + q^2)/q^2: ~1e-12 for the usual levels and
# small df, up to ~1e-4 for p near 0.5 at df = 1e6, where 1 - x is ~1e-10.


def quantile_rtol(q, df):
    return 2e-12 + 1e-13 * (df + q * q) / (q * q)


@pytest.mark.parametrize("df", [1, 2, 3, 4, 7, 10, 29, 100, 1000, 10**4, 10**5, 10**6])
@pytest.mark.parametrize("conf", [-0.999, -0.5, 0.01, 0.5, 0.9, 0.95, 0.99, 0.999999, 1 - 1e-10])
def test_t_quantile_matches_scipy(df, conf):
    x = symmetric_column(df + 1)
    scale = np.std(x, ddof=1) / np.sqrt(len(x))
    ci = mean_ci(x, conf)
    assert ci[0, 0] == 0.0
    q = ci[0, 2] / scale
    ref = stats.t.ppf(1 - (1 - conf) / 2, df)
    np.testing.assert_allclose(q, ref, rtol=quantile_rtol(ref, df))
    assert ci[0, 1] == -ci[0, 2]


@pytest.mark.parametrize(
    "df,closed_form",
    [
        # Closed forms of the 0.975 quantile for 1 and 2 degrees of freedom.
        (1, math.tan(0.475 * math.pi)),
        (2, (2 * 0.975 - 1) / math.sqrt(2 * 0.975 * 0.025)),
    ],
)
def test_t_quantile_closed_forms(df, closed_form):
    q = mean_ci(symmetric_column(df + 1))[0, 2] / (
        np.std(symmetric_column(df + 1), ddof=1) / np.sqrt(df + 1)
    )
    np.testing.assert_allclose(q, closed_form, rtol=1e-12)


# -------------------------------------------- t tail probability (via t-test)
#
# Two-sided p of the Welch statistic, compared with 2 t.sf(|t|, df) at the t
# and (fractional) df group_stats reports. Tolerance: 1e-12 relative, looser
# for large df where lgamma(df/2) ~ df ln(df)/2 cancels in the beta prefactor
# and each ulp of it is a relative error of the result.


def pvalue_rtol(df):
    return 1e-12 + 2e-15 * df * math.log(df + 1)


@pytest.mark.parametrize(
    "n1,n2,sd1,sd2",
    [
        (2, 40, 10.0, 1.0),  # df just above 1
        (3, 3, 1.0, 1.0),
        (4, 9, 1.0, 3.0),  # fractional df around 10
        (30, 20, 1.0, 2.0),
        (300, 200, 1.0, 5.0),
        (5000, 8000, 1.0, 1.0),
        (500_000, 500_001, 1.0, 1.0),  # df ~ 1e6
    ],
)
def test_t_tail_probability_matches_scipy(n1, n2, sd1, sd2):
    rng = np.random.default_rng(n1 + n2)
    shifts = np.array([0.0, 0.05, 0.3, 1.0, 4.0]) * max(sd1, sd2)
    g1 = rng.normal(0.0, sd1, (n1, len(shifts)))
    g2 = rng.normal(shifts, sd2, (n2, len(shifts)))
    r = group_stats(g1, g2)
    assert np.all(r.df >= 1) and np.any(r.df != np.round(r.df))
    ref = 2 * stats.t.sf(np.abs(r.t), r.df)
    np.testing.assert_allclose(r.pvalue_t, ref, rtol=pvalue_rtol(r.df.max()), atol=1e-300)


# ---------------------------------------------------------- center_points


def test_center_points_matches_numpy():
    x = np.random.default_rng(0).normal([1e3, -2.0, 0.0], [1.0, 1e-3, 1e6], (37, 3))
    out = center_points(x)
    # Column means agree to rounding of the two summation orders.
    np.testing.assert_allclose(out, x - x.mean(axis=0), rtol=0, atol=1e-12 * np.abs(x).max())
    np.testing.assert_allclose(out.sum(axis=0), 0.0, atol=1e-12 * np.abs(x).max() * 37)


@pytest.mark.parametrize(
    "x,expected",
    [
        ([[1.0, 2.0, 3.0]], [[0.0, 0.0, 0.0]]),
        ([[1.0], [INF]], [[-INF], [NAN]]),
        ([[INF], [1.0]], [[NAN], [-INF]]),
        ([[1.0, 1.0], [NAN, 2.0]], [[NAN, -0.5], [NAN, 0.5]]),
        # The sum overflows; the running mean of finite values does not.
        ([[1.5e308], [1.5e308]], [[0.0], [0.0]]),
        ([[-1e308], [-1e308], [-1e308]], [[0.0], [0.0], [0.0]]),
    ],
)
def test_center_points_special_values(x, expected):
    np.testing.assert_array_equal(center_points(np.array(x)), expected)


def test_center_points_shapes():
    assert center_points(np.zeros((4, 0))).shape == (4, 0)
    with pytest.raises(RuntimeError) as e:
        center_points(np.zeros((0, 3)))
    assert str(e.value) == "each_row(): incompatible size; expected 1x3, got 0x3"


# ---------------------------------------------------------------- mean_ci


def test_mean_ci_matches_scipy():
    x = np.random.default_rng(1).normal([0.0, 5.0, -3e4], [1.0, 0.1, 50.0], (23, 3))
    n = len(x)
    m, s = x.mean(axis=0), x.std(axis=0, ddof=1)
    for conf in (0.8, 0.95, 0.99):
        h = stats.t.ppf(1 - (1 - conf) / 2, n - 1) * s / np.sqrt(n)
        # Quantile to ~1e-12 (see above), means and SDs to rounding.
        np.testing.assert_allclose(mean_ci(x, conf), np.column_stack([m, m - h, m + h]), rtol=1e-11)


@pytest.mark.parametrize(
    "x,expected",
    [
        (col(1, 2, 3, 4, 5), [[3.0, 1.0367568385224, 4.9632431614776]]),
        (col(2, 4), [[3.0, -9.7062047361747, 15.7062047361747]]),
        (col(7, 7, 7), [[7.0, 7.0, 7.0]]),
    ],
)
def test_mean_ci_worked_values(x, expected):
    np.testing.assert_allclose(mean_ci(x), expected, rtol=1e-12)


@pytest.mark.parametrize("conf", [0.95, 0.0, 1.0, -2.0, NAN])
def test_mean_ci_single_unit(conf):
    np.testing.assert_array_equal(
        mean_ci(np.array([[4.5, -1.0]]), conf), [[4.5, -INF, INF], [-1.0, -INF, INF]]
    )


@pytest.mark.parametrize("d", [0, 3])
def test_mean_ci_without_units(d):
    out = mean_ci(np.zeros((0, d)))
    assert out.shape == (d, 3) and np.isnan(out).all()


# Edge values of conf_level, for the column [1, 2, 3] (m = 2) and a constant
# column (s = 0).
@pytest.mark.parametrize(
    "conf,row,constant_row",
    [
        (0.0, [2.0, 2.0, 2.0], [5.0, 5.0, 5.0]),
        (1.0, [2.0, -INF, INF], [5.0, NAN, NAN]),  # 0 * inf
        (1.5, [2.0, -INF, INF], [5.0, NAN, NAN]),
        (-1.0, [2.0, INF, -INF], [5.0, NAN, NAN]),
        (NAN, [2.0, NAN, NAN], [5.0, NAN, NAN]),
    ],
)
def test_mean_ci_conf_level_edges(conf, row, constant_row):
    out = mean_ci(np.array([[1.0, 5.0], [2.0, 5.0], [3.0, 5.0]]), conf)
    np.testing.assert_array_equal(out, [row, constant_row])


def test_mean_ci_negative_conf_reverses_bounds():
    lo, hi = mean_ci(col(1, 2, 3), -0.5)[0, 1:]
    q = stats.t.ppf(0.25, 2)  # negative
    np.testing.assert_allclose([lo, hi], [2 - q / math.sqrt(3), 2 + q / math.sqrt(3)], rtol=1e-12)
    assert lo > hi


@pytest.mark.parametrize(
    "x,row",
    [
        (col(1, NAN, 3), [NAN, NAN, NAN]),
        (col(1, INF, 3), [INF, NAN, NAN]),
        (col(-INF, INF), [NAN, NAN, NAN]),
        (col(NAN), [NAN, -INF, INF]),
    ],
)
def test_mean_ci_non_finite_values(x, row):
    np.testing.assert_array_equal(mean_ci(x)[0], row)


# ------------------------------------------------------------- outlier_ci


def test_outlier_ci_matches_numpy_percentile():
    rng = np.random.default_rng(2)
    x = np.column_stack([rng.normal(size=41), rng.integers(0, 4, 41), rng.exponential(size=41)])
    for n in (2, 3, 4, 5, 10, 41):
        for factor in (1.5, 3.0):
            q25, q75 = np.percentile(x[:n], [25, 75], axis=0, method="linear")
            b = factor * (q75 - q25)
            # Same order statistics; NumPy's interpolation rounds differently.
            np.testing.assert_allclose(
                outlier_ci(x[:n], factor), np.column_stack([-b, b]), rtol=1e-13, atol=1e-15
            )


@pytest.mark.parametrize(
    "values,bound",
    [
        ([1, 2, 3, 4], 2.25),
        ([4, 1, 3, 2], 2.25),
        ([1, 2, 3, 4, 5], 3.0),
        ([1, 2, 3, 4, INF], NAN),  # 0 * inf at the upper quartile
        ([3, NAN, 1, 2], NAN),  # NaN is never sorted
        ([NAN], NAN),
        ([-INF, 1, 2, 3, 4], 3.0),  # the infinity is no neighbour of a quartile
        ([-INF, -INF, -INF, 1, 2], NAN),  # 1 * -inf + 0 * -inf
        ([-INF, -INF, 1, 2, 3, INF, INF], INF),
    ],
)
def test_outlier_ci_worked_values(values, bound):
    out = outlier_ci(col(*values))
    np.testing.assert_array_equal(np.abs(out), [[bound, bound]])
    if not np.isnan(bound):
        assert out[0, 0] == -bound


@pytest.mark.parametrize("x", [col(3.0), col(2, 2, 2, 2), np.array([[1.0, -7.0]])])
def test_outlier_ci_zero_spread_is_signed_zero(x):
    out = outlier_ci(x)
    assert (out == 0).all()
    assert np.signbit(out[:, 0]).all() and not np.signbit(out[:, 1]).any()


@pytest.mark.parametrize(
    "factor,expected",
    [(0.0, [-0.0, 0.0]), (-2.0, [4.0, -4.0]), (NAN, [NAN, NAN]), (INF, [-INF, INF])],
)
def test_outlier_ci_factor_not_validated(factor, expected):
    np.testing.assert_array_equal(outlier_ci(col(1, 2, 3, 4, 5), factor)[0], expected)


@pytest.mark.parametrize("d", [0, 3])
def test_outlier_ci_without_units(d):
    out = outlier_ci(np.zeros((0, d)))
    assert out.shape == (d, 2) and np.isnan(out).all()


# ------------------------------------------------------------ group_stats


def check_against_scipy(g1, g2, r):
    """Every field against SciPy and NumPy. Means, SDs and medians agree to
    rounding (1e-12 relative); t and df too; the p-values to 1e-10 (ours
    come from a continued fraction, SciPy's from its own special functions);
    U exactly, being a sum of half-integers."""
    n1, n2 = len(g1), len(g2)
    welch = stats.ttest_ind(g1, g2, equal_var=False, axis=0)
    mw = stats.mannwhitneyu(
        g1, g2, use_continuity=True, alternative="two-sided", method="asymptotic", axis=0
    )
    s1, s2 = g1.std(axis=0, ddof=1), g2.std(axis=0, ddof=1)
    pooled = np.sqrt(((n1 - 1) * s1**2 + (n2 - 1) * s2**2) / (n1 + n2 - 2))
    close = dict(rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(r.means, [g1.mean(axis=0), g2.mean(axis=0)], **close)
    np.testing.assert_allclose(r.sds, [s1, s2], **close)
    np.testing.assert_allclose(r.medians, [np.median(g1, axis=0), np.median(g2, axis=0)], **close)
    np.testing.assert_allclose(r.t, welch.statistic, **close)
    np.testing.assert_allclose(r.df, welch.df, **close)
    np.testing.assert_allclose(r.pvalue_t, welch.pvalue, rtol=1e-10)
    np.testing.assert_allclose(r.cohens_d, (r.means[0] - r.means[1]) / pooled, **close)
    np.testing.assert_array_equal(r.U, mw.statistic)
    np.testing.assert_allclose(r.pvalue_u, mw.pvalue, rtol=1e-10)
    np.testing.assert_allclose(r.effect_r, 1 - 2 * mw.statistic / (n1 * n2), **close)


@pytest.mark.parametrize(
    "n1,n2,ties",
    [
        (5, 7, False),
        (30, 40, False),
        (30, 40, True),
        (200, 3, True),
        (2, 2, False),
        (1000, 1500, True),
    ],
)
def test_group_stats_matches_scipy(n1, n2, ties):
    rng = np.random.default_rng(n1 * 1000 + n2)
    g1 = rng.normal(0.0, 1.0, (n1, 6))
    g2 = rng.normal([0.0, 0.2, 0.5, 1.0, 2.0, -3.0], 1.5, (n2, 6))
    if ties:
        g1, g2 = np.round(g1), np.round(g2)
    r = group_stats(g1, g2)
    assert (r.n1, r.n2) == (n1, n2)
    check_against_scipy(g1, g2, r)


def test_group_stats_worked_example():
    r = group_stats(col(1, 2, 3), col(4, 5, 6))
    np.testing.assert_array_equal(r.means, [[2.0], [5.0]])
    np.testing.assert_array_equal(r.sds, [[1.0], [1.0]])
    np.testing.assert_allclose(r.t, [-3.674234614174767], rtol=1e-14)
    np.testing.assert_array_equal(r.df, [4.0])
    np.testing.assert_allclose(r.pvalue_t, [0.021311641128756], rtol=1e-11)
    np.testing.assert_array_equal(r.cohens_d, [-3.0])
    np.testing.assert_array_equal(r.U, [0.0])
    np.testing.assert_allclose(r.pvalue_u, [0.080855598], rtol=1e-8)
    np.testing.assert_array_equal(r.effect_r, [1.0])


def test_group_stats_equal_means_give_p_exactly_one():
    r = group_stats(col(1, 2, 3), col(0, 2, 4))
    assert r.t[0] == 0.0 and r.pvalue_t[0] == 1.0
    assert r.U[0] == 4.5 and r.pvalue_u[0] == 1.0 and r.effect_r[0] == 0.0


def test_group_stats_ties():
    # Ranks 1, 3, 3, 3, 5.5, 5.5, 7; tie total 30; sigma^2 = 7.2857142857...
    r = group_stats(col(1, 2, 2), col(2, 3, 3, 4))
    assert r.U[0] == 1.0
    z = (abs(1.0 - 6.0) - 0.5) / math.sqrt(12 / 12 * (8 - 30 / 42))
    np.testing.assert_allclose(r.pvalue_u, [math.erfc(z / math.sqrt(2))], rtol=1e-15)
    np.testing.assert_allclose(r.pvalue_u, [0.095483232], rtol=1e-8)
    np.testing.assert_allclose(r.effect_r, [1 - 2 / 12], rtol=1e-15)


@pytest.mark.parametrize(
    "shape1,shape2", [((0, 3), (5, 3)), ((4, 3), (0, 3)), ((0, 3), (0, 1)), ((4, 0), (6, 2))]
)
def test_group_stats_empty_inputs_give_nan(shape1, shape2):
    r = group_stats(np.ones(shape1), np.ones(shape2))
    d = shape1[1]
    assert (r.n1, r.n2) == (shape1[0], shape2[0])
    for name in ("t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r"):
        a = getattr(r, name)
        assert a.shape == (d,) and np.isnan(a).all(), name
    for name in ("means", "sds", "medians"):
        a = getattr(r, name)
        assert a.shape == (2, d) and np.isnan(a).all(), name


def test_group_stats_single_units():
    r = group_stats(np.array([[1.0]]), np.array([[3.0]]))
    np.testing.assert_array_equal(r.means, [[1.0], [3.0]])
    np.testing.assert_array_equal(r.medians, [[1.0], [3.0]])
    for a in (r.sds, r.t, r.df, r.pvalue_t, r.cohens_d):
        assert np.isnan(a).all()
    # sigma^2 = 0.25, |U - mu| - 0.5 = 0: p = 1.
    assert (r.U[0], r.pvalue_u[0], r.effect_r[0]) == (0.0, 1.0, 1.0)


def test_group_stats_constant_groups():
    r = group_stats(col(2, 2, 2), col(5, 5))
    assert np.isnan(r.t).all() and np.isnan(r.df).all() and np.isnan(r.pvalue_t).all()
    np.testing.assert_array_equal(r.sds, [[0.0], [0.0]])
    assert r.cohens_d[0] == 0.0  # pooled SD 0: exactly 0, not NaN
    r = group_stats(col(4, 4, 4), col(4, 4))  # every pooled value equal
    assert (r.U[0], r.pvalue_u[0], r.effect_r[0]) == (3.0, 1.0, 0.0)


def test_group_stats_infinite_values():
    g1 = np.array([[1.0, 1.0], [INF, 2.0], [3.0, 3.0], [INF, -INF]])
    g2 = np.array([[0.0, 5.0], [2.0, 6.0], [INF, 7.0]])
    r = group_stats(g1, g2)
    assert np.isnan(r.sds[0]).all() and np.isnan(r.sds[1, 0])
    assert np.isnan(r.t).all() and np.isnan(r.cohens_d).all()
    np.testing.assert_array_equal(r.means, [[INF, -INF], [INF, 6.0]])
    # The mean of two middle values {3, inf} is inf, as NumPy has it.
    np.testing.assert_array_equal(r.medians, [np.median(g1, axis=0), np.median(g2, axis=0)])
    mw = stats.mannwhitneyu(g1, g2, use_continuity=True, method="asymptotic", axis=0)
    np.testing.assert_array_equal(r.U, mw.statistic)
    np.testing.assert_allclose(r.pvalue_u, mw.pvalue, rtol=1e-12)


@pytest.mark.parametrize(
    "g1,g2",
    [
        ([-0.0, 1.0, 0.0, 0.0], [0.0, -0.0, 2.0]),  # -0.0 ties with +0.0
        ([-INF, INF, INF, 3.0], [INF, -INF, 3.0, 0.0, -INF]),  # equal infinities tie
    ],
)
def test_rank_sum_ties_signed_zeros_and_infinities(g1, g2):
    # U counts the pairs a > b, and half the pairs a == b (IEEE equality).
    u = sum((a > b) + 0.5 * (a == b) for a in g1 for b in g2)
    r = group_stats(col(*g1), col(*g2))
    assert r.U[0] == u
    assert r.effect_r[0] == 1 - 2 * u / (len(g1) * len(g2))
    mw = stats.mannwhitneyu(g1, g2, use_continuity=True, method="asymptotic")
    np.testing.assert_allclose(r.pvalue_u, [mw.pvalue], rtol=1e-12)


def test_sd_survives_overflowing_squared_deviations():
    # 20 deviations of +-2^510 from a mean of 0: their squares sum past the
    # largest double, the variance 20/19 * 2^1020 does not.
    c = 2.0**510
    x = np.tile([c, -c], 10)[:, None]
    sd = c * math.sqrt(20 / 19)
    r = group_stats(x, col(0.0, 1.0))
    np.testing.assert_allclose(r.sds[0], [sd], rtol=1e-14)
    h = sd / math.sqrt(20) * stats.t.ppf(0.975, 19)
    np.testing.assert_allclose(mean_ci(x)[0], [0.0, -h, h], rtol=1e-12)


@pytest.mark.parametrize(
    "g1,g2",
    [
        (np.array([[1.0, NAN], [2.0, 3.0]]), np.ones((3, 2))),
        (np.ones((3, 2)), np.array([[1.0, 1.0], [2.0, NAN]])),
        (col(NAN), col(1.0)),
    ],
)
def test_group_stats_nan_raises(g1, g2):
    with pytest.raises(RuntimeError, match=r"^median\(\): detected NaN$"):
        group_stats(g1, g2)


def test_group_stats_column_counts():
    with pytest.raises(IndexError, match=r"^Mat::col\(\): index out of bounds$"):
        group_stats(np.ones((3, 3)), np.ones((3, 2)))
    # A NaN in a column before the first missing one is met first.
    with pytest.raises(RuntimeError, match="median"):
        group_stats(np.array([[NAN, 1.0], [1.0, 1.0]]), np.ones((3, 1)))
    # Extra columns of g2 are ignored; an empty group takes no column.
    assert group_stats(np.ones((3, 1)), np.ones((2, 4))).t.shape == (1,)
    assert group_stats(np.ones((0, 3)), np.ones((2, 1))).U.shape == (3,)


# ------------------------------------------------------- GroupStatsResult


def test_group_stats_result_object():
    r = group_stats(np.ones((4, 2)), np.zeros((6, 2)))
    assert repr(r) == "<GroupStatsResult n1=4 n2=6>"
    assert type(r) is GroupStatsResult and type(r).__name__ == "GroupStatsResult"
    assert r.t is r.t
    r.t[0] = 42.0
    assert r.t[0] == 42.0
    for name in ("means", "sds", "medians"):
        a = getattr(r, name)
        assert a.dtype == np.float64 and a.shape == (2, 2)
    with pytest.raises(AttributeError):
        r.n1 = 3
    with pytest.raises(TypeError):
        GroupStatsResult()


# ------------------------------------------------------ properties / robustness

finite = st.floats(-1e6, 1e6, allow_nan=False, width=64)
any_float = st.floats(allow_nan=True, allow_infinity=True, width=64)


def groups(elements, min_rows=1):
    return st.integers(0, 4).flatmap(
        lambda d: st.tuples(
            hnp.arrays(
                np.float64, st.tuples(st.integers(min_rows, 12), st.just(d)), elements=elements
            ),
            hnp.arrays(
                np.float64, st.tuples(st.integers(min_rows, 12), st.just(d)), elements=elements
            ),
        )
    )


@given(groups(st.one_of(finite, st.sampled_from([0.0, 1.0, -1.0, 1e300, INF, -INF]))))
def test_swapping_groups_mirrors_the_statistics(pair):
    g1, g2 = pair
    a, b = group_stats(g1, g2), group_stats(g2, g1)
    same = dict(equal_nan=True, rtol=1e-12, atol=0)
    np.testing.assert_array_equal(a.t, -b.t)
    np.testing.assert_array_equal(a.cohens_d, -b.cohens_d)
    np.testing.assert_allclose(a.effect_r, -b.effect_r, atol=1e-12, equal_nan=True)
    np.testing.assert_allclose(a.df, b.df, **same)
    np.testing.assert_array_equal(a.pvalue_t, b.pvalue_t)
    np.testing.assert_array_equal(a.pvalue_u, b.pvalue_u)
    np.testing.assert_array_equal(a.U, len(g1) * len(g2) - b.U)
    np.testing.assert_array_equal(a.means, b.means[::-1])
    np.testing.assert_array_equal(a.medians, b.medians[::-1])


@given(
    hnp.arrays(
        np.float64,
        st.tuples(st.integers(1, 30), st.integers(0, 5)),
        elements=st.floats(-1e12, 1e12, width=64),
    )
)
def test_centering_leaves_column_sums_at_zero(x):
    out = center_points(x)
    scale = max(np.abs(x).max(initial=0.0), 1.0)
    np.testing.assert_allclose(out.sum(axis=0), 0.0, atol=1e-14 * scale * len(x) ** 2)


def arrays(elements, max_cols=4):
    return hnp.arrays(
        np.float64, st.tuples(st.integers(0, 12), st.integers(0, max_cols)), elements=elements
    )


@settings(suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(arrays(any_float), arrays(any_float), st.floats(allow_nan=True, width=64))
def test_any_input_gives_a_result_or_a_clear_error(capfd, g1, g2, factor):
    for x in (g1, g2):
        d = x.shape[1]
        assert mean_ci(x, factor).shape == (d, 3)
        assert outlier_ci(x, factor).shape == (d, 2)
        if len(x):
            assert center_points(x).shape == x.shape
    d = g1.shape[1]
    compared = len(g1) > 0 and len(g2) > 0
    try:
        r = group_stats(g1, g2)
    except RuntimeError as e:
        assert str(e) == "median(): detected NaN"
        assert compared and (np.isnan(g1).any() or np.isnan(g2[:, :d]).any())
    except IndexError as e:
        assert str(e) == "Mat::col(): index out of bounds"
        assert compared and g2.shape[1] < d
    else:
        assert not compared or g2.shape[1] >= d
        assert r.U.shape == (d,) and r.medians.shape == (2, d)
        ok = ~np.isnan(r.pvalue_u)
        assert ((r.pvalue_u[ok] >= 0) & (r.pvalue_u[ok] <= 1)).all()
    assert capfd.readouterr() == ("", "")


def test_inputs_are_not_modified():
    g1 = np.array([[3.0, 1.0], [1.0, 2.0], [2.0, 0.0]])
    g2 = g1[::-1] + 1
    before1, before2 = g1.copy(), g2.copy()
    center_points(g1), mean_ci(g1), outlier_ci(g1), group_stats(g1, g2)
    np.testing.assert_array_equal(g1, before1)
    np.testing.assert_array_equal(g2, before2)
