"""modeling against SciPy/NumPy formulations of the same statistics."""

import numpy as np
from _vexa import modeling as mdl
from compare import Case
from scipy import stats

# (n1, n2, d) of the two groups compared by group_stats.
GROUP_SIZES = {"small": (30, 40, 10), "large": (5000, 5000, 50)}
# (n, d) of the single group given to center_points, mean_ci and outlier_ci.
POINT_SIZES = {"small": (30, 10), "large": (4000, 2500)}


def scipy_group_stats(g1, g2):
    """The SciPy route to every field of group_stats, in its order."""
    n1, n2 = len(g1), len(g2)
    welch = stats.ttest_ind(g1, g2, equal_var=False, axis=0)
    mw = stats.mannwhitneyu(
        g1, g2, use_continuity=True, alternative="two-sided", method="asymptotic", axis=0
    )
    means = np.vstack([g1.mean(axis=0), g2.mean(axis=0)])
    sds = np.vstack([g1.std(axis=0, ddof=1), g2.std(axis=0, ddof=1)])
    pooled = np.sqrt(((n2 - 1) * sds[1] ** 2 + (n1 - 1) * sds[0] ** 2) / (n1 + n2 - 2))
    cohens_d = (means[0] - means[1]) / pooled
    medians = np.vstack([np.median(g1, axis=0), np.median(g2, axis=0)])
    return (
        welch.statistic,
        welch.df,
        welch.pvalue,
        cohens_d,
        means,
        sds,
        mw.statistic,
        mw.pvalue,
        1 - 2 * mw.statistic / (n1 * n2),
        medians,
    )


def group_check(r, peer):
    ours = (
        r.t,
        r.df,
        r.pvalue_t,
        r.cohens_d,
        r.means,
        r.sds,
        r.U,
        r.pvalue_u,
        r.effect_r,
        r.medians,
    )
    for a, b in zip(ours, peer):
        # Different summation orders and p-value algorithms agree to ~1e-12.
        np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-13)


def np_mean_ci(x, conf=0.95):
    n = len(x)
    m = x.mean(axis=0)
    h = stats.t.ppf(1 - (1 - conf) / 2, n - 1) * x.std(axis=0, ddof=1) / np.sqrt(n)
    return np.column_stack([m, m - h, m + h])


def np_outlier_ci(x, factor=1.5):
    q25, q75 = np.percentile(x, [25, 75], axis=0, method="linear")
    b = factor * (q75 - q25)
    return np.column_stack([-b, b])


def cases(quick):
    rng = np.random.default_rng(0)
    group_sizes = dict(GROUP_SIZES, large=(1000, 1000, 20)) if quick else GROUP_SIZES
    point_sizes = dict(POINT_SIZES, large=(2000, 20)) if quick else POINT_SIZES
    for size, (n1, n2, d) in group_sizes.items():
        g1 = rng.standard_normal((n1, d))
        # Rounded values: ties in the rank-sum test, as coded data has.
        g2 = np.round(rng.normal(0.3, 1.5, (n2, d)), 1)
        yield Case(
            "group_stats",
            size,
            lambda g1=g1, g2=g2: mdl.group_stats(g1, g2),
            lambda g1=g1, g2=g2: scipy_group_stats(g1, g2),
            "scipy.stats",
            check=group_check,
        )
    for size, (n, d) in point_sizes.items():
        x = rng.normal(2.0, 3.0, (n, d))
        yield Case(
            "center_points",
            size,
            lambda x=x: mdl.center_points(x),
            lambda x=x: x - x.mean(axis=0),
            "numpy",
            rtol=1e-12,
            atol=1e-12,
        )
        # t.ppf and the stopping rule of the quantile iteration agree to ~1e-10.
        yield Case(
            "mean_ci",
            size,
            lambda x=x: mdl.mean_ci(x),
            lambda x=x: np_mean_ci(x),
            "t.ppf + numpy",
            rtol=1e-9,
        )
        yield Case(
            "outlier_ci",
            size,
            lambda x=x: mdl.outlier_ci(x),
            lambda x=x: np_outlier_ci(x),
            "np.percentile",
            rtol=1e-10,
            atol=1e-12,
        )
