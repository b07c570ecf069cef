"""Accuracy against referees nobody on this project wrote: NIST's Statistical
Reference Datasets (certified values) and mpmath at 50 digits.

Accuracy is the log relative error, LRE = -log10(|estimate - certified| /
|certified|), capped at 15 as NIST does.
"""

import math
import re
from pathlib import Path

import mpmath as mp
import numpy as np
import pytest
from _vexa.modeling import group_stats, mean_ci
from _vexa.trajectory import fit_poly

NIST = Path(__file__).resolve().parents[1] / ".." / "shared" / "reference-data" / "nist"
needs_nist = pytest.mark.skipif(
    not NIST.is_dir(), reason=f"NIST StRD reference data not found at {NIST}"
)

# Relative error allowed against mpmath for the t tail probability and the
# t quantile, and the absolute error where the quantile is near 0.
T_RTOL = 2e-14
T_ATOL_NEAR_ZERO = 1e-16


def lre(estimate, certified):
    estimate, certified = float(estimate), float(certified)
    if estimate == certified:
        return 15.0
    return min(15.0, -math.log10(abs(estimate - certified) / abs(certified)))


def read_nist(name):
    """(certified values, data rows) of a StRD file: the certified values by
    name ("mean", "sd", or the coefficient index k of "B<k>"), the data as an
    array of the numeric rows after the last "Data:" line."""
    lines = (NIST / f"{name}.dat").read_text().splitlines()
    start = max(i for i, line in enumerate(lines) if line.lstrip().startswith("Data:")) + 1
    number = re.compile(r"^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$")
    data = np.array(
        [
            [float(v) for v in line.split()]
            for line in lines[start:]
            if line.split() and all(number.match(v) for v in line.split())
        ]
    )
    cert = {}
    for line in lines[:start]:
        if m := re.match(r"\s*Sample Mean\s.*:\s*(\S+)", line):
            cert["mean"] = float(m[1])
        elif m := re.match(r"\s*Sample Standard Deviation\s.*:\s*(\S+)", line):
            cert["sd"] = float(m[1])
        elif m := re.match(r"\s*B(\d+)\s+(\S+)\s+\S+", line):
            cert[int(m[1])] = float(m[2])
    return cert, data


# ----------------------------------------------------------------- NIST StRD

UNIVARIATE = [
    "PiDigits",
    "Lottery",
    "Lew",
    "Mavro",
    "Michelso",
    "NumAcc1",
    "NumAcc2",
    "NumAcc3",
    "NumAcc4",
]


@needs_nist
@pytest.mark.parametrize("name", UNIVARIATE)
def test_nist_mean_and_sd(name):
    # As many digits as NumPy keeps on the same data (to 0.05 digit; beyond
    # 13 digits both are at the limit of the data). NumAcc3's SD is below 10
    # digits for any double computation; NumAcc4's values are 1e7 plus small
    # digits, where a one-pass variance keeps nothing.
    cert, data = read_nist(name)
    x = data[:, :1]
    r = group_stats(x, x)
    ours = lre(r.means[0, 0], cert["mean"]), lre(r.sds[0, 0], cert["sd"])
    numpy = lre(x.mean(), cert["mean"]), lre(x.std(ddof=1), cert["sd"])
    for o, n in zip(ours, numpy):
        assert o >= min(13.0, n) - 0.05, (ours, numpy)
    np.testing.assert_allclose(mean_ci(x)[0, 0], r.means[0, 0], rtol=0)


def fit_lre(name, basis):
    """Worst LRE over the certified coefficients of a StRD polynomial fit,
    for fit_poly (on the given basis) and for numpy.polyfit."""
    cert, data = read_nist(name)
    y, x = data[:, 0], data[:, 1]
    degree = max(k for k in cert if isinstance(k, int))
    b = np.array([cert[k] for k in range(degree + 1)])
    r = fit_poly(np.c_[y, y], x, fixed_degree=degree, basis=basis)
    np.testing.assert_array_equal(r["coeffs_x"], r["coeffs_y"])
    ours = min(lre(e, c) for e, c in zip(r["coeffs_x"], b))
    numpy = min(lre(e, c) for e, c in zip(np.polyfit(x, y, degree)[::-1], b))
    return ours, numpy


@needs_nist
@pytest.mark.parametrize(
    "name,raw_floor",
    [
        # Filip's raw degree-10 design squares to a Gram matrix beyond double
        # precision; a factored solve keeps about 7 digits.
        ("Filip", 7.0),
        ("Wampler1", None),
        ("Wampler2", None),
        ("Wampler3", None),
        ("Wampler4", None),
        ("Wampler5", None),
        ("Norris", None),
        ("Pontius", None),
    ],
)
def test_nist_polynomial_fits(name, raw_floor):
    raw, numpy = fit_lre(name, "raw")
    orthogonal, _ = fit_lre(name, "orthogonal")
    # At least NumPy's digits on the same data (to within rounding of the
    # LRE itself), and the floor where one is stated. Past 13 digits both are
    # at the limit of double precision for these data, and the last digits
    # follow the BLAS kernels the CPU selects: 13 is then the bar.
    bar = min(numpy, 13.0) - 0.3
    assert raw >= bar, (raw, numpy)
    assert orthogonal >= bar, (orthogonal, numpy)
    if raw_floor is not None:
        assert raw >= raw_floor


@needs_nist
def test_filip_raw_fit_is_the_least_squares_fit():
    # The residual norm of the certified coefficients is the least-squares
    # minimum; a raw fit that misses it by more than rounding is not a fit.
    cert, data = read_nist("Filip")
    y, x = data[:, 0], data[:, 1]
    b = np.array([cert[k] for k in range(11)])
    best = np.linalg.norm(y - np.polynomial.polynomial.polyval(x, b))
    r = fit_poly(np.c_[y, y], x, fixed_degree=10, basis="raw")
    res = np.linalg.norm(y - r["fitted_points"][:, 0])
    assert res <= best * (1 + 1e-6)


# -------------------------------------------------------------- well conditioned


@pytest.mark.parametrize(
    "n,degree,t_range",
    [
        (12, 1, (0.0, 1.0)),
        (30, 3, (0.0, 1.0)),
        (50, 5, (-1.0, 1.0)),
        (9, 2, (2.0, 5.0)),
    ],
)
def test_raw_fit_matches_orthogonal_when_well_conditioned(n, degree, t_range):
    rng = np.random.default_rng(n + degree)
    t = np.linspace(*t_range, n)
    pts = rng.standard_normal((n, 2))
    raw = fit_poly(pts, t, fixed_degree=degree, basis="raw")
    orth = fit_poly(pts, t, fixed_degree=degree, basis="orthogonal")
    for key in ("coeffs_x", "coeffs_y", "fitted_points"):
        np.testing.assert_allclose(
            raw[key], orth[key], rtol=1e-12, atol=1e-12 * np.abs(orth[key]).max()
        )
    for key in ("cv_error", "aic"):
        np.testing.assert_allclose(raw[key], orth[key], rtol=1e-12)


# --------------------------------------------------- t distribution vs mpmath

mp.mp.dps = 50
HALF = mp.mpf(1) / 2


def mp_two_sided_tail(t, df):
    """P(|T| >= |t|) at the exact binary values of t and df."""
    t, df = mp.mpf(abs(t)), mp.mpf(df)
    return mp.betainc(df / 2, HALF, 0, df / (df + t * t), regularized=True)


def mp_log_density(t, df):
    t, df = mp.mpf(t), mp.mpf(df)
    return (
        mp.loggamma((df + 1) / 2)
        - mp.loggamma(df / 2)
        - mp.log(df * mp.pi) / 2
        - (df + 1) / 2 * mp.log1p(t * t / df)
    )


def mp_quantile(p, df, start):
    """The t quantile at the exact binary p, by Newton's method in mpmath from
    a start near the root (quadratic convergence: a few steps give 35+
    digits). The residual is taken on the smaller of the two-sided tail and
    its complement, so that it keeps its digits at both ends."""
    p = mp.mpf(p)
    target = 2 * min(p, 1 - p)
    use_tail = target < HALF
    q = mp.mpf(abs(start))
    for _ in range(10):
        tail = mp_two_sided_tail(q, df)
        f = 2 * mp.exp(mp_log_density(q, df))
        if use_tail:
            step = (mp.log(tail) - mp.log(target)) * tail / f
        else:
            step = -(mp.log(1 - tail) - mp.log(1 - target)) * (1 - tail) / f
        q += step
        if abs(step) <= abs(q) * mp.mpf(10) ** -35:
            break
    return q if p > HALF else -q


def quantile_via_mean_ci(p, df):
    """t_quantile(p', df) read back from mean_ci, and the p' it was asked for.

    A column of alternating -1, +1 (a final 0 for odd length) has mean
    exactly 0, so the upper bound is sd/sqrt(n) * q; conf = 2p - 1 reaches
    p' = 1 - (1 - conf)/2, which equals p wherever conf is exact."""
    n = df + 1
    x = np.tile([-1.0, 1.0], n // 2 + 1)[:n].copy()
    if n % 2:
        x[-1] = 0.0
    conf = 2 * p - 1
    ci = mean_ci(x[:, None], conf)
    assert ci[0, 0] == 0.0
    return ci[0, 2] / (np.std(x, ddof=1) / np.sqrt(n)), 1 - (1 - conf) * 0.5


QUANTILE_DFS = [1, 2, 3, 5, 10, 15, 30, 100, 200, 1000, 10**4, 10**5, 10**6, 10**7]
QUANTILE_PS = [
    1e-16,
    1e-12,
    1e-6,
    0.001,
    0.025,
    0.04,
    0.2,
    0.45,
    0.499,
    0.4999999,
    0.500000001,
    0.505,
    0.7,
    0.96,
    0.975,
    0.999999,
    1 - 1e-12,
    1 - 1e-16,
]


@pytest.mark.parametrize("df", QUANTILE_DFS)
def test_t_quantile_against_mpmath(df):
    for p in QUANTILE_PS:
        q, p_used = quantile_via_mean_ci(p, df)
        ref = mp_quantile(p_used, df, q)
        err = abs(mp.mpf(q) - ref)
        # The reading back through sd/sqrt(n) adds a few roundings (< 1e-15).
        assert err <= T_RTOL * abs(ref) or err <= T_ATOL_NEAR_ZERO, (p, float(ref), q)


def welch_groups(n, shifts):
    """Two groups of n rows whose column j differs in mean by shifts[j]
    standard errors: Welch t = shifts[j], df = 2n - 2 (equal SDs)."""
    x = np.tile([-1.0, 1.0], n // 2 + 1)[:n].copy()
    se = np.sqrt(2 * np.var(x, ddof=1) / n)
    g1 = np.repeat(x[:, None], len(shifts), axis=1)
    return g1, g1 + np.asarray(shifts) * se


# Welch statistics chosen to reach two-sided tails from about 1e-300 to 1.
PVALUE_CASES = [
    # (rows per group, t values)
    (2, [0.0, 0.01, 0.7, 3.0, 40.0, 1e5, 1e150]),  # df = 2
    (3, [0.3, 2.0, 12.0, 1e3, 1e75]),  # df = 4
    (6, [0.05, 1.5, 4.0, 30.0, 1e20]),  # df = 10
    (51, [1e-6, 0.5, 2.0, 8.0, 60.0, 1e3]),  # df = 100
    (501, [0.2, 1.96, 5.0, 20.0, 40.0]),  # df = 1000
    (50_001, [1e-4, 1.0, 1.96, 3.0, 10.0, 37.0]),  # df = 1e5
    (500_001, [0.5, 1.74, 1.96, 2.05, 2.6, 10.0, 37.0]),  # df = 1e6
]


@pytest.mark.parametrize("n,shifts", PVALUE_CASES)
def test_t_tail_probability_against_mpmath(n, shifts):
    g1, g2 = welch_groups(n, shifts)
    r = group_stats(g1, g2)
    for t, df, p in zip(r.t, r.df, r.pvalue_t):
        ref = mp_two_sided_tail(t, df)
        assert abs(mp.mpf(p) - ref) <= T_RTOL * ref, (t, df, p, float(ref))


def test_t_quantile_near_half_keeps_relative_accuracy():
    # p = 0.505 at a million degrees of freedom: the quantile is ~0.0125, small
    # beside 1, and must keep its relative accuracy there, not only its
    # absolute one (an error of 1e-6 would still be small beside 1).
    q, p_used = quantile_via_mean_ci(0.505, 10**6)
    ref = mp_quantile(p_used, 10**6, q)
    assert abs(mp.mpf(q) - ref) <= T_RTOL * ref
