"""Every input layout gives the values of the C-contiguous float64 input, and
every result is a fresh C-contiguous array independent of the input."""

import numpy as np
import pytest
from _vexa import adjacency, door, modeling, nesting, normalization

SEGMENTS = [0] * 9 + [1] * 12 + [2] * 16  # 37 rows in three segments

# One-argument calls over a 2-D array. The lookback cases take both pooling
# paths: running sums (integer data, window >= 4) and fresh sums (window 3).
CALLS = {
    "normalize_networks": normalization.normalize_networks,
    "scale_networks": normalization.scale_networks,
    "center_points": modeling.center_points,
    "mean_ci": modeling.mean_ci,
    "outlier_ci": modeling.outlier_ci,
    "network_to_vector": adjacency.network_to_vector,
    "network_to_vector(upper)": lambda x: adjacency.network_to_vector(x, False),
    "network_to_vector(upper, diagonal)": lambda x: adjacency.network_to_vector(x, False, True),
    "lookback_block(sum)": lambda x: door.lookback_block(x, 6),
    "lookback_block(mean, linear, segments)": lambda x: door.lookback_block(
        x, 6, True, True, SEGMENTS
    ),
    "lookback_block(short window)": lambda x: door.lookback_block(x, 3, True),
    "ema_block": lambda x: door.ema_block(x, 0.3, SEGMENTS),
    "nesting_candidates.cooccurrence": lambda x: nesting.nesting_candidates(x, 0.5, 1).cooccurrence,
}


def strided(a):
    wide = np.zeros((a.shape[0], 2 * a.shape[1]), dtype=a.dtype)
    wide[:, ::2] = a
    return wide[:, ::2]


# C float64 is read in place; everything else is converted once first.
LAYOUTS = {
    "C float64": lambda a: a.copy(),
    "Fortran": np.asfortranarray,
    "strided": strided,
    "int64": lambda a: a.astype(np.int64),
    "float32": lambda a: a.astype(np.float32),
}


@pytest.fixture(scope="module")
def base():
    """Square, integer-valued (exact in every dtype), with a zero row."""
    rng = np.random.default_rng(7)
    a = rng.integers(-3, 6, (37, 37)).astype(float)
    a[4] = 0.0
    return a


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("call", CALLS)
def test_layouts_agree_and_results_are_independent(base, call, layout):
    f = CALLS[call]
    expected = f(base.copy())
    x = LAYOUTS[layout](base)
    x_before = x.copy()
    r = f(x)
    np.testing.assert_array_equal(r, expected)
    assert r.dtype == expected.dtype
    assert r.flags.c_contiguous and r.flags.writeable
    assert not np.shares_memory(r, x) and not isinstance(r.base, np.ndarray)
    np.testing.assert_array_equal(x, x_before)  # the input was only read

    r_before = r.copy()
    x[...] = 9  # mutating the input leaves the result alone
    np.testing.assert_array_equal(r, r_before)
    x[...] = x_before
    r[...] = -1  # and mutating the result leaves the input alone
    np.testing.assert_array_equal(x, x_before)
    np.testing.assert_array_equal(f(x), expected)


@pytest.mark.parametrize("row", [-1, 0, 1, 2])
def test_connection_indices_result_layout(row):
    a = adjacency.connection_indices(7, row)
    b = adjacency.connection_indices(7, row)
    assert a.flags.c_contiguous and a.flags.writeable and a.dtype == np.int64
    assert not np.shares_memory(a, b)
    rows, cols = np.triu_indices(7, 1)
    order = np.lexsort((rows, cols))  # by column, then row
    expected = {
        -1: np.stack([rows[order], cols[order]]),
        0: rows[order][None],
        1: cols[order][None],
        2: np.zeros((1, 21), np.int64),
    }[row]
    np.testing.assert_array_equal(a, expected)
