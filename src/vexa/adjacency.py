"""Connection bookkeeping: pair counts, the upper-triangle order, connection
vectors and connection names.

A network over n codes is a vector with one entry per unordered pair of codes
(with ``diagonal=True`` also one per code with itself), in the upper-triangle
order (0,1), (0,2), (1,2), (0,3), ...: ordered by the second code, then by
the first. Every undirected vector and name list here uses that order.
"""

from __future__ import annotations

from collections.abc import Iterable

from _vexa import adjacency as _core

from . import _validation as _v
from ._validation import ArrayLike, Float64Array, Int64Array
from .layout import most_codes

__all__ = [
    "choose_two",
    "n_connections",
    "connection_indices",
    "code_connections",
    "fold_directed_network",
    "network_to_vector",
    "connection_names",
]

# Largest n whose pair count n*(n-1)/2 (n*(n+1)/2 with the diagonal) fits the
# core's signed 32-bit counts (it forms the products in 64 bits): 65536, and
# 65535 with the diagonal.
_MAX_CODES = most_codes(_v.INT32_MAX)
_MAX_CODES_DIAGONAL = _MAX_CODES - 1


def _code_count(n: object, name: str, diagonal: bool) -> int:
    return _v.integer(n, name, 0, _MAX_CODES_DIAGONAL if diagonal else _MAX_CODES)


def choose_two(n: int) -> int:
    """Number of unordered pairs of n elements, n*(n-1)/2.

    Parameters
    ----------
    n : int
        Number of elements, 0 <= n <= 65536.

    Returns
    -------
    int

    Raises
    ------
    TypeError
        If `n` is not an integer.
    ValueError
        If `n` is negative or above 65536.

    See Also
    --------
    vexa.adjacency.n_connections : The number of connections of c codes.

    Examples
    --------
    >>> choose_two(4)
    6
    """
    return _core.choose_two(_code_count(n, "n", False))


def n_connections(n: int, diagonal: bool = False) -> int:
    """Number of connections of a network over n codes.

    Parameters
    ----------
    n : int
        Number of codes, 0 <= n <= 65536 (65535 with `diagonal`).
    diagonal : bool, default False
        Count self-connections too: n*(n+1)/2 instead of n*(n-1)/2.

    Returns
    -------
    int

    Raises
    ------
    TypeError
        If `n` is not an integer or `diagonal` not a bool.
    ValueError
        If `n` is out of range.

    See Also
    --------
    vexa.adjacency.connection_names : Their names, in order.
    vexa.adjacency.choose_two : The same count as a binomial coefficient.

    Examples
    --------
    >>> n_connections(4), n_connections(4, diagonal=True)
    (6, 10)
    """
    d = _v.flag(diagonal, "diagonal")
    return _core.n_connections(_code_count(n, "n", d), d)


def connection_indices(len: int, row: int = -1, diagonal: bool = False) -> Int64Array:
    """(row, column) position of every connection, in upper-triangle order.

    Parameters
    ----------
    len : int
        Number of codes (the side of the adjacency matrix), 0 <= len <= 65536
        (65535 with `diagonal`).
    row : {-1, 0, 1}, default -1
        -1: both index rows; 0: the row indices only; 1: the column indices
        only.
    diagonal : bool, default False
        Include the positions (i, i).

    Returns
    -------
    ndarray of int64, shape (2, k) for ``row=-1``, else (1, k)
        k = ``n_connections(len, diagonal)``.

    Raises
    ------
    TypeError
        If an argument has the wrong type.
    ValueError
        If `len` is out of range or `row` is not -1, 0 or 1.

    See Also
    --------
    vexa.adjacency.connection_names : The names in the same order.
    vexa.adjacency.code_connections : The connections of each code.

    Examples
    --------
    >>> connection_indices(3).tolist()
    [[0, 0, 1], [1, 2, 2]]
    """
    d = _v.flag(diagonal, "diagonal")
    n = _code_count(len, "len", d)
    r = _v.integer(row, "row")
    if r not in (-1, 0, 1):
        raise ValueError(f"row must be -1, 0 or 1; got {r}")
    return _core.connection_indices(n, r, d)


def code_connections(v: ArrayLike) -> Float64Array:
    """Products of code values for every pair of codes.

    Entry j is ``v[a] * v[b]`` for the j-th pair (a, b) of the upper-triangle
    order. NaN and infinities propagate into the products of their pairs.

    Parameters
    ----------
    v : array-like, shape (n,)
        Code values of one line, at most 65536 of them.

    Returns
    -------
    ndarray of float64, shape (n*(n-1)/2,)

    Raises
    ------
    TypeError
        If `v` does not hold real numbers.
    ValueError
        If `v` is not 1-D or longer than 65536.

    See Also
    --------
    vexa.adjacency.connection_indices : The codes of each connection.

    Examples
    --------
    >>> code_connections([2, 3, 5]).tolist()
    [6.0, 10.0, 15.0]
    """
    arr = _v.array1d(v, "v")
    if arr.shape[0] > _MAX_CODES:
        raise ValueError(f"v must hold at most {_MAX_CODES} codes; got {arr.shape[0]}")
    return _core.code_connections(arr)


def fold_directed_network(v: ArrayLike, diagonal: bool = False) -> Float64Array:
    """Fold a directed network into an undirected connection vector.

    `v` holds an n x n directed network flattened column by column (entry
    ``r + c*n`` is the weight of r -> c, as ``network_to_vector`` gives it).
    Each connection (r, c), r < c, becomes ``v[r + c*n] + v[c + r*n]``; with
    `diagonal` each self-connection is kept once. NaN and infinities
    propagate.

    Parameters
    ----------
    v : array-like, shape (n*n,)
        The directed network; its length must be a perfect square, at least 4
        unless `diagonal` is True.
    diagonal : bool, default False
        Keep self-connections.

    Returns
    -------
    ndarray of float64, shape (n*(n-1)/2,), or (n*(n+1)/2,) with `diagonal`

    Raises
    ------
    TypeError
        If `v` does not hold real numbers or `diagonal` is not a bool.
    ValueError
        If `v` is not 1-D or its length is not a perfect square (of n >= 2
        without the diagonal).

    See Also
    --------
    vexa.adjacency.network_to_vector : A symmetric matrix as a connection vector.

    Examples
    --------
    >>> fold_directed_network([0, 1, 2, 3]).tolist()
    [3.0]
    """
    arr = _v.array1d(v, "v")
    d = _v.flag(diagonal, "diagonal")
    length = arr.shape[0]
    n = int(round(length**0.5))
    if n * n != length:
        raise ValueError(
            f"v must have a perfect-square length (an n x n directed network); got {length}"
        )
    if n < 2 and not d:
        raise ValueError(
            f"v must hold at least a 2 x 2 network (length 4) when diagonal=False; got {length}"
        )
    return _core.fold_directed_network(arr, d)


def network_to_vector(x: ArrayLike, full: bool = True, diagonal: bool = False) -> Float64Array:
    """Flatten an adjacency matrix to a vector.

    With `full` the result is every entry, column by column (the directed
    order that ``fold_directed_network`` reads); then any shape is accepted
    and `diagonal` is ignored. Without `full` the result is the upper
    triangle of a square matrix in upper-triangle order (with the diagonal
    when `diagonal` is True); entries below the diagonal are not read.

    Parameters
    ----------
    x : array-like, shape (r, c)
        The matrix; square (n, n) when `full` is False, with n >= 2 unless
        `diagonal` is True.
    full : bool, default True
        Return all entries (directed) instead of the upper triangle.
    diagonal : bool, default False
        With ``full=False``, include the diagonal.

    Returns
    -------
    ndarray of float64
        Shape (r*c,) with `full`; (n*(n-1)/2,) or (n*(n+1)/2,) without.

    Raises
    ------
    TypeError
        If `x` does not hold real numbers or a flag is not a bool.
    ValueError
        If `x` is not 2-D, or, with ``full=False``, not square or smaller than
        2 x 2 without the diagonal.

    See Also
    --------
    vexa.adjacency.fold_directed_network : A directed matrix folded to connections.
    vexa.adjacency.connection_names : The order of the vector.

    Examples
    --------
    >>> network_to_vector([[1, 2], [3, 4]]).tolist()
    [1.0, 3.0, 2.0, 4.0]
    >>> network_to_vector([[1, 2], [3, 4]], full=False).tolist()
    [2.0]
    """
    arr = _v.array2d(x, "x")
    f = _v.flag(full, "full")
    d = _v.flag(diagonal, "diagonal")
    if not f:
        rows, cols = arr.shape
        if rows != cols:
            raise ValueError(f"x must be square when full=False; got shape {arr.shape}")
        if rows < 2 and not d:
            raise ValueError(
                f"x must be at least 2 x 2 when full=False and diagonal=False; "
                f"got shape {arr.shape}"
            )
    return _core.network_to_vector(arr, f, d)


def connection_names(v: Iterable[str], diagonal: bool = False) -> list[str]:
    """Name of every connection, "A & B", in upper-triangle order.

    Parameters
    ----------
    v : sequence of str
        Code names (a list, tuple, pandas Index, ...; not a single str), at
        most 65536 (65535 with `diagonal`). Names are used as they are.
    diagonal : bool, default False
        Include the self-connections "A & A".

    Returns
    -------
    list of str, length ``n_connections(len(v), diagonal)``

    Raises
    ------
    TypeError
        If `v` is not a sequence of str or `diagonal` is not a bool.
    ValueError
        If there are too many names.

    See Also
    --------
    vexa.windowed_networks : Networks whose columns follow this order.
    vexa.adjacency.connection_indices : The codes of each connection.

    Examples
    --------
    >>> connection_names(["X", "Y", "Z"])
    ['X & Y', 'X & Z', 'Y & Z']
    """
    d = _v.flag(diagonal, "diagonal")
    items = v if type(v) is list and all(type(s) is str for s in v) else _v.names(v, "v")
    limit = _MAX_CODES_DIAGONAL if d else _MAX_CODES
    if len(items) > limit:
        raise ValueError(f"v must hold at most {limit} names; got {len(items)}")
    return _core.connection_names(items, d)
