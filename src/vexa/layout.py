"""The connection layout: which connections c codes make, and in which order."""

from __future__ import annotations

import functools
import math
from collections.abc import Iterable
from dataclasses import dataclass
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

__all__ = ["Layout"]

Kind = Literal["undirected", "ordered"]
_KINDS = ("undirected", "ordered")
_SEPARATOR = {"undirected": " & ", "ordered": " → "}


@dataclass(frozen=True)
class Layout:
    """The connections of a set of codes: how many, in which order, and their names.

    Every connection vector of vexa (the columns of ``Networks.unit_networks``,
    the rows of ``Projection.loadings``) follows the layout it is made with,
    which :class:`Networks` and :class:`Projection` carry as ``layout``.

    Undirected: the pairs (a, b), a < b, by the later code b, then by a:
    (0, 1), (0, 2), (1, 2), (0, 3), ...; c(c-1)/2 in all, named "A & B".
    Ordered: the connections a → b, a ≠ b, c(c-1) in all, named "A → B".
    Each undirected pair (a, b) at index u splits into a → b at 2u and
    b → a at 2u + 1: (0 → 1), (1 → 0), (0 → 2), (2 → 0), (1 → 2), ... So a
    network's undirected twin is the elementwise maximum (for line vectors)
    or sum of the two entries of each pair.

    Parameters
    ----------
    code_names : tuple of str
        One name per code.
    kind : {"undirected", "ordered"}, default "undirected"

    Attributes
    ----------
    size : int
        The number of connections.
    pairs : list of (int, int)
        The codes (a, b) of each connection, in order: undirected a < b;
        ordered the source a and the target b.

    Raises
    ------
    ValueError
        `kind` is not one of its choices.

    Examples
    --------
    >>> lay = Layout(("A", "B", "C"), "ordered")
    >>> lay.size, lay.names()[:3]
    (6, ['A → B', 'B → A', 'A → C'])
    >>> lay.index("C", "A"), lay.pairs[3]
    (3, (2, 0))
    >>> Layout(("A", "B", "C")).names()
    ['A & B', 'A & C', 'B & C']
    """

    code_names: tuple[str, ...]
    kind: Kind = "undirected"

    def __post_init__(self) -> None:
        object.__setattr__(self, "code_names", tuple(str(n) for n in self.code_names))
        if self.kind not in _KINDS:
            raise ValueError(f"kind must be 'undirected' or 'ordered'; got {self.kind!r}")

    @property
    def codes(self) -> int:
        """The number of codes."""
        return len(self.code_names)

    @property
    def ordered(self) -> bool:
        """Whether the connections are ordered (a → b)."""
        return self.kind == "ordered"

    @property
    def size(self) -> int:
        c = self.codes
        pairs = c * (c - 1) // 2
        return 2 * pairs if self.ordered else pairs

    @property
    def pairs(self) -> list[tuple[int, int]]:
        return list(_pairs(self.codes, self.ordered))

    def index(self, a: int | str, b: int | str) -> int:
        """The index of connection (a, b): undirected, of the pair in either order;
        ordered, of a → b.

        Parameters
        ----------
        a, b : int or str
            Codes by position (0 .. codes-1) or by name.

        Returns
        -------
        int

        Raises
        ------
        ValueError
            A code is not in the layout, or ``a == b``.

        Examples
        --------
        >>> Layout(("A", "B", "C")).index("C", "B")
        2
        """
        i, j = self._position(a, "a"), self._position(b, "b")
        if i == j:
            raise ValueError(f"a and b must be two different codes; got {a!r} twice")
        r, s = min(i, j), max(i, j)
        u = s * (s - 1) // 2 + r
        return 2 * u + (i > j) if self.ordered else u

    def names(self) -> list[str]:
        """The name of each connection: "A & B" undirected, "A → B" ordered.

        Returns
        -------
        list of str

        Examples
        --------
        >>> Layout(("x", "y"), "ordered").names()
        ['x → y', 'y → x']
        """
        sep, n = _SEPARATOR[self.kind], self.code_names
        return [f"{n[a]}{sep}{n[b]}" for a, b in self.pairs]

    def endpoints(self) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
        """The first and second code of every connection, as two index arrays.

        Returns
        -------
        (ndarray of intp, ndarray of intp), each of shape (size,)
            Undirected the lower and the upper code; ordered the source and
            the target.
        """
        pairs = np.array(self.pairs, dtype=np.intp).reshape(-1, 2)
        return pairs[:, 0], pairs[:, 1]

    def undirected(self) -> Layout:
        """The undirected layout of the same codes."""
        return Layout(self.code_names, "undirected")

    @classmethod
    def of_size(cls, size: int, kind: Kind = "undirected") -> Layout | None:
        """The layout of `kind` with `size` connections and codes named "0", "1", ...;
        None when no number of codes (two or more) makes `size` connections.

        Examples
        --------
        >>> Layout.of_size(6).code_names
        ('0', '1', '2', '3')
        >>> Layout.of_size(6, "ordered").code_names
        ('0', '1', '2')
        >>> Layout.of_size(5) is None
        True
        """
        c = most_codes(size // 2 if kind == "ordered" else size)
        lay = cls(tuple(str(j) for j in range(c)), kind)
        return lay if c >= 2 and lay.size == size else None

    def _position(self, code: Any, name: str) -> int:
        if isinstance(code, (int, np.integer)) and not isinstance(code, bool):
            if 0 <= code < self.codes:
                return int(code)
            raise ValueError(
                f"{name} must be a code position from 0 to {self.codes - 1}; got {code}"
            )
        try:
            return self.code_names.index(str(code))
        except ValueError:
            raise ValueError(
                f"{name} must be one of the codes {list(self.code_names)}; got {code!r}"
            ) from None

    def __repr__(self) -> str:
        return f"Layout({self.codes} codes, {self.kind}, {self.size} connections)"


def most_codes(pairs: int) -> int:
    """The largest number of codes c whose undirected pair count c(c-1)/2 is at
    most `pairs` (>= 0), in exact integer arithmetic.

    Examples
    --------
    >>> most_codes(6), most_codes(9), most_codes(2**31 - 1)
    (4, 4, 65536)
    """
    return (1 + math.isqrt(1 + 8 * pairs)) // 2


@functools.lru_cache(maxsize=16)
def _pairs(c: int, ordered: bool) -> list[tuple[int, int]]:
    undirected = [(a, b) for b in range(c) for a in range(b)]
    if not ordered:
        return undirected
    return [p for a, b in undirected for p in ((a, b), (b, a))]


def check_kind(layout: Layout, wanted: Iterable[str], what: str) -> None:
    """Raise ValueError when `what` does not support the kind of `layout`."""
    if layout.kind not in wanted:
        raise ValueError(f"{what} supports {' and '.join(wanted)} networks; got {layout.kind} ones")
