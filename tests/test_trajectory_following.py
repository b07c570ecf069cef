"""Turn lags between time-stamped point trajectories, and distance-distance correlation."""

import math
import os

import numpy as np
import pytest
from _vexa import trajectory as tr
from hypothesis import given
from hypothesis import strategies as st
from scipy.spatial.distance import pdist

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
NAN, INF = float("nan"), float("inf")


# ---------------------------------------------------------------------------
# Literal partner scan: for every A point, walk B's times from the start while
# the target is >= the time; the partner is the last entry that passed.


def literal_turn_lag(pa, pb, ta, tb, delta):
    pa, pb = np.asarray(pa, float).tolist(), np.asarray(pb, float).tolist()
    ta, tb = np.asarray(ta, float).tolist(), np.asarray(tb, float).tolist()
    n_a, n_b = len(pa), len(pb)
    total, count = 0.0, 0
    if n_a == 0 or n_b == 0:
        return 0.0, 0
    for j in range(n_a):
        target = ta[j] - float(delta)
        k = 0
        while k < n_b and target >= tb[k]:
            k += 1
        if k == 0:
            continue
        dx = pa[j][0] - pb[k - 1][0]
        dy = pa[j][1] - pb[k - 1][1]
        total += math.sqrt(dx * dx + dy * dy)
        count += 1
    return (total / count if count else 0.0), count


def literal_sweep(pa, pb, ta, tb, max_lag):
    L = max(max_lag, 1)
    lags = list(range(-L, L + 1))
    means, counts = [], []
    best, best_lag = INF, 0
    for lag in lags:
        mean, count = literal_turn_lag(pa, pb, ta, tb, lag)
        means.append(mean)
        counts.append(count)
        if count > 0 and best > mean:
            best, best_lag = mean, lag
    return best_lag, (0.0 if best == INF else best), lags, means, counts


def same_float(a, b):
    return a == b or (math.isnan(a) and math.isnan(b))


# Times: small integers (ties, unsorted orders), NaN, infinities, and values so
# large that subtracting a lag rounds.
time_values = st.one_of(
    st.integers(-4, 7).map(float),
    st.sampled_from([NAN, INF, -INF, 0.5, 2.0**53, 2.0**53 + 2, -(2.0**53), 1e300]),
)
coord_values = st.one_of(
    st.integers(-20, 20).map(float),
    st.floats(-1e3, 1e3, allow_nan=False),
    st.sampled_from([NAN, INF, 1e200]),
)


@st.composite
def trajectory(draw, max_rows=8):
    n = draw(st.integers(0, max_rows))
    cols = draw(st.sampled_from([2, 3]))
    pts = np.array(
        draw(st.lists(coord_values, min_size=n * cols, max_size=n * cols)), dtype=float
    ).reshape(n, cols)
    # Time vectors of every length: longer ones are read only up to the row
    # count, shorter ones are rejected.
    size = max(0, n + draw(st.sampled_from([0] * 8 + [1, 2, -1, -2])))
    times = np.array(draw(st.lists(time_values, min_size=size, max_size=size)), dtype=float)
    return pts, times


def times_too_short(*trajectories):
    return any(len(times) < len(pts) for pts, times in trajectories)


lag_values = st.one_of(st.integers(-8, 8), st.sampled_from([INT32_MIN, INT32_MAX]))


@given(trajectory(), trajectory(), lag_values)
def test_turn_lag_equals_literal_scan(a, b, delta):
    (pa, ta), (pb, tb) = a, b
    if times_too_short(a, b):
        with pytest.raises(ValueError, match="one time per point is needed"):
            tr.signed_turn_lag(pa, pb, ta, tb, delta)
        return
    got = tr.signed_turn_lag(pa, pb, ta, tb, delta)
    mean, count = literal_turn_lag(pa, pb, ta[: len(pa)], tb[: len(pb)], delta)
    assert list(got) == ["mean_distance", "valid_count"]
    assert type(got["valid_count"]) is int and got["valid_count"] == count
    assert same_float(got["mean_distance"], mean)


@given(trajectory(), trajectory(), st.integers(-3, 12))
def test_sweep_equals_literal_scan(a, b, max_lag):
    (pa, ta), (pb, tb) = a, b
    if times_too_short(a, b):
        with pytest.raises(ValueError, match="one time per point is needed"):
            tr.sweep_signed_turn_lags(pa, pb, ta, tb, max_lag)
        return
    got = tr.sweep_signed_turn_lags(pa, pb, ta, tb, max_lag)
    best_lag, best, lags, means, counts = literal_sweep(pa, pb, ta, tb, max_lag)
    assert list(got) == ["best_lag", "min_mean_distance", "lags", "mean_distances", "valid_counts"]
    assert type(got["best_lag"]) is int and got["best_lag"] == best_lag
    assert same_float(got["min_mean_distance"], best)
    for key in ("lags", "mean_distances", "valid_counts"):
        assert got[key].dtype == np.float64 and got[key].shape == (len(lags),)
    np.testing.assert_array_equal(got["lags"], lags)
    np.testing.assert_array_equal(got["valid_counts"], counts)
    np.testing.assert_array_equal(got["mean_distances"], means)  # NaN equal to NaN


def mostly_sorted_times(rng, n, nan_at=None):
    """Ascending times with ties, a few swapped neighbours and an optional NaN."""
    t = np.sort(rng.integers(0, n // 2, n)).astype(float)
    for i in rng.integers(0, n - 1, n // 50):
        t[i], t[i + 1] = t[i + 1], t[i]
    if nan_at is not None:
        t[nan_at] = NAN
    return t


@pytest.mark.parametrize("nan_at", [None, 5, 250])
def test_long_trajectories_equal_literal_scan(nan_at):
    # Long enough that the partner search gallops across many entries.
    rng = np.random.default_rng(7)
    n = 400
    pa, pb = rng.normal(size=(n, 2)), rng.normal(size=(n + 30, 2))
    ta, tb = mostly_sorted_times(rng, n), mostly_sorted_times(rng, n + 30, nan_at)
    for delta in (-50, -3, 0, 2, 40):
        got = tr.signed_turn_lag(pa, pb, ta, tb, delta)
        mean, count = literal_turn_lag(pa, pb, ta, tb, delta)
        assert (got["mean_distance"], got["valid_count"]) == (mean, count)


def test_sweep_against_searchsorted_formulation():
    # Independent vectorised formulation for ascending B times: the partner is
    # the last B time <= target, i.e. searchsorted(..., side="right") - 1.
    rng = np.random.default_rng(3)
    n = 3000
    ta = np.sort(rng.uniform(0, 300, n))
    tb = np.sort(rng.integers(0, 300, n + 17).astype(float))  # ties
    pa, pb = rng.normal(size=(n, 2)), rng.normal(size=(n + 17, 2))
    got = tr.sweep_signed_turn_lags(pa, pb, ta, tb, 400)
    lags = np.arange(-400, 401)
    for i, lag in enumerate(lags):
        k = np.searchsorted(tb, ta - lag, side="right") - 1
        ok = k >= 0
        d = np.sqrt(((pa[ok] - pb[k[ok]]) ** 2).sum(axis=1))
        assert got["valid_counts"][i] == ok.sum()
        # Summation order differs (NumPy sums pairwise): a few ulps.
        assert got["mean_distances"][i] == pytest.approx(d.mean() if ok.any() else 0.0, rel=1e-12)
    # Lags past the span of the times: everything pairs with B's last point,
    # or nothing pairs.
    assert got["valid_counts"][0] == n and got["valid_counts"][-1] == 0


def test_sweep_finds_the_delay_of_a_follower():
    # A repeats B's path three time units later: best lag 3 with distance 0.
    rng = np.random.default_rng(11)
    pb = np.cumsum(rng.normal(size=(60, 2)), axis=0)
    t = np.arange(60.0)
    pa = np.vstack([np.zeros((3, 2)), pb[:-3]])
    got = tr.sweep_signed_turn_lags(pa, pb, t, t)
    assert got["best_lag"] == 3 and got["min_mean_distance"] == 0.0
    np.testing.assert_array_equal(got["lags"], np.arange(-15.0, 16.0))


line = np.column_stack([np.arange(5.0), np.zeros(5)])
steps = np.arange(5.0)


@pytest.mark.parametrize(
    "pa,pb,ta,tb,delta,expected",
    [
        (np.empty((0, 2)), line, np.empty(0), steps, 0, (0.0, 0)),
        (line, np.empty((0, 2)), steps, np.empty(0), 0, (0.0, 0)),
        (line, line, steps, steps, 0, (0.0, 5)),  # each point pairs with itself
        (line, line, steps, steps, 1, (1.0, 4)),  # with the point before; the first has none
        (line, line, steps, steps, -1, (0.8, 5)),  # the last pairs with B's last again
        (line, line, steps, steps, 5, (0.0, 0)),  # lag past the whole span
        # B times [0, 5, 3]: target 4 stops at 5, pairing with time 0, not time 3.
        (
            np.array([[0.0, 0.0]]),
            np.array([[1.0, 0], [2, 0], [3, 0]]),
            np.array([4.0]),
            np.array([0.0, 5.0, 3.0]),
            0,
            (1.0, 1),
        ),
        # Columns past the second take no part.
        (
            np.array([[0.0, 0, 100]]),
            np.array([[3.0, 4, -100]]),
            np.zeros(1),
            np.zeros(1),
            0,
            (5.0, 1),
        ),
        # NaN in A: no partner; NaN in B: the scan ends there.
        (
            np.array([[0.0, 0], [4, 0]]),
            line,
            np.array([NAN, 4.0]),
            np.array([0.0, 1, NAN, 3, 4]),
            0,
            (3.0, 1),
        ),
    ],
    ids=[
        "empty-a",
        "empty-b",
        "self",
        "lag+1",
        "lag-1",
        "past-span",
        "unsorted-b",
        "extra-columns",
        "nan-times",
    ],
)
def test_turn_lag_cases(pa, pb, ta, tb, delta, expected):
    got = tr.signed_turn_lag(pa, pb, ta, tb, delta)
    assert (got["mean_distance"], got["valid_count"]) == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize("max_lag,n_lags", [(0, 3), (-5, 3), (INT32_MIN, 3), (1, 3), (15, 31)])
def test_sweep_lag_range(max_lag, n_lags):
    got = tr.sweep_signed_turn_lags(line, line, steps, steps, max_lag)
    L = n_lags // 2
    np.testing.assert_array_equal(got["lags"], np.arange(-L, L + 1, dtype=float))


def test_sweep_tie_goes_to_the_most_negative_lag():
    # One point each, B stamped 0: every lag <= 0 pairs at distance 1, lags > 0 find nothing.
    got = tr.sweep_signed_turn_lags(
        np.array([[0.0, 0]]), np.array([[1.0, 0]]), np.zeros(1), np.zeros(1), 2
    )
    assert got["best_lag"] == -2 and got["min_mean_distance"] == 1.0
    np.testing.assert_array_equal(got["valid_counts"], [1, 1, 1, 0, 0])


def test_sweep_without_pairs():
    # A stamped 0..4, B from 100 on: no target reaches B's first time.
    got = tr.sweep_signed_turn_lags(line, line, steps, steps + 100, 3)
    assert got["best_lag"] == 0 and got["min_mean_distance"] == 0.0
    np.testing.assert_array_equal(got["mean_distances"], np.zeros(7))
    np.testing.assert_array_equal(got["valid_counts"], np.zeros(7))


def test_short_time_vectors_are_rejected():
    for fn, last in ((tr.signed_turn_lag, 0), (tr.sweep_signed_turn_lags, 2)):
        name = fn.__name__
        with pytest.raises(
            ValueError,
            match=rf"^{name}: times_a has 4 entries but pts_a has 5 "
            r"rows; one time per point is needed$",
        ):
            fn(line, line, steps[:4], steps, last)
        with pytest.raises(ValueError, match=rf"^{name}: times_b has 0 entries but pts_b has 5"):
            fn(line, line, steps, np.empty(0), last)


@pytest.mark.parametrize("fn,last", [(tr.signed_turn_lag, 0), (tr.sweep_signed_turn_lags, 2)])
@pytest.mark.parametrize("cols_a,cols_b", [(1, 2), (2, 1), (0, 2)])
def test_fewer_than_two_columns_fail_only_when_a_pair_is_found(fn, last, cols_a, cols_b):
    pa, pb = np.zeros((3, cols_a)), np.zeros((3, cols_b))
    with pytest.raises(IndexError, match=r"^Mat::operator\(\): index out of bounds$"):
        fn(pa, pb, steps[:3], steps[:3], last)
    # No pair at any lag: no point is read, the call succeeds.
    got = fn(pa, pb, steps[:3], steps[:3] + 10, last)
    assert got["mean_distance" if last == 0 else "min_mean_distance"] == 0.0


@pytest.mark.parametrize("max_lag", [2**30, INT32_MAX])
def test_sweep_lag_count_beyond_32_bits(max_lag):
    with pytest.raises(OverflowError, match="2 \\* max_lag \\+ 1 lags must fit a 32-bit int"):
        tr.sweep_signed_turn_lags(line, line, steps, steps, max_lag)


@pytest.mark.skipif(
    os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") > 100 * 2**30,
    reason="the machine could hold the results",
)
def test_sweep_lag_count_beyond_memory():
    # 2**31 - 1 lags need about 120 GB of results: refused before allocating.
    with pytest.raises(MemoryError, match="cannot allocate the results for 2147483647 lags"):
        tr.sweep_signed_turn_lags(line, line, steps, steps, 2**30 - 1)


def test_large_sweep_outside_the_time_span_is_cheap():
    # 2 million lags, nearly all past the span of the times: filled, not searched.
    got = tr.sweep_signed_turn_lags(line, line, steps, steps, 1_000_000)
    assert got["lags"].shape == (2_000_001,)
    assert got["valid_counts"][:999_996].min() == 5 and got["valid_counts"][-999_996:].max() == 0
    # Every point pairs with B's last point (4, 0) at the most negative lags.
    assert got["mean_distances"][0] == 2.0 and got["best_lag"] == 0


def test_row_count_beyond_32_bits_is_rejected():
    # Zero columns: a huge row count without memory behind it.
    with pytest.raises(ValueError, match="pts_a has 2147483648 rows; at most 2147483647"):
        tr.signed_turn_lag(np.empty((2**31, 0)), line, steps, steps, 0)


# ---------------------------------------------------------------------------
# Distance-distance correlation: oracle pdist + corrcoef.


def oracle_correlation(X, Y):
    return np.corrcoef(pdist(X), pdist(Y))[0, 1]


@pytest.mark.parametrize("n,p,q", [(3, 1, 1), (5, 3, 2), (40, 2, 7), (301, 4, 3)])
def test_correlation_matches_pdist_corrcoef(n, p, q):
    rng = np.random.default_rng(n)
    X = rng.normal(size=(n, p))
    Y = X[:, :1] + 0.5 * rng.normal(size=(n, q))
    # Both are two-pass computations over the same distances: agreement to a
    # few ulps of a value of order one.
    assert tr.dist_dist_correlation(X, Y) == pytest.approx(oracle_correlation(X, Y), abs=1e-13)


def test_correlation_is_accurate_far_from_the_origin():
    # Distances of order 1e6 that differ by order 1: a one-pass sum of squares
    # would lose every digit; centring keeps them.
    rng = np.random.default_rng(5)
    X = np.column_stack([np.arange(50) * 1e6, rng.normal(size=50)])
    Y = X + rng.normal(size=(50, 2))
    assert tr.dist_dist_correlation(X, Y) == pytest.approx(oracle_correlation(X, Y), abs=1e-10)


@pytest.mark.parametrize("scale", [1e-3, 1e90, 1e150])
def test_correlation_does_not_depend_on_scale(scale):
    # The product of the two sums of squares overflows from distances of
    # about 1e77 on; the correlation itself is scale-free.
    rng = np.random.default_rng(2)
    X, Y = rng.normal(size=(30, 3)), rng.normal(size=(30, 2))
    assert tr.dist_dist_correlation(X * scale, Y * scale) == pytest.approx(
        tr.dist_dist_correlation(X, Y), rel=1e-12
    )


rows = np.array([[0.0, 0, 1], [1, 2, 0], [3, 1, 1], [0, 5, 2], [2, 2, 2]])


@pytest.mark.parametrize(
    "X,Y,expected",
    [
        (rows, rows, 1.0),
        (rows, 2 * rows + np.array([1.0, -3, 7]), 1.0),  # every distance doubled
        (rows[:2], rows[:2], 0.0),  # one pair only
        (rows, rows[:4], 0.0),  # row counts differ
        (np.ones((5, 3)), rows, 0.0),  # constant distances
        (np.zeros((5, 0)), rows, 0.0),  # no columns
        (np.vstack([rows[:4], [NAN, 0, 0]]), rows, NAN),  # NaN coordinate
        (np.vstack([rows[:4], [INF, 0, 0]]), rows, NAN),  # infinite coordinate
        (np.vstack([rows[:4], [NAN, 0, 0]]), np.ones((5, 2)), 0.0),  # other side constant
    ],
    ids=[
        "equal",
        "scaled",
        "two-rows",
        "row-mismatch",
        "constant",
        "no-columns",
        "nan",
        "inf",
        "nan-vs-constant",
    ],
)
def test_correlation_cases(X, Y, expected):
    got = tr.dist_dist_correlation(X, Y)
    assert type(got) is float
    if math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == pytest.approx(expected, abs=1e-15)


def test_correlation_mixed_dimensions_matches_oracle():
    X, Y = rows, rows[:, :2] ** 2
    assert tr.dist_dist_correlation(X, Y) == pytest.approx(oracle_correlation(X, Y), abs=1e-14)


matrices = st.integers(0, 12).flatmap(
    lambda n: st.tuples(
        *[
            st.integers(0, 3).flatmap(
                lambda c: st.lists(
                    st.floats(allow_nan=True, allow_infinity=True, width=64),
                    min_size=n * c,
                    max_size=n * c,
                ).map(lambda v, c=c: np.array(v, dtype=float).reshape(n, c))
            )
            for _ in range(2)
        ]
    )
)


@given(matrices)
def test_correlation_symmetric_and_bounded(XY):
    X, Y = XY
    r = tr.dist_dist_correlation(X, Y)
    assert same_float(r, tr.dist_dist_correlation(Y, X))
    assert math.isnan(r) or -1 - 1e-12 <= r <= 1 + 1e-12


# ---------------------------------------------------------------------------
# Bad input: an exception or a result, never output or a crash.


def test_bad_input_is_silent(capfd):
    calls = [
        lambda: tr.signed_turn_lag(line, line, steps[:1], steps, 0),
        lambda: tr.signed_turn_lag(np.zeros((2, 1)), line, steps[:2], steps, 0),
        lambda: tr.sweep_signed_turn_lags(line, line, steps, steps, INT32_MAX),
        lambda: tr.signed_turn_lag(line, line, steps, steps, 2**31),  # not a 32-bit int
        lambda: tr.sweep_signed_turn_lags(line, line, steps, None),
        lambda: tr.dist_dist_correlation(np.zeros(3), rows),
    ]
    for call in calls:
        with pytest.raises((ValueError, IndexError, OverflowError, TypeError)):
            call()
    assert capfd.readouterr() == ("", "")
