"""Pair counts, upper-triangle order, connection vectors and names."""

import numpy as np
import pytest
from _vexa import adjacency as adj
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

INT32_MAX = 2**31 - 1


def upper_order(n, diagonal=False):
    """(rows, cols) of the upper triangle, column by column: NumPy's row-major
    lower triangle read with rows and columns swapped."""
    cols, rows = np.tril_indices(n, 0 if diagonal else -1)
    return rows, cols


def count(n, diagonal):
    return n * (n + 1) // 2 if diagonal else n * (n - 1) // 2


# ---------------------------------------------------------------- counts


@pytest.mark.parametrize(
    "n,diagonal,expected",
    [
        (0, False, 0),
        (1, False, 0),
        (2, False, 1),
        (4, False, 6),
        (-3, False, 6),
        (1, True, 1),
        (4, True, 10),
        (-3, True, 3),
        (46341, False, 1073720970),
        (65536, False, 2147450880),
        (65535, True, 2147450880),
        (-65535, False, 2147450880),
    ],
)
def test_counts(n, diagonal, expected):
    assert adj.n_connections(n, diagonal) == expected
    if not diagonal:
        assert adj.choose_two(n) == expected


@pytest.mark.parametrize(
    "n,diagonal",
    [(65537, False), (65536, True), (-65536, False), (INT32_MAX, False), (-(2**31), True)],
)
def test_counts_beyond_32_bits_raise_overflow_error(n, diagonal):
    with pytest.raises(OverflowError, match=r"exceeds the 32-bit range"):
        adj.n_connections(n, diagonal)
    with pytest.raises(OverflowError):
        adj.connection_indices(n, -1, diagonal)


@given(st.integers(-(2**31), INT32_MAX), st.booleans())
def test_counts_are_exact_or_raise(n, diagonal):
    k = count(n, diagonal)
    if k > INT32_MAX:
        with pytest.raises(OverflowError):
            adj.n_connections(n, diagonal)
    else:
        assert adj.n_connections(n, diagonal) == k


# ---------------------------------------------------------------- indices


@pytest.mark.parametrize("n", [0, 1, 2, 3, 7, 40])
@pytest.mark.parametrize("diagonal", [False, True])
def test_connection_indices_follow_upper_triangle_order(n, diagonal):
    rows, cols = upper_order(n, diagonal)
    p = adj.connection_indices(n, diagonal=diagonal)
    assert p.dtype == np.int64 and p.shape == (2, len(rows))
    np.testing.assert_array_equal(p, [rows, cols])
    np.testing.assert_array_equal(adj.connection_indices(n, 0, diagonal), [rows])
    np.testing.assert_array_equal(adj.connection_indices(n, 1, diagonal), [cols])
    # Index of (r, c): c(c-1)/2 + r, or c(c+1)/2 + r with the diagonal.
    pos = cols * (cols + 1) // 2 + rows if diagonal else cols * (cols - 1) // 2 + rows
    np.testing.assert_array_equal(pos, np.arange(len(rows)))


def test_connection_indices_worked_values():
    np.testing.assert_array_equal(adj.connection_indices(3), [[0, 0, 1], [1, 2, 2]])
    np.testing.assert_array_equal(
        adj.connection_indices(3, diagonal=True), [[0, 0, 1, 0, 1, 2], [0, 1, 1, 2, 2, 2]]
    )
    np.testing.assert_array_equal(adj.connection_indices(1, diagonal=True), [[0], [0]])


@pytest.mark.parametrize(
    "length,row,shape",
    [
        (4, 2, (1, 6)),
        (4, -7, (1, 6)),  # other row values: zeros
        (-3, -1, (2, 6)),
        (-3, 0, (1, 6)),
        (-4, -1, (2, 6)),  # negative len: zeros
    ],
)
def test_connection_indices_zero_filled_cases(length, row, shape):
    diagonal = length == -4
    out = adj.connection_indices(length, row, diagonal)
    assert out.shape == shape and out.dtype == np.int64 and not out.any()


# ---------------------------------------------------------------- vectors


def test_vector_worked_values():
    np.testing.assert_array_equal(adj.code_connections(np.array([2.0, 3, 5])), [6, 10, 15])
    np.testing.assert_array_equal(adj.fold_directed_network(np.arange(4.0)), [3])
    np.testing.assert_array_equal(adj.fold_directed_network(np.arange(4.0), True), [0, 3, 3])
    v3 = np.array([1.0, 2.0, 4.0])  # length 3: padded to 2 x 2
    np.testing.assert_array_equal(adj.fold_directed_network(v3), [6.0])
    np.testing.assert_array_equal(adj.fold_directed_network(v3, True), [1.0, 6.0, 0.0])
    v5 = np.array([1.0, 2.0, 4.0, 8.0, 100.0])  # length 5: n = 2, fifth ignored
    np.testing.assert_array_equal(adj.fold_directed_network(v5, True), [1.0, 6.0, 8.0])
    np.testing.assert_array_equal(adj.fold_directed_network(np.array([7.0]), True), [7.0])
    m = np.array([[1.0, 2.0], [3.0, 4.0]])
    np.testing.assert_array_equal(adj.network_to_vector(m), [1, 3, 2, 4])
    np.testing.assert_array_equal(adj.network_to_vector(m, False), [2])
    np.testing.assert_array_equal(adj.network_to_vector(m, False, True), [1, 2, 4])


@pytest.mark.parametrize("n", [0, 1])
def test_code_connections_short_vectors_are_empty(n):
    assert adj.code_connections(np.ones(n)).shape == (0,)


def test_network_to_vector_non_square_with_diagonal():
    x = np.arange(6.0).reshape(2, 3)
    # (0,0), (0,1), (1,1), (0,2), (1,2)
    np.testing.assert_array_equal(
        adj.network_to_vector(x, False, True), [x[0, 0], x[0, 1], x[1, 1], x[0, 2], x[1, 2]]
    )
    tall = np.arange(6.0).reshape(3, 2)
    np.testing.assert_array_equal(
        adj.network_to_vector(tall, False, True), [tall[0, 0], tall[0, 1], tall[1, 1]]
    )


def test_negative_zero_becomes_positive_zero_in_strict_triangle():
    out = adj.network_to_vector(np.array([[1.0, -0.0], [5.0, 1.0]]), False)
    assert out[0] == 0.0 and not np.signbit(out[0])


@pytest.mark.parametrize(
    "call,exc,message",
    [
        (
            lambda: adj.fold_directed_network(np.zeros(0)),
            IndexError,
            "trimatu_ind(): requested diagonal is out of bounds",
        ),
        (
            lambda: adj.fold_directed_network(np.zeros(2)),
            IndexError,
            "trimatu_ind(): requested diagonal is out of bounds",
        ),
        (
            lambda: adj.network_to_vector(np.zeros((0, 0)), False),
            IndexError,
            "trimatu(): requested diagonal is out of bounds",
        ),
        (
            lambda: adj.network_to_vector(np.zeros((3, 2)), False),
            RuntimeError,
            "trimatu(): given matrix must be square sized",
        ),
    ],
)
def test_vector_errors(call, exc, message):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == message


def test_code_connections_beyond_exact_range_raises_before_allocating():
    with pytest.raises(OverflowError, match="code_connections"):
        adj.code_connections(np.zeros(65537))


finite_or_not = st.floats(allow_nan=True, allow_infinity=True, width=64)


@given(hnp.arrays(np.float64, st.integers(0, 40), elements=finite_or_not))
def test_code_connections_against_outer_product(v):
    rows, cols = upper_order(len(v))
    with np.errstate(all="ignore"):
        expected = np.outer(v, v)[rows, cols]
    np.testing.assert_array_equal(adj.code_connections(v), expected)


@given(hnp.arrays(np.float64, st.integers(0, 50), elements=finite_or_not), st.booleans())
def test_fold_directed_network_against_numpy(v, diagonal):
    n = int(np.floor(np.sqrt(len(v)) + 0.5))
    if n <= 1 and not diagonal:
        with pytest.raises(IndexError):
            adj.fold_directed_network(v, diagonal)
        return
    flat = np.zeros(n * n)
    flat[: min(len(v), n * n)] = v[: n * n]
    m = flat.reshape(n, n, order="F")
    with np.errstate(all="ignore"):
        s = m + m.T
    if diagonal:
        np.fill_diagonal(s, np.diag(m))
    rows, cols = upper_order(n, diagonal)
    np.testing.assert_array_equal(adj.fold_directed_network(v, diagonal), s[rows, cols])


@pytest.mark.parametrize("n", [63, 64, 65, 130, 200])
@pytest.mark.parametrize("diagonal", [False, True])
def test_fold_directed_network_large_against_numpy(n, diagonal):
    # Sizes around and past the cache tiles of the folding loop; the vector is
    # one short of n * n (padded) for odd n.
    rng = np.random.default_rng(n)
    m = rng.standard_normal((n, n))
    m[rng.random((n, n)) < 0.05] = -0.0
    m[rng.random((n, n)) < 0.01] = np.nan
    v = m.ravel(order="F")[: n * n - (n % 2)]
    m = np.zeros(n * n)
    m[: len(v)] = v
    m = m.reshape(n, n, order="F")
    s = m + m.T
    if diagonal:
        np.fill_diagonal(s, np.diag(m))
    rows, cols = upper_order(n, diagonal)
    np.testing.assert_array_equal(adj.fold_directed_network(v, diagonal), s[rows, cols])


@given(
    hnp.arrays(
        np.float64,
        hnp.array_shapes(min_dims=2, max_dims=2, min_side=0, max_side=12),
        elements=finite_or_not,
    )
)
def test_network_to_vector_against_numpy(x):
    np.testing.assert_array_equal(adj.network_to_vector(x), x.ravel(order="F"))
    r, c = x.shape
    if r == c and r >= 2:
        rows, cols = upper_order(r)
        np.testing.assert_array_equal(adj.network_to_vector(x, False), x[rows, cols] + 0.0)
        # Folding the directed flattening equals the undirected sum x + x.T.
        with np.errstate(all="ignore"):
            np.testing.assert_array_equal(
                adj.fold_directed_network(adj.network_to_vector(x)),
                adj.network_to_vector(x + x.T, False),
            )
    else:
        with pytest.raises((IndexError, RuntimeError)):
            adj.network_to_vector(x, False)


# ---------------------------------------------------------------- names


def test_connection_names_worked_values():
    assert adj.connection_names(["X", "Y", "Z"]) == ["X & Y", "X & Z", "Y & Z"]
    assert adj.connection_names(["X", "Y", "Z"], True) == [
        "X & X",
        "X & Y",
        "Y & Y",
        "X & Z",
        "Y & Z",
        "Z & Z",
    ]
    assert adj.connection_names([]) == [] and adj.connection_names(["A"]) == []
    assert adj.connection_names(["A"], diagonal=True) == ["A & A"]
    assert adj.connection_names(["A", "A"]) == ["A & A"]
    assert adj.connection_names(["Zoë", "日本", ""]) == ["Zoë & 日本", "Zoë & ", "日本 & "]


@given(st.lists(st.text(max_size=5), max_size=12), st.booleans())
def test_connection_names_line_up_with_indices(names, diagonal):
    out = adj.connection_names(names, diagonal)
    assert len(out) == adj.n_connections(len(names), diagonal)
    rows, cols = adj.connection_indices(len(names), diagonal=diagonal)
    assert out == [f"{names[r]} & {names[c]}" for r, c in zip(rows, cols)]
