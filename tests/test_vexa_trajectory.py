"""vexa.trajectory beyond the core: accurate distances between curves that
meet, and the warning of fit_poly for badly scaled times."""

import warnings

import mpmath as mp
import numpy as np
import pytest

from vexa import trajectory

E = np.array([])
RTOL = 1e-12


def arr(*v):
    return np.array(v, dtype=float)


def mp_distance(a, b, lo, hi, lag=0.0, kinks=()):
    """Integral over [lo, hi] of |a(t) - b(t - lag)| at 40 digits, split at
    the given kinks, from the float coefficients as they are."""

    def pv(c, t):
        return sum((mp.mpf(float(x)) * t**k for k, x in enumerate(c)), mp.mpf(0))

    def f(t):
        u = t - mp.mpf(lag)
        return mp.sqrt((pv(a[0], t) - pv(b[0], u)) ** 2 + (pv(a[1], t) - pv(b[1], u)) ** 2)

    with mp.workdps(40):
        points = [mp.mpf(lo), *sorted(mp.mpf(k) for k in kinks), mp.mpf(hi)]
        return float(mp.quad(f, points))


# (curve A, curve B, t_start, t_end, where they meet or pass closest)
MEETING = {
    "lines crossing": ((arr(0, 1), E), (arr(1, -1), E), 0.0, 1.0, [0.5]),
    "crossing in the plane": ((arr(0, 1), arr(0, 0, 1)), (arr(1, -1), arr(0.25)), 0.0, 1.0, [0.5]),
    "touching (double root)": ((arr(0, 1), arr(0, 0, 1)), (arr(0, 1), arr(0.09)), 0.0, 1.0, [0.3]),
    "meeting twice": ((arr(0, 1), arr(0, 0, 1)), (arr(0, 1), arr(0, 0.6)), -0.5, 1.0, [0.0, 0.6]),
    "passing 1e-7 apart": ((arr(0, 1), arr(1e-7)), (arr(0.3), E), 0.0, 1.0, [0.3]),
    "crossing at the end": ((arr(0, 1), E), (arr(2, -1), E), 0.0, 1.0, []),
    "far outside [0, 1]": ((arr(0, 2), arr(1, 0, -1)), (arr(60), arr(-899)), 20.0, 40.0, [30.0]),
    "no meeting": ((arr(1, 2, -3, 0.5), arr(-1, 0.3)), (arr(8), arr(8, 1, 1)), -2.0, 0.5, []),
}


@pytest.mark.parametrize("a, b, lo, hi, kinks", MEETING.values(), ids=MEETING.keys())
def test_integrated_distance_against_mpmath(a, b, lo, hi, kinks):
    want = mp_distance(a, b, lo, hi, kinks=kinks)
    assert trajectory.integrated_distance(*a, *b, lo, hi) == pytest.approx(want, rel=RTOL)
    # The core's single 32-point sum is what this replaces.
    if kinks:
        assert trajectory.integrated_distance(*a, *b, lo, hi) != pytest.approx(
            trajectory._core.integrated_distance(*a, *b, lo, hi), rel=1e-9
        )


def test_crossing_lines_integrate_to_one_half():
    assert trajectory.integrated_distance(arr(0, 1), E, arr(1, -1), E) == pytest.approx(
        0.5, rel=1e-15
    )


def random_meeting_curves(rng, degree):
    """A random curve A and a curve B = A + (t - t1) R(t) meeting it at t1."""
    t1 = rng.uniform(0.05, 0.95)
    a = [rng.standard_normal(degree + 1) for _ in range(2)]
    b = []
    for c in a:
        r = rng.standard_normal(degree)
        b.append(c + np.polynomial.polynomial.polymul([-t1, 1.0], r))
    return a, b, t1


@pytest.mark.parametrize("seed", range(8))
def test_random_meeting_curves_against_mpmath(seed):
    rng = np.random.default_rng(seed)
    a, b, t1 = random_meeting_curves(rng, degree=int(rng.integers(1, 5)))
    lo, hi = sorted(rng.uniform(-0.5, 1.5, 2))
    lo, hi = min(lo, t1 - 0.01), max(hi, t1 + 0.01)
    want = mp_distance(a, b, lo, hi, kinks=[t1])
    assert trajectory.integrated_distance(*a, *b, lo, hi) == pytest.approx(want, rel=RTOL)


@pytest.mark.parametrize("lag", [0.0, 0.3, 0.9])
def test_lagged_distance_against_mpmath(lag):
    # The follower crosses the leader delayed by lag at t = 0.7.
    ldr = (arr(0.5, 1.0), arr(-1, 0, 2))
    u = 0.7 - lag
    at = (0.5 + u, -1 + 2 * u * u)
    fol = (arr(at[0] - 0.7 * 3, 3), arr(at[1] + 0.7 * 0.5, -0.5))
    want = mp_distance(fol, ldr, lag, 1.0, lag, kinks=[0.7]) / (1 - lag)
    assert trajectory.lagged_distance(*fol, *ldr, lag) == pytest.approx(want, rel=RTOL)


@pytest.mark.parametrize(
    "call",
    [
        lambda: trajectory.integrated_distance(arr(np.nan), E, E, E),
        lambda: trajectory.integrated_distance(arr(1), E, arr(0, np.inf), E),
        lambda: trajectory.lagged_distance(arr(np.nan), E, E, E, 0.5),
    ],
)
def test_nonfinite_coefficients_give_a_nonfinite_distance(call):
    assert not np.isfinite(call())


def test_identical_curves_and_empty_interval_give_zero():
    c = (arr(1, -2, 0.5), arr(0, 3))
    assert trajectory.integrated_distance(*c, *c, -1.0, 2.0) == 0.0
    assert trajectory.integrated_distance(arr(1), E, E, E, 0.4, 0.4) == 0.0


# ---------------------------------------------------------------------------
# fit_poly: coefficients that cannot give back the fitted points.
YEARS = np.arange(1990.0, 2021.0)
PATH = np.c_[np.sin(YEARS / 5), np.cos(YEARS / 7)] + 0.01 * np.random.default_rng(
    1
).standard_normal((len(YEARS), 2))


def test_years_as_t_warn_with_the_rescaling():
    with pytest.warns(UserWarning, match=r"Rescale.*t - 1990\.0\) / 30\.0") as record:
        fit = trajectory.fit_poly(PATH, YEARS, fixed_degree=3)
    assert len(record) == 1 and record[0].filename == __file__
    curve = trajectory.eval_curve(fit["coeffs_x"], fit["coeffs_y"], YEARS)
    scale = np.abs(fit["fitted_points"]).max()
    assert np.abs(curve - fit["fitted_points"]).max() > 1e-9 * scale


@pytest.mark.parametrize(
    "t", [None, (YEARS - 1990.0) / 30.0, YEARS - 2005.0], ids=["default", "rescaled", "centred"]
)
def test_well_scaled_t_does_not_warn(t):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        trajectory.fit_poly(PATH, t, fixed_degree=3)


def exact_gap(fit):
    """Largest gap between the fitted points and the curve of the
    coefficients, evaluated at 40 digits, relative to the points' size."""
    with mp.workdps(40):
        gap = max(
            abs(sum(mp.mpf(c) * mp.mpf(t) ** k for k, c in enumerate(coeffs)) - mp.mpf(p))
            for coeffs, column in ((fit["coeffs_x"], 0), (fit["coeffs_y"], 1))
            for t, p in zip(fit["t"].tolist(), fit["fitted_points"][:, column].tolist())
        )
    return float(gap) / np.abs(fit["fitted_points"]).max()


# t far from zero for its span: the warning is decided on the coefficients
# first, and must agree with the gap itself, on both sides of 1e-9.
@pytest.mark.parametrize(
    "start, span, degree, basis",
    [
        (1990.0, 30.0, 3, "orthogonal"),
        (1990.0, 30.0, 3, "raw"),
        (1990.0, 30.0, 2, "orthogonal"),
        (199.0, 3.0, 3, "orthogonal"),
        (50.0, 1.0, 3, "orthogonal"),
        (-1e4, 100.0, 3, "raw"),
        (1.0, 7.0, 3, "orthogonal"),
        (3.0, 1.0, 4, "orthogonal"),
    ],
)
def test_warning_agrees_with_the_gap_of_the_coefficients(start, span, degree, basis):
    t = start + span * np.linspace(0.0, 1.0, len(PATH))
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        fit = trajectory.fit_poly(PATH, t, fixed_degree=degree, basis=basis)
    assert (len(record) == 1) == (exact_gap(fit) > 1e-9)


RECORDS = [
    (trajectory.PolyFit, lambda: trajectory.fit_poly([[0, 0], [1, 2], [2, 3], [4, 4]])),
    (trajectory.CurveDerivatives, lambda: trajectory.eval_derivatives([0, 1], [1], [0.5])),
    (trajectory.TurnLag, lambda: trajectory.signed_turn_lag([[0, 0]], [[0, 0]], [0], [0], 0)),
    (
        trajectory.TurnLagSweep,
        lambda: trajectory.sweep_signed_turn_lags([[0, 0]], [[0, 0]], [0], [0], 1),
    ),
]


@pytest.mark.parametrize("record, make", RECORDS, ids=[r[0].__name__ for r in RECORDS])
def test_records_declare_the_core_keys_in_order(record, make):
    assert list(record.__annotations__) == list(make())


def test_lag_limits_are_the_cores():
    one, zero = arr(1), arr(0)
    below = np.nextafter(trajectory._MAX_LAG, 0)
    # The core gives 0.0 from its limit on, and vexa refuses from the same one.
    assert trajectory._core.lagged_distance(one, zero, zero, zero, trajectory._MAX_LAG) == 0.0
    assert trajectory.lagged_distance(one, zero, zero, zero, below) == pytest.approx(1.0)
    with pytest.raises(ValueError, match=rf"lag must be in \[0, {trajectory._MAX_LAG}\)"):
        trajectory.lagged_distance(one, zero, zero, zero, trajectory._MAX_LAG)
    assert f"[0, {trajectory._MAX_LAG})" in trajectory.lagged_distance.__doc__
    top = trajectory._MAX_SWEEP_LAG + 1
    p, t = np.zeros((1, 2)), np.zeros(1)
    with pytest.raises(OverflowError, match=f"max_lag <= {top - 1}"):
        trajectory._core.sweep_signed_turn_lags(p, p, t, t, top)
    with pytest.raises(ValueError, match="max_lag"):
        trajectory.sweep_signed_turn_lags(p, p, t, t, top)
