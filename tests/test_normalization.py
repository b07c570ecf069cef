"""Row normalization and scaling by the largest row norm."""

import mpmath
import numpy as np
import pytest
from _vexa.normalization import normalize_networks, scale_networks
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

NAN, INF = np.nan, np.inf

# Against NumPy's norm the last bit may differ (different summation order):
# results agree to a few ulp.
RTOL = 4e-16 * 4


@pytest.mark.parametrize(
    "m,expected",
    [
        ([[3, 4], [0, 0]], [[0.6, 0.8], [0, 0]]),
        ([[1, NAN]], [[0, 0]]),
        ([[1, INF]], [[0, 0]]),
        ([[-INF, 2]], [[0, 0]]),
        ([[1e-200, 1e-200]], [[2**-0.5, 2**-0.5]]),  # no underflow to 0
        ([[1e200, -1e200]], [[2**-0.5, -(2**-0.5)]]),  # no overflow to inf
        ([[5e-324, 0.0]], [[1.0, 0.0]]),
        ([[1.84e-160]], [[1.0]]),  # squares in gradual underflow
        ([[3e-160, 4e-160]], [[0.6, 0.8]]),
    ],
)
def test_normalize_worked_values(m, expected):
    np.testing.assert_allclose(
        normalize_networks(np.array(m, dtype=float)), expected, rtol=RTOL, atol=0
    )


# Every finite nonzero row comes back with length 1 within 2 ulp of 1: the
# rounding of the few operations on each element and of one sum of squares.
ULP2 = 2 * np.spacing(1.0)


def exact_check_unit_rows(m, out):
    """The exact length of each row of `out` (mpmath at 60 digits, every double
    taken as it is) is 1 within 2 ulp, and each element is within 2 ulp of
    1 from the exact m[j] / |m|."""
    with mpmath.workdps(60):
        for row, got in zip(m, out):
            length = mpmath.sqrt(mpmath.fsum(mpmath.mpf(float(v)) ** 2 for v in row))
            assert abs(mpmath.sqrt(mpmath.fsum(mpmath.mpf(float(v)) ** 2 for v in got)) - 1) <= ULP2
            for v, g in zip(row, got):
                assert abs(mpmath.mpf(float(v)) / length - mpmath.mpf(float(g))) <= ULP2


TINY = 5e-324


@pytest.mark.parametrize(
    "row",
    [
        [TINY, TINY, 0.0],  # the length is subnormal too: it kept one bit of sqrt(2)
        [TINY] * 7,
        [3 * TINY, -4 * TINY],
        [1e-310, 3e-320, -2.5e-315],
        [1.5e-155] * 101,  # squares in gradual underflow summing just above the normals
        [1e-160, 1e-170, 0.0],
        [1.7e308, 1.7e308],  # the length is beyond the largest double
        [-1.7e308, 1e308, 5e307],
        [3.0, 4.0],
    ],
)
def test_every_finite_nonzero_row_gets_length_one(row):
    m = np.array([row])
    exact_check_unit_rows(m, normalize_networks(m))


@given(
    hnp.arrays(
        np.float64,
        hnp.array_shapes(min_dims=2, max_dims=2, min_side=1, max_side=6),
        elements=st.one_of(
            st.floats(allow_nan=False, allow_infinity=False, width=64),
            st.sampled_from([0.0, TINY, -TINY, 1e-310, 1.7e308]),
        ),
    )
)
def test_finite_rows_have_exact_length_one(m):
    out = normalize_networks(m)
    nonzero = m.any(axis=1)
    assert not out[~nonzero].any()
    exact_check_unit_rows(m[nonzero], out[nonzero])


@pytest.mark.parametrize(
    "m,expected",
    [
        ([[3, 4], [0, 1]], [[0.6, 0.8], [0, 0.2]]),
        ([[3, 4], [NAN, 1]], [[0.6, 0.8], [NAN, 0.2]]),
        ([[3, 4], [INF, 1]], [[0.6, 0.8], [INF, 0.2]]),
        ([[0, 0], [0, 0]], [[0, 0], [0, 0]]),
        ([[NAN, 1]], [[NAN, 1]]),  # no finite norm: unchanged
        ([[1e200, 1e200], [1, 0]], [[2**-0.5, 2**-0.5], [2**-0.5 * 1e-200, 0]]),
        ([[1.84e-160]], [[1.0]]),  # squares in gradual underflow
    ],
)
def test_scale_worked_values(m, expected):
    np.testing.assert_allclose(
        scale_networks(np.array(m, dtype=float)), expected, rtol=RTOL, atol=0
    )


@pytest.mark.parametrize("shape", [(0, 4), (3, 0), (0, 0)])
def test_empty_shapes_pass_through(shape):
    for f in (normalize_networks, scale_networks):
        out = f(np.zeros(shape))
        assert out.shape == shape and out.dtype == np.float64


def test_inputs_are_not_modified():
    m = np.array([[3.0, 4.0], [1.0, 1.0]])
    before = m.copy()
    normalize_networks(m)
    scale_networks(m)
    np.testing.assert_array_equal(m, before)


values = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True, width=64),
    st.sampled_from([0.0, -0.0, 1e-300, 1e300]),
)
matrices = hnp.arrays(
    np.float64, hnp.array_shapes(min_dims=2, max_dims=2, min_side=0, max_side=9), elements=values
)


def numpy_row_norms(m):
    """Overflow/underflow-safe row norms with NumPy: scale by the row maximum."""
    with np.errstate(all="ignore"):
        big = np.max(np.abs(m), axis=1, initial=0.0)
        safe = np.where((big > 0) & np.isfinite(big), big, 1.0)
        return np.linalg.norm(m / safe[:, None], axis=1) * safe, big


# The norm sums plain squares first and rescales when that sum is too small
# to be exact (tiny rows whose squares underflow) or not finite, so every
# row is compared at full precision.


@given(matrices)
def test_normalize_against_numpy(m):
    out = normalize_networks(m)
    with np.errstate(all="ignore"):
        big = np.max(np.abs(m), axis=1, initial=0.0)
        good = np.isfinite(m).all(axis=1) & (big > 0)
        # Scaled first, so that no length underflows or overflows.
        scaled = m[good] / big[good][:, None]
        expected = scaled / np.linalg.norm(scaled, axis=1, keepdims=True)
    assert not out[~good].any()
    # Subnormal results keep few bits: the two roundings of the oracle may
    # land them a step or two apart.
    np.testing.assert_allclose(out[good], expected, rtol=RTOL * 4, atol=4 * TINY)


@given(matrices)
def test_scale_against_numpy(m):
    out = scale_networks(m)
    norms, big = numpy_row_norms(m)
    finite = norms[np.isfinite(norms) & np.isfinite(big)]
    largest = finite.max(initial=0.0)
    with np.errstate(all="ignore"):
        expected = m / largest if largest > 0 else m
    np.testing.assert_allclose(out, expected, rtol=RTOL * 4, atol=0, equal_nan=True)
