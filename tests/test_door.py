"""door.lookback_block and door.ema_block against NumPy references over explicit windows."""

import functools
import math
import operator

import numpy as np
import pytest
from _vexa import door
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

NAN = np.nan
INF = np.inf


# ---------------------------------------------------------------- references


def window_starts(n_rows, k, ids):
    """First row of each row's window, found by walking back from the row."""
    k = max(k, 1)
    use = len(ids) > 0 and len(ids) >= n_rows
    starts = []
    for i in range(n_rows):
        s = i
        while s > 0 and i - s + 1 < k and not (use and ids[s - 1] != ids[i]):
            s -= 1
        starts.append(s)
    return starts


@np.errstate(invalid="ignore", over="ignore")
def ref_lookback(x, k=20, mean=False, linear=False, ids=()):
    """Per-row slices of the block, NaN dropped, accumulated oldest row first.

    Accumulating the rows of each window in order (vectorised across columns)
    follows the same order of additions as the definition, so the results are
    compared bit for bit.
    """
    x = np.asarray(x, dtype=float)
    out = np.zeros_like(x)
    for i, s in enumerate(window_starts(x.shape[0], k, list(ids))):
        total = np.zeros(x.shape[1])
        weight = np.zeros(x.shape[1])
        for j in range(s, i + 1):
            w = float(j - s + 1) if linear else 1.0
            valid = ~np.isnan(x[j])
            total = total + np.where(valid, w * np.where(valid, x[j], 0.0), 0.0)
            weight = weight + np.where(valid, w, 0.0)
        if mean:
            with np.errstate(invalid="ignore", divide="ignore"):
                total = np.where(weight > 0, total / np.where(weight > 0, weight, 1.0), NAN)
        out[i] = total
    return out


@np.errstate(invalid="ignore", over="ignore")
def ref_ema(x, alpha=0.1, ids=()):
    """A loop over rows, vectorised across columns, with the factor clamped."""
    x = np.asarray(x, dtype=float)
    a = alpha if 1e-6 < alpha < 1 else (1e-6 if alpha <= 1e-6 else 1.0)
    use = len(ids) > 0 and len(ids) >= x.shape[0]
    out = np.zeros_like(x)
    for i in range(x.shape[0]):
        if i == 0 or (use and ids[i] != ids[i - 1]):
            out[i] = x[i]
        else:
            prev = out[i - 1]
            out[i] = a * np.where(np.isnan(x[i]), prev, x[i]) + (1 - a) * prev
    return out


def assert_same_bits(actual, expected):
    """Equal values, NaN where NaN, and the same sign of zero."""
    np.testing.assert_array_equal(actual, expected)
    np.testing.assert_array_equal(np.signbit(actual), np.signbit(expected))


# ------------------------------------------------------------- lookback_block

X5 = np.array([[1.0, 10.0], [2.0, NAN], [4.0, 30.0], [8.0, 40.0], [16.0, NAN]])
MODES = [(False, False), (True, False), (False, True), (True, True)]


def test_defaults_sum_the_last_twenty_rows():
    rng = np.random.default_rng(1)
    x = rng.poisson(2.0, (45, 3)).astype(float)
    out = door.lookback_block(x)
    assert out.shape == x.shape and out.dtype == np.float64
    np.testing.assert_array_equal(out[0], x[0])
    np.testing.assert_array_equal(out[1], x[0] + x[1])
    for i in range(19, 45):
        np.testing.assert_array_equal(out[i], x[i - 19 : i + 1].sum(axis=0))


@pytest.mark.parametrize("size", [1, 0, -1, -(2**31)])
def test_window_of_one_row(size):
    np.testing.assert_array_equal(door.lookback_block(X5, size), np.nan_to_num(X5, nan=0.0))
    np.testing.assert_array_equal(door.lookback_block(X5, size, True), X5)
    np.testing.assert_array_equal(door.lookback_block(X5, size, True, True), X5)


def test_linear_weights_count_from_the_window_start():
    x = np.array([[1.0], [10.0], [100.0], [1000.0], [10000.0]])
    expected_sum = [
        1,
        1 + 2 * 10,
        1 + 2 * 10 + 3 * 100,
        10 + 2 * 100 + 3 * 1000,
        100 + 2 * 1000 + 3 * 10000,
    ]
    np.testing.assert_array_equal(door.lookback_block(x, 3, False, True)[:, 0], expected_sum)
    np.testing.assert_allclose(
        door.lookback_block(x, 3, True, True)[:, 0],
        np.array(expected_sum) / [1, 3, 6, 6, 6],
        rtol=1e-15,
    )


def test_nan_drops_only_its_own_weight():
    # Column 0: the middle row is missing, so the weights 1 and 3 remain.
    x = np.array([[2.0, 2.0], [NAN, 5.0], [8.0, 8.0]])
    out = door.lookback_block(x, 3, True, True)
    np.testing.assert_allclose(
        out[2], [(1 * 2 + 3 * 8) / 4, (1 * 2 + 2 * 5 + 3 * 8) / 6], rtol=1e-15
    )


def test_all_nan_window_is_zero_sum_and_nan_mean():
    x = np.array([[NAN, 1.0], [NAN, 2.0], [3.0, NAN]])
    np.testing.assert_array_equal(door.lookback_block(x, 2), [[0, 1], [0, 3], [3, 2]])
    np.testing.assert_array_equal(door.lookback_block(x, 2, True), [[NAN, 1], [NAN, 1.5], [3, 2]])


@pytest.mark.parametrize(
    "ids, starts",
    [
        ([1, 1, 2, 2, 1], [0, 0, 2, 2, 4]),  # a returning id starts a new segment
        ([1, 1, 2, 2, 1, 9, 9], [0, 0, 2, 2, 4]),  # entries past the block are not read
        ([1, 2, 3, 4], [0, 0, 0, 0, 0]),  # shorter than the block: ignored as a whole
        ([], [0, 0, 0, 0, 0]),
        ([7] * 5, [0, 0, 0, 0, 0]),
    ],
)
def test_segment_windows(ids, starts):
    x = 2.0 ** np.arange(5)[:, None]  # distinct bits show which rows were summed
    expected = [sum(2.0**j for j in range(s, i + 1)) for i, s in enumerate(starts)]
    np.testing.assert_array_equal(door.lookback_block(x, 20, segment_ids=ids)[:, 0], expected)


def test_mean_at_segment_start_divides_by_rows_seen():
    x = np.array([[4.0], [8.0], [1.0], [3.0], [5.0]])
    out = door.lookback_block(x, 4, True, segment_ids=[0, 0, 1, 1, 1])
    np.testing.assert_array_equal(out[:, 0], [4, 6, 1, 2, 3])


@pytest.mark.parametrize("mean, linear", MODES)
@pytest.mark.parametrize("k", [1, 3, 20, 2**31 - 1])
@pytest.mark.parametrize("kind", ["counts", "real", "mixed", "late"])
def test_against_explicit_windows(mean, linear, k, kind):
    """Random blocks with NaN, infinities in the mixed case, and segments.
    "late": counts up to row 59, then one fraction, so windows switch from
    running sums to fresh sums part way down the block."""
    rng = np.random.default_rng(k)
    T, N = 90, 11
    if kind == "counts":
        x = rng.poisson(3.0, (T, N)).astype(float)
        x[:, 0] = -x[:, 0]  # negative and -0.0 entries
    elif kind == "real":
        x = rng.standard_normal((T, N))
    elif kind == "late":
        x = rng.poisson(3.0, (T, N)).astype(float)
        x[60, 3] = 0.5
    else:
        x = rng.poisson(3.0, (T, N)).astype(float)
        x[5, 1], x[40, 2], x[41, 2], x[7, 3] = INF, INF, -INF, 0.5
        x[:, 4] = 2.0**52 + rng.integers(0, 9, T)  # too large to sum exactly
    x[rng.random((T, N)) < 0.1] = NAN
    ids = np.cumsum(rng.random(T) < 0.15).tolist()
    out = door.lookback_block(x, k, mean, linear, ids)
    assert_same_bits(out, ref_lookback(x, k, mean, linear, ids))
    assert_same_bits(door.lookback_block(x, k, mean, linear), ref_lookback(x, k, mean, linear))


def test_large_integers_are_summed_in_order():
    # 2^53 + 1 is not a double (it rounds to 2^53), so each window's sum
    # depends on the order of its additions; a running sum (add the new row,
    # subtract the oldest) would give other values.
    col = [2.0**53, 1.0, 1.0, -(2.0**53), 1.0, 1.0]
    # Python floats, added left to right (oldest first): 2^53, 2^53, 2^53,
    # -(2^53) + 2, ... where a running sum gives -(2^53) in row 3.
    expected = [functools.reduce(operator.add, col[max(0, i - 2) : i + 1], 0.0) for i in range(6)]
    assert expected[3] == -(2.0**53) + 2
    x = np.array(col)[:, None]
    np.testing.assert_array_equal(door.lookback_block(x, 3)[:, 0], expected)


@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0)])
@pytest.mark.parametrize(
    "fn",
    [
        lambda x: door.lookback_block(x, 5, True, True, [1, 2]),
        lambda x: door.ema_block(x, 0.5, [1, 2]),
    ],
)
def test_empty_blocks_keep_their_shape(shape, fn):
    out = fn(np.zeros(shape))
    assert out.shape == shape and out.dtype == np.float64


finite_or_special = st.one_of(
    st.floats(-1e6, 1e6),
    st.integers(-50, 50).map(float),
    st.sampled_from([NAN, INF, -INF, 0.0, -0.0, 1e300, -1e300, 2.0**53, 5e-324]),
)
blocks = hnp.arrays(
    np.float64,
    hnp.array_shapes(min_dims=2, max_dims=2, min_side=0, max_side=25),
    elements=finite_or_special,
)
id_lists = st.lists(st.integers(-(2**31), 2**31 - 1) | st.integers(0, 2), max_size=30)


@given(
    blocks,
    st.integers(-5, 30) | st.sampled_from([-(2**31), 2**31 - 1]),
    st.booleans(),
    st.booleans(),
    id_lists,
)
def test_lookback_property(x, k, mean, linear, ids):
    before = x.copy()
    assert_same_bits(
        door.lookback_block(x, k, mean, linear, ids), ref_lookback(x, k, mean, linear, ids)
    )
    assert_same_bits(x, before)


@given(blocks, st.integers(-5, 30), st.booleans(), st.booleans(), st.integers(-9, 9))
def test_unchanging_ids_equal_no_ids(x, k, mean, linear, id_value):
    ids = [id_value] * x.shape[0]
    assert_same_bits(
        door.lookback_block(x, k, mean, linear, ids), door.lookback_block(x, k, mean, linear)
    )


# ------------------------------------------------------------------ ema_block


def test_ema_worked_value_and_single_row():
    np.testing.assert_allclose(
        door.ema_block(np.array([[10.0], [20.0]]))[:, 0], [10, 11], rtol=1e-15
    )
    row = np.array([[1.5, NAN, -INF]])
    np.testing.assert_array_equal(door.ema_block(row), row)


def test_ema_closed_forms():
    alpha, T = 0.3, 40
    # Constant input stays constant (up to rounding).
    const = np.full((T, 2), 7.25)
    np.testing.assert_allclose(door.ema_block(const, alpha), const, rtol=1e-14)
    # A unit step at row s: 1 - (1 - alpha)^(i - s + 1) from row s on.
    s = 10
    step = (np.arange(T) >= s).astype(float)[:, None]
    expected = np.where(np.arange(T) >= s, 1 - (1 - alpha) ** (np.arange(T) - s + 1), 0.0)
    np.testing.assert_allclose(door.ema_block(step, alpha)[:, 0], expected, rtol=1e-13, atol=1e-15)


@pytest.mark.parametrize(
    "alpha, factor",
    [
        (1.0, 1.0),
        (2.0, 1.0),
        (INF, 1.0),
        (NAN, 1.0),
        (0.0, 1e-6),
        (-1.0, 1e-6),
        (1e-9, 1e-6),
        (-INF, 1e-6),
        (1e-6, 1e-6),
    ],
)
def test_ema_alpha_clamps(alpha, factor):
    x = np.array([[1.0, 5.0], [NAN, 2.0], [3.0, NAN], [4.0, 8.0]])
    assert_same_bits(door.ema_block(x, alpha), door.ema_block(x, factor))
    if factor == 1.0:  # each row is its input, a NaN repeats the previous output
        np.testing.assert_array_equal(door.ema_block(x, alpha), [[1, 5], [1, 2], [3, 2], [4, 8]])


def test_ema_nan_handling_and_segments():
    x = np.array([[NAN, 10.0], [4.0, NAN], [6.0, 30.0], [8.0, 40.0], [NAN, 50.0]])
    out = door.ema_block(x, 0.5, [1, 1, 1, 2, 2])
    # A NaN seed stays NaN through its segment; the next segment starts clean.
    np.testing.assert_array_equal(out[:3, 0], [NAN, NAN, NAN])
    np.testing.assert_array_equal(out[3:, 0], [8.0, 8.0])
    # A NaN inside a segment keeps the previous value; later rows continue from it.
    np.testing.assert_array_equal(out[:, 1], [10, 10, 20, 40, 45])


@pytest.mark.parametrize(
    "ids, restarts",
    [
        ([1, 1, 2, 2, 1], [0, 2, 4]),
        ([1, 1, 2, 2, 1, 3, 3], [0, 2, 4]),
        ([1, 2], [0]),  # shorter than the block: ignored
    ],
)
def test_ema_restarts_at_segment_changes(ids, restarts):
    x = np.arange(1.0, 6.0)[:, None] ** 2
    out = door.ema_block(x, 0.25, ids)
    for i in range(5):
        if i in restarts:
            assert out[i, 0] == x[i, 0]
        else:
            assert out[i, 0] == 0.25 * x[i, 0] + 0.75 * out[i - 1, 0]


@given(blocks, st.floats(allow_nan=True, allow_infinity=True), id_lists)
def test_ema_property(x, alpha, ids):
    before = x.copy()
    assert_same_bits(door.ema_block(x, alpha, ids), ref_ema(x, alpha, ids))
    assert_same_bits(x, before)


# ------------------------------------------------------------ argument errors


@pytest.mark.parametrize(
    "call",
    [
        lambda: door.lookback_block(np.zeros(3)),
        lambda: door.lookback_block([[1.0, 2.0]]),
        lambda: door.lookback_block(np.zeros((2, 2)), 2.0),
        lambda: door.lookback_block(np.zeros((2, 2)), 2**31),
        lambda: door.lookback_block(np.zeros((2, 2)), 3, 1),
        lambda: door.lookback_block(np.zeros((2, 2)), 3, False, None),
        lambda: door.lookback_block(np.zeros((2, 2)), segment_ids=[0, 2**31]),
        lambda: door.lookback_block(np.zeros((2, 2)), segment_ids="ab"),
        lambda: door.lookback_block(np.zeros((2, 2)), segment_ids=[0.5, 1]),
        lambda: door.ema_block(np.zeros((2, 2)), "0.1"),
        lambda: door.ema_block(np.zeros((2, 2)), None),
        lambda: door.ema_block(np.zeros((2, 2)), segment_ids=[1, None]),
    ],
)
def test_unconvertible_arguments_raise_type_error(call, capfd):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()
    assert capfd.readouterr() == ("", "")


def test_converted_arguments():
    x = np.arange(12.0).reshape(4, 3)
    expected = door.lookback_block(x, 2, segment_ids=[0, 0, 1, 1])
    # int64 and Fortran-order blocks, a tuple or range of ids, True as a size.
    np.testing.assert_array_equal(
        door.lookback_block(np.asfortranarray(x).astype(np.int64), 2, segment_ids=(0, 0, 1, 1)),
        expected,
    )
    np.testing.assert_array_equal(door.lookback_block(x, True), x)
    np.testing.assert_array_equal(door.ema_block(x, 1, range(4)), x)
    assert math.isclose(door.ema_block(x[:2], 1)[1, 0], 3.0)
