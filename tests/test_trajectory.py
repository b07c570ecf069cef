"""Trajectory curves: polynomial bases, fit_poly, evaluation, derivatives and
distances between curves."""

import math

import numpy as np
import numpy.polynomial.polynomial as npoly
import pytest
from _vexa.trajectory import (
    eval_curve,
    eval_derivatives,
    fit_poly,
    integrated_distance,
    lagged_distance,
)
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp
from numpy.polynomial import legendre
from scipy import integrate

NAN, INF = np.nan, np.inf
EPS = np.finfo(float).eps
E = np.array([])  # the zero polynomial

DEGREE_MSG = "orthogonal polynomial degree must be less than number of unique time points."
BASIS_MSG = "basis must be 'orthogonal' or 'raw'."
SIZE_MSG = "fit_poly_loocv2d requires at least 2 points and 2 columns."

FIT_KEYS = [
    "degree",
    "coeffs_x",
    "coeffs_y",
    "basis",
    "basis_alpha",
    "basis_norm2",
    "cv_error",
    "aic",
    "t",
    "fitted_points",
]
DERIV_KEYS = ["t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature"]


def arr(*v):
    return np.array(v, dtype=float)


def assert_initial_record(r):
    """The record fit_poly returns when no degree is fitted."""
    assert list(r) == FIT_KEYS
    assert r["degree"] == 1 and r["basis"] == "orthogonal"
    assert r["cv_error"] == 0.0 and r["aic"] == 0.0
    for k in ("coeffs_x", "coeffs_y", "basis_alpha", "basis_norm2", "t"):
        assert r[k].shape == (0,) and r[k].dtype == np.float64
    assert r["fitted_points"].shape == (0, 0)


@pytest.fixture
def noisy_curve():
    """12 points near a parabola in t in [0, 1]: well conditioned for degrees 1 to 4."""
    rng = np.random.default_rng(7)
    t = np.linspace(0, 1, 12)
    pts = np.c_[
        1 + 2 * t + 0.05 * rng.normal(size=12), 3 * t - 2 * t**2 + 0.05 * rng.normal(size=12)
    ]
    return pts, t


# ---------------------------------------------------------------------------
# Orthogonal basis


def stieltjes(t, d):
    """alpha and norm2 of the monic orthogonal polynomials over t, by the
    Stieltjes procedure (the recurrence itself, no QR)."""
    pis, alpha, norm2 = [np.ones_like(t)], [], [1.0, float(len(t))]
    for k in range(d):
        p = pis[-1]
        a = np.sum(t * p * p) / np.sum(p * p)
        alpha.append(a)
        nxt = (t - a) * p - ((norm2[-1] / norm2[-2]) * pis[-2] if k > 0 else 0.0)
        pis.append(nxt)
        norm2.append(np.sum(nxt * nxt))
    return np.array(alpha), np.array(norm2)


def test_worked_orthogonal_basis():
    # t = 0..3, d = 2: alpha (1.5, 1.5), norm2 (1, 4, 5, 4), P_1 = (t - 1.5)/sqrt(5),
    # P_2 = ((t - 1.5)^2 - 1.25)/2. Fitting y = P_k exactly returns column k of
    # the conversion matrix as power-series coefficients.
    t = arr(0, 1, 2, 3)
    p1 = (t - 1.5) / math.sqrt(5)
    p2 = ((t - 1.5) ** 2 - 1.25) / 2
    r = fit_poly(np.c_[p1, p2], t, fixed_degree=2)
    np.testing.assert_allclose(r["basis_alpha"], [1.5, 1.5], rtol=1e-15)
    np.testing.assert_allclose(r["basis_norm2"], [1, 4, 5, 4], rtol=1e-15)
    np.testing.assert_allclose(r["coeffs_x"], arr(-1.5, 1, 0) / math.sqrt(5), atol=1e-15)
    np.testing.assert_allclose(r["coeffs_y"], [0.5, -1.5, 0.5], atol=1e-15)
    np.testing.assert_allclose(p2, [0.5, -0.5, -0.5, 0.5])  # the worked basis column


@pytest.mark.parametrize(
    "t",
    [
        np.linspace(0, 1, 9),
        arr(3, -1, 2, 2, 0.5, 7, -4, 1),  # unsorted, with a repeat
        np.linspace(1000, 1001, 10) ** 1.5,  # far from 0
    ],
)
@pytest.mark.parametrize("d", [1, 2, 4])
def test_basis_description_matches_recurrence(t, d):
    # Gram-Schmidt on centred powers and the Stieltjes recurrence describe the
    # same polynomials; rounding differs, so compare to 1e-9 relative.
    r = fit_poly(np.c_[t, t], t, fixed_degree=d)
    alpha, norm2 = stieltjes(t, d)
    np.testing.assert_allclose(r["basis_alpha"], alpha, rtol=1e-9)
    np.testing.assert_allclose(r["basis_norm2"], norm2, rtol=1e-9)


@pytest.mark.parametrize(
    "t,degree,ok",
    [
        (arr(0, 0, 1, 1), 1, True),  # two distinct values
        (arr(0, 0, 1, 1), 2, False),
        (arr(-0.0, 0.0, 1, 2), 3, False),  # -0.0 == 0.0: three distinct values
        (arr(5, 5, 5, 5), 1, False),  # constant t
        (arr(0, 1e-13, 2e-13), 1, False),  # residual norm below 1e-12
    ],
)
def test_orthogonal_degree_limit(t, degree, ok):
    pts = np.c_[np.arange(len(t)), np.arange(len(t)) ** 2].astype(float)
    if ok:
        assert fit_poly(pts, t, fixed_degree=degree)["degree"] == degree
    else:
        with pytest.raises(ValueError, match=f"^{DEGREE_MSG}$"):
            fit_poly(pts, t, fixed_degree=degree)
    # the raw basis makes no such check
    assert fit_poly(pts, t, fixed_degree=degree, basis="raw")["degree"] == degree


def test_nan_parameter():
    pts = np.arange(12.0).reshape(6, 2)
    t = arr(0, 1, NAN, 3, 4, 5)
    with pytest.raises(RuntimeError, match=r"^unique\(\): detected NaN$"):
        fit_poly(pts, t)
    r = fit_poly(pts, t, basis="raw")  # propagates instead
    assert np.isnan(r["coeffs_x"]).all() and np.isnan(r["fitted_points"]).all()


# ---------------------------------------------------------------------------
# fit_poly: fixed degree against NumPy


@pytest.mark.parametrize("basis", ["orthogonal", "raw"])
@pytest.mark.parametrize("degree", [1, 2, 3, 4])
@pytest.mark.parametrize("given_t", [False, True])
def test_fixed_degree_matches_polyfit(noisy_curve, basis, degree, given_t):
    pts, t = noisy_curve
    if given_t:
        t = t * 3 - 1  # another parameter range, used as given
    r = fit_poly(pts, t if given_t else None, fixed_degree=degree, basis=basis)
    # Both bases solve the same well-conditioned least-squares problem:
    # coefficients agree with polyfit to 1e-9 (relative to the largest).
    for k, col in (("coeffs_x", 0), ("coeffs_y", 1)):
        ref = npoly.polyfit(t, pts[:, col], degree)
        np.testing.assert_allclose(r[k], ref, rtol=0, atol=1e-9 * np.abs(ref).max())
    np.testing.assert_array_equal(r["t"], t)
    assert r["degree"] == degree and r["basis"] == basis
    assert r["basis_alpha"].shape == ((degree,) if basis == "orthogonal" else (0,))
    assert r["basis_norm2"].shape == ((degree + 2,) if basis == "orthogonal" else (0,))
    # the coefficient vectors evaluated at t give the fitted points
    np.testing.assert_allclose(
        eval_curve(r["coeffs_x"], r["coeffs_y"], r["t"]), r["fitted_points"], rtol=0, atol=1e-12
    )


def press_and_aic(pts, t, degree):
    """Leave-one-out by refitting without each point, and the information
    criterion from the full fit's residuals."""
    n = len(t)
    press = 0.0
    for i in range(n):
        keep = np.arange(n) != i
        c = npoly.polyfit(t[keep], pts[keep], degree)  # both columns at once
        press += np.sum((pts[i] - npoly.polyval(t[i], c)) ** 2)
    resid = pts - npoly.polyval(t, npoly.polyfit(t, pts, degree)).T
    v = np.sum(resid**2) / (2 * n)
    return press, n * math.log(max(v, 1e-12)) + 4 * (degree + 1)


@pytest.mark.parametrize("basis", ["orthogonal", "raw"])
@pytest.mark.parametrize("criterion", ["loocv", "aic"])
def test_selection_against_brute_force(noisy_curve, basis, criterion):
    pts, t = noisy_curve
    scores = {d: press_and_aic(pts, t, d) for d in (1, 2, 3, 4)}
    r = fit_poly(pts, max_degree=4, criterion=criterion, basis=basis)
    pick = 0 if criterion == "loocv" else 1
    best = min(scores, key=lambda d: scores[d][pick])
    assert r["degree"] == best
    # Refit and hat-matrix leave-one-out agree to rounding: 1e-9 relative.
    np.testing.assert_allclose([r["cv_error"], r["aic"]], scores[best], rtol=1e-9)
    for d in (1, 3):
        f = fit_poly(pts, fixed_degree=d, basis=basis)
        np.testing.assert_allclose([f["cv_error"], f["aic"]], scores[d], rtol=1e-9)


def test_criterion_other_than_aic_selects_by_loocv():
    rng = np.random.default_rng(0)
    t = np.linspace(0, 1, 8)
    pts = np.c_[t + 0.3 * rng.normal(size=8), t**2 + 0.3 * rng.normal(size=8)]
    by_cv, by_aic = fit_poly(pts), fit_poly(pts, criterion="aic")
    assert by_cv["degree"] != by_aic["degree"]  # this data tells them apart
    for crit in ("AIC", "aic ", "", "bic"):
        assert fit_poly(pts, criterion=crit)["degree"] == by_cv["degree"]


def test_two_points():
    pts = arr(1, 2, 4, -1).reshape(2, 2)
    r = fit_poly(pts)
    assert list(r) == FIT_KEYS
    assert r["degree"] == 1
    np.testing.assert_array_equal(r["t"], [0, 1])
    np.testing.assert_allclose(r["fitted_points"], pts, atol=1e-14)
    np.testing.assert_allclose(r["coeffs_x"], [1, 3], atol=1e-14)
    np.testing.assert_allclose(r["coeffs_y"], [2, -3], atol=1e-14)
    # leverages 1, clamped to 0.9999: zero residuals stay (nearly) zero
    assert abs(r["cv_error"]) < 1e-20
    assert r["aic"] == pytest.approx(2 * math.log(1e-12) + 8, rel=1e-15)


@pytest.mark.parametrize(
    "n,kwargs,degree",
    [
        (3, {}, 1),  # D = max(3 - 2, 1) = 1
        (3, {"fixed_degree": 2}, 2),  # interpolating parabola
        (6, {"max_degree": 9}, 4),  # selection stops at n - 2
        (6, {"max_degree": 2}, 2),
        (6, {"fixed_degree": 5}, 5),  # fixed goes up to n - 1
    ],
)
def test_candidate_degrees(n, kwargs, degree):
    # Points on a curve of degree n - 1 with large high-order terms: the
    # highest candidate always fits best, so the chosen degree is the largest tried.
    t = np.linspace(0, 1, n)
    pts = np.c_[npoly.polyval(t, 10.0 ** np.arange(n)), np.sin(7 * t)]
    r = fit_poly(pts, **kwargs)
    assert r["degree"] == degree
    if kwargs.get("fixed_degree") == n - 1:
        np.testing.assert_allclose(r["fitted_points"], pts, atol=1e-8)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"fixed_degree": 3},  # above n - 1
        {"fixed_degree": 2**31 - 1},
        {"max_degree": 0},
        {"max_degree": -5},
        {"fixed_degree": 3, "basis": "unknown"},  # no candidate: basis not checked
    ],
)
def test_no_candidate_gives_initial_record(kwargs):
    assert_initial_record(fit_poly(arr(0, 1, 1, 3, 2, 2).reshape(3, 2), **kwargs))


@pytest.mark.parametrize("t", [None, E, arr(0.5, 0.2), arr(1, 2, 3, 4, 5, 6)])
def test_t_of_other_length_is_replaced(t):
    pts = np.arange(10.0).reshape(5, 2)
    r = fit_poly(pts, t)
    np.testing.assert_array_equal(r["t"], [0, 0.25, 0.5, 0.75, 1.0])


def test_optional_t_converts_like_any_array():
    pts = np.arange(10.0).reshape(5, 2)
    for t in (np.arange(5), np.arange(10.0)[::2], np.arange(5, dtype=np.float32)):
        np.testing.assert_array_equal(fit_poly(pts, t)["t"], t)
    with pytest.raises(TypeError):
        fit_poly(pts, [0.0, 1, 2, 3, 4])
    with pytest.raises(TypeError):
        fit_poly(pts, np.zeros((5, 1)))


def test_evenly_spaced_t_ends_at_one_exactly():
    r = fit_poly(np.zeros((49, 2)), fixed_degree=1)
    assert r["t"][-1] == 1.0 and r["t"][0] == 0.0
    np.testing.assert_array_equal(r["t"][:-1], np.arange(48) * (1.0 / 48))


@pytest.mark.parametrize("basis", ["Orthogonal", "raw ", "", "poly"])
def test_unknown_basis(basis):
    with pytest.raises(ValueError, match=f"^{BASIS_MSG}$"):
        fit_poly(np.arange(10.0).reshape(5, 2), basis=basis)


@pytest.mark.parametrize("shape", [(1, 2), (0, 2), (5, 1), (5, 0), (0, 0), (1, 5)])
def test_size_error(shape):
    with pytest.raises(ValueError, match=f"^{SIZE_MSG}$"):
        fit_poly(np.zeros(shape))


def test_selection_fails_when_a_later_degree_fails():
    # Degrees 1 and 2 fit, degree 3 is not below the 3 distinct values: the call raises.
    t = arr(0, 0, 1, 1, 2, 2)
    pts = np.c_[t, t**2] + np.arange(6)[:, None] * 0.01
    assert fit_poly(pts, t, max_degree=2)["degree"] in (1, 2)
    with pytest.raises(ValueError, match=f"^{DEGREE_MSG}$"):
        fit_poly(pts, t)


def test_singular_raw_design_gives_minimum_norm_solution():
    # t in {0, 1} makes t^2 == t: the Gram matrix is singular and the
    # pseudo-inverse gives the minimum-norm least-squares coefficients.
    t = arr(0, 0, 0, 1, 1, 1)
    pts = np.c_[arr(1, 2, 3, 5, 6, 7), arr(0, 0, 1, 1, 1, 2)]
    r = fit_poly(pts, t, fixed_degree=2, basis="raw")
    V = npoly.polyvander(t, 2)
    for k, col in (("coeffs_x", 0), ("coeffs_y", 1)):
        ref = np.linalg.lstsq(V, pts[:, col], rcond=None)[0]
        np.testing.assert_allclose(r[k], ref, atol=1e-12)


def test_extra_columns_ignored_and_inputs_unchanged(noisy_curve):
    pts, t = noisy_curve
    wide = np.c_[pts, np.full(len(t), NAN), np.arange(len(t))]
    before, t_before = wide.copy(), t.copy()
    a, b = fit_poly(pts, t), fit_poly(wide, t)
    np.testing.assert_array_equal(wide, before)
    np.testing.assert_array_equal(t, t_before)
    for k in FIT_KEYS:
        np.testing.assert_array_equal(a[k], b[k])


def test_nonfinite_coordinates_propagate():
    pts = np.c_[arr(0, 1, NAN, 3, 4), arr(0, 1, 2, INF, 4)]
    r = fit_poly(pts)
    assert r["degree"] == 1  # NaN scores never replace the first candidate
    assert np.isnan(r["coeffs_x"]).all() and not np.isfinite(r["coeffs_y"]).all()


def test_docstring():
    assert fit_poly.__doc__.endswith(
        "\n\nFit 2D parametric polynomial curve with R-compatible orthogonal or raw basis."
    )


small_ints = st.integers(-2, 7)
coords = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True, width=64),
    st.sampled_from([0.0, 1.0, -1e300, 1e-300]),
)


def test_fit_poly_any_input_returns_or_raises_cleanly(capfd):
    @settings(max_examples=300)
    @given(
        pts=hnp.arrays(
            np.float64,
            hnp.array_shapes(min_dims=2, max_dims=2, min_side=0, max_side=9),
            elements=coords,
        ),
        t=st.one_of(st.none(), hnp.arrays(np.float64, st.integers(0, 9), elements=coords)),
        max_degree=small_ints,
        fixed_degree=small_ints,
        criterion=st.sampled_from(["loocv", "aic", "x"]),
        basis=st.sampled_from(["orthogonal", "raw", "Raw"]),
    )
    def check(pts, t, max_degree, fixed_degree, criterion, basis):
        try:
            r = fit_poly(pts, t, max_degree, fixed_degree, criterion, basis)
        except (ValueError, RuntimeError):
            return
        assert list(r) == FIT_KEYS
        n = pts.shape[0]
        if r["t"].size:
            d = r["degree"]
            assert r["coeffs_x"].shape == r["coeffs_y"].shape == (d + 1,)
            assert r["t"].shape == (n,) and r["fitted_points"].shape == (n, 2)
            assert 1 <= d <= n - 1

    check()
    assert capfd.readouterr() == ("", "")


# ---------------------------------------------------------------------------
# Evaluation and derivatives


def test_worked_curve_x_t_y_t2():
    cx, cy, t = arr(0, 1), arr(0, 0, 1), arr(0, 1)
    np.testing.assert_array_equal(eval_curve(cx, cy, t), [[0, 0], [1, 1]])
    r = eval_derivatives(cx, cy, t)
    assert list(r) == DERIV_KEYS
    expect = {
        "t": [0, 1],
        "vx": [1, 1],
        "vy": [0, 2],
        "speed": [1, math.sqrt(5)],
        "ax": [0, 0],
        "ay": [2, 2],
        "heading_rate": [2, 2],
        "curvature": [2, 2 / 5**1.5],
    }
    for k, v in expect.items():
        np.testing.assert_allclose(r[k], v, rtol=1e-15, err_msg=k)


def poly_bound(c, t):
    """Rounding bound of the term-by-term sum: a few ulp per term of sum |c_j t^j|."""
    return 4 * (len(c) + 1) * EPS * npoly.polyval(np.abs(t), np.abs(c)) + 1e-300


coeff_arrays = hnp.arrays(np.float64, st.integers(0, 8), elements=st.floats(-100, 100))
t_arrays = hnp.arrays(np.float64, st.integers(0, 20), elements=st.floats(-3, 3))


@given(cx=coeff_arrays, cy=coeff_arrays, t=t_arrays)
def test_eval_against_numpy(cx, cy, t):
    out = eval_curve(cx, cy, t)
    assert out.shape == (len(t), 2)
    r = eval_derivatives(cx, cy, t)
    for name, col, c in (("x", 0, cx), ("y", 1, cy)):
        c = c if len(c) else np.zeros(1)  # NumPy's form of the zero polynomial
        for got, p in (
            (out[:, col], c),
            (r["v" + name], npoly.polyder(c, 1)),
            (r["a" + name], npoly.polyder(c, 2)),
        ):
            assert np.all(np.abs(got - npoly.polyval(t, p)) <= poly_bound(p, t)), name
    np.testing.assert_array_equal(r["t"], t)
    np.testing.assert_array_equal(r["speed"], np.sqrt(r["vx"] ** 2 + r["vy"] ** 2))
    np.testing.assert_array_equal(r["heading_rate"], r["ay"] * r["vx"] - r["ax"] * r["vy"])
    s3 = r["speed"] ** 3
    with np.errstate(all="ignore"):
        np.testing.assert_allclose(
            r["curvature"], np.where(s3 > 1e-12, r["heading_rate"] / s3, 0.0), rtol=1e-15
        )


@pytest.mark.parametrize(
    "cx,cy,t,point,d",
    [
        # constants are exact everywhere, also at NaN and infinite t
        (arr(3), arr(-2), arr(NAN, INF, -INF, 0), [3, -2], dict(vx=0, vy=0, speed=0, curvature=0)),
        # empty coefficients: the zero polynomial
        (E, E, arr(0, 1, NAN), [0, 0], dict(vx=0, ax=0, speed=0, heading_rate=0, curvature=0)),
        # a straight line: no second derivative, heading rate and curvature 0
        (arr(1, 2), arr(0, -1), arr(-5, 7), None, dict(ax=0, ay=0, heading_rate=0, curvature=0)),
        # velocity vanishes at t = 0 for x = t^2, y = t^3
        (arr(0, 0, 1), arr(0, 0, 0, 1), arr(0), [0, 0], dict(speed=0, heading_rate=0, curvature=0)),
        # speed 1e-5: s^3 = 1e-15 <= 1e-12, so curvature is 0 although h = 2e-5
        (arr(0, 1e-5), arr(0, 0, 1), arr(0), [0, 0], dict(heading_rate=2e-5, curvature=0)),
        # different lengths are fine
        (arr(1, 1, 1, 1, 1), arr(2), arr(2), [31, 2], dict(vx=49, ax=62, vy=0)),
    ],
)
def test_special_values(cx, cy, t, point, d):
    out = eval_curve(cx, cy, t)
    if point is not None:
        np.testing.assert_array_equal(out, np.tile(point, (len(t), 1)))
    r = eval_derivatives(cx, cy, t)
    for k, v in d.items():
        np.testing.assert_allclose(r[k], np.full(len(t), float(v)), rtol=1e-15, err_msg=k)


def test_empty_t_eval():
    assert eval_curve(arr(1, 2), arr(3), E).shape == (0, 2)
    r = eval_derivatives(arr(1, 2), arr(3), E)
    assert list(r) == DERIV_KEYS and all(
        v.shape == (0,) and v.dtype == np.float64 for v in r.values()
    )


def rule(c, t):
    """The evaluation rule, literally: terms lowest first, power by multiplication."""
    total, power = 0.0, 1.0
    for cj in c:
        total = total + power * cj
        power = power * t
    return total


def test_evaluation_rule_is_bit_exact():
    # Not Horner and not pow(): the defined order of operations gives these
    # exact bits (Horner differs in the last bit for many of these values).
    rng = np.random.default_rng(3)
    cx, cy, t = rng.normal(size=7), rng.normal(size=4), rng.uniform(-2, 2, size=50)
    out = eval_curve(cx, cy, t)
    r = eval_derivatives(cx, cy, t)
    dx = [j * cx[j] for j in range(1, 7)]
    ddy = [j * (j - 1) * cy[j] for j in range(2, 4)]
    for i, ti in enumerate(t):
        assert out[i, 0] == rule(cx, ti) and out[i, 1] == rule(cy, ti)
        assert r["vx"][i] == rule(dx, ti) and r["ay"][i] == rule(ddy, ti)
    horner = npoly.polyval(t, cx)
    assert (horner != out[:, 0]).any()  # the data can tell the two apart


# ---------------------------------------------------------------------------
# Distances between curves


def pv(t, c):
    """polyval with an empty vector as the zero polynomial."""
    return npoly.polyval(t, c) if len(c) else 0.0 * np.asarray(t)


def leggauss_distance(a, b, lo, hi):
    """The same 32-point rule with NumPy's nodes and weights."""
    x, w = legendre.leggauss(32)
    t = 0.5 * (hi - lo) * x + 0.5 * (hi + lo)
    d = np.hypot(pv(t, a[0]) - pv(t, b[0]), pv(t, a[1]) - pv(t, b[1]))
    return 0.5 * (hi - lo) * np.sum(w * d)


def quad_distance(a, b, lo, hi, lag=0.0):
    def f(t):
        u = t - lag
        return math.hypot(pv(t, a[0]) - pv(u, b[0]), pv(t, a[1]) - pv(u, b[1]))

    return integrate.quad(f, lo, hi, epsabs=1e-14, epsrel=1e-13)[0]


@pytest.mark.parametrize("degree", [0, 1, 10, 31, 62, 63])
def test_rule_integrates_polynomials_exactly(degree):
    # distance of (t^k, 0) from the origin over [0, 1] is t^k: integral 1/(k+1).
    # Exact for degree <= 63 up to rounding (the nodes from an eigen-solver
    # carry a few ulp).
    c = np.zeros(degree + 1)
    c[-1] = 1.0
    assert integrated_distance(c, E, E, E) == pytest.approx(1 / (degree + 1), rel=1e-13)
    # |t^k| over [-1, 1] for even k, the interval mapped as given
    if degree % 2 == 0:
        assert integrated_distance(c, E, E, E, -1.0, 1.0) == pytest.approx(
            2 / (degree + 1), rel=1e-13
        )


curve = st.tuples(coeff_arrays, coeff_arrays)
bounds = st.floats(-3, 3)


@given(a=curve, b=curve, lo=bounds, hi=bounds)
def test_integrated_distance_against_leggauss(a, b, lo, hi):
    got = integrated_distance(a[0], a[1], b[0], b[1], lo, hi)
    if lo >= hi:
        assert got == 0.0
        return
    # Same nodes up to a few ulp; the sum of positive terms is well conditioned,
    # but the polynomials themselves may cancel: scale by their magnitude.
    scale = (hi - lo) * max(1.0, *(np.abs(c).sum() * 3.0 ** len(c) for c in (*a, *b)))
    assert got == pytest.approx(leggauss_distance(a, b, lo, hi), rel=1e-12, abs=1e-13 * scale)
    assert got >= 0.0


@given(c=curve, lo=bounds, hi=bounds)
def test_distance_to_itself_is_zero(c, lo, hi):
    assert integrated_distance(c[0], c[1], c[0], c[1], lo, hi) == 0.0
    assert lagged_distance(c[0], c[1], c[0], c[1], 0.0) == 0.0


@pytest.mark.parametrize(
    "a,b,lo,hi",
    [
        ((arr(0, 1), arr(0, 0, 1)), (arr(5, -1), arr(3)), 0.0, 1.0),
        ((arr(1, 2, -3, 0.5), arr(-1, 0.3)), (arr(8), arr(8, 1, 1)), -2.0, 0.5),
        ((arr(0, 1), E), (arr(0, -1), E), 2.0, 5.0),  # outside [0, 1], distance 2t
    ],
)
def test_integrated_distance_against_quad(a, b, lo, hi):
    # Curves that do not meet on the interval: the distance is smooth and the
    # rule converges to rounding; quad is asked for 1e-13 relative.
    got = integrated_distance(a[0], a[1], b[0], b[1], lo, hi)
    assert got == pytest.approx(quad_distance(a, b, lo, hi), rel=1e-11)


@pytest.mark.parametrize("lag", [0.0, 0.25, 0.6, 0.998])
def test_lagged_distance_against_quad(lag):
    fol = (arr(1, 2, -1), arr(0.5, 0, 1))
    ldr = (arr(-3, 0.5), arr(4, 1, 0, -0.2))
    got = lagged_distance(fol[0], fol[1], ldr[0], ldr[1], lag)
    want = quad_distance(fol, ldr, lag, 1.0, lag) / (1 - lag)
    assert got == pytest.approx(want, rel=1e-11)


@pytest.mark.parametrize("lo,hi", [(0.0, 1.0), (-2.0, 3.0), (4.0, 4.5)])
def test_constant_curves_at_distance_five(lo, hi):
    a, b = (arr(1), arr(2)), (arr(4), arr(6))
    assert integrated_distance(*a, *b, lo, hi) == pytest.approx(5 * (hi - lo), rel=1e-14)
    for lag in (0.0, 0.5, 0.99, 0.998):
        assert lagged_distance(*a, *b, lag) == pytest.approx(5, rel=1e-14)


@pytest.mark.parametrize("lo,hi", [(0.0, 0.0), (1.0, 0.0), (3.0, -3.0), (INF, INF)])
def test_empty_or_reversed_interval_is_zero(lo, hi):
    assert integrated_distance(arr(1), arr(2), arr(4), arr(6), lo, hi) == 0.0


@pytest.mark.parametrize("lag", [-0.1, -1e-300, 0.999, 1.0, 2.0, NAN, INF, -INF])
def test_lag_outside_range_is_zero(lag):
    assert lagged_distance(arr(1), arr(2), arr(4), arr(6), lag) == 0.0


def test_lag_zero_is_integrated_distance_with_follower_as_a():
    fol, ldr = (arr(1, 2, -1), arr(0.5, 0, 1)), (arr(-3, 0.5), arr(4, 1, 0, -0.2))
    assert lagged_distance(*fol, *ldr) == integrated_distance(*fol, *ldr)
    assert lagged_distance(*fol, *ldr, lag=0.0) == lagged_distance(*fol, *ldr, -0.0)


@given(c=curve, lag=st.floats(0, 0.99))
def test_follower_equal_to_delayed_leader(c, lag):
    # fol(t) = ldr(t - lag): compose each leader polynomial with t - lag.
    shift = npoly.Polynomial([-lag, 1.0])
    fol = [npoly.Polynomial(p)(shift).coef if len(p) else p for p in c]
    got = lagged_distance(fol[0], fol[1], c[0], c[1], lag)
    # Only rounding of the composed coefficients remains: bounded by the
    # coefficient magnitudes (|t| <= 1).
    assert got <= 1e-12 * max(1.0, *(np.abs(p).sum() * 2.0 ** len(p) for p in c))


@pytest.mark.parametrize(
    "args",
    [
        (arr(NAN), E, E, E, 0.0, 1.0),
        (arr(1), E, arr(0, INF), E, 0.0, 1.0),
        (arr(1), E, E, E, NAN, 1.0),
        (arr(1), E, E, E, 0.0, NAN),
    ],
)
def test_nonfinite_propagates(args):
    got = integrated_distance(*args)
    assert not np.isfinite(got)


any_floats = st.floats(allow_nan=True, allow_infinity=True, width=64)
any_coeffs = hnp.arrays(np.float64, st.integers(0, 6), elements=any_floats)


def test_any_values_evaluate_without_error(capfd):
    # Evaluation and distances raise nothing for any values: NaN and infinities
    # flow through the arithmetic, and shapes follow t_eval alone.
    @given(
        cx=any_coeffs,
        cy=any_coeffs,
        t=hnp.arrays(np.float64, st.integers(0, 6), elements=any_floats),
        lo=any_floats,
        hi=any_floats,
        lag=any_floats,
    )
    def check(cx, cy, t, lo, hi, lag):
        with np.errstate(all="ignore"):
            assert eval_curve(cx, cy, t).shape == (len(t), 2)
            r = eval_derivatives(cx, cy, t)
            assert [v.shape for v in r.values()] == [(len(t),)] * 8
            s3 = r["speed"] ** 3
            assert (r["curvature"][~(s3 > 1e-12)] == 0).all()
        assert isinstance(integrated_distance(cx, cy, cy, cx, lo, hi), float)
        d = lagged_distance(cx, cy, cy, cx, lag)
        assert isinstance(d, float) and (d == 0.0 or 0 <= lag < 0.999)

    check()
    assert capfd.readouterr() == ("", "")


def test_wrong_types_are_rejected():
    with pytest.raises(TypeError):
        integrated_distance(arr(1), arr(1), arr(1), arr(1).reshape(1, 1))
    with pytest.raises(TypeError):
        lagged_distance(arr(1), arr(1), arr(1), arr(1), None)
    with pytest.raises(TypeError):
        eval_curve([1.0], arr(1), arr(1))
