"""Row normalization and scaling by the largest row norm."""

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


# The norm sums plain squares first and rescales when that sum is not a
# normal double (tiny rows whose squares underflow) or not finite, so every
# row is compared at full precision.


@given(matrices)
def test_normalize_against_numpy(m):
    out = normalize_networks(m)
    norms, big = numpy_row_norms(m)
    good = np.isfinite(norms) & (norms > 0) & np.isfinite(big)
    assert not out[~good].any()
    with np.errstate(all="ignore"):
        expected = m[good] / norms[good][:, None]
    np.testing.assert_allclose(out[good], expected, rtol=RTOL * 4, atol=0)


@given(matrices)
def test_scale_against_numpy(m):
    out = scale_networks(m)
    norms, big = numpy_row_norms(m)
    finite = norms[np.isfinite(norms) & np.isfinite(big)]
    largest = finite.max(initial=0.0)
    with np.errstate(all="ignore"):
        expected = m / largest if largest > 0 else m
    np.testing.assert_allclose(out, expected, rtol=RTOL * 4, atol=0, equal_nan=True)
