"""Projection of networks onto their principal axes."""

from __future__ import annotations

from collections.abc import Hashable
from dataclasses import dataclass
from typing import Any

import numpy as np
from _vexa import normalization

from . import _validation as _v
from .networks import FloatArray, Networks

__all__ = ["Projection", "project"]

# Loadings whose magnitudes agree to this relative margin count as tied when
# the sign is chosen, so that rounding cannot pick a different entry (and
# flip an axis) between two equal-looking inputs.
_TIE = 1e-9


@dataclass(frozen=True, eq=False, repr=False)
class Projection:
    """Units as points on the principal axes of their normalized networks.

    Made by :func:`project`. Plain attributes only, so a ``Projection``
    pickles.

    Attributes
    ----------
    points : ndarray of float64, shape (units, n_components)
        The coordinates of each unit on each axis.
    variance_explained : ndarray of float64, shape (n_components,)
        The fraction of the total variance of the centred, normalized networks
        that each axis holds; NaN when that total is 0 (all networks equal).
    loadings : ndarray of float64, shape (connections, n_components)
        The axes: one unit-length column per axis, one row per connection.
    centre : ndarray of float64, shape (connections,)
        The mean of the normalized networks the projection was fitted on;
        :meth:`transform` subtracts it.
    units : list or None
        The unit labels of the rows of `points`, when known.
    connection_names : list of str or None
        The names of the rows of `loadings`, when known.
    """

    points: FloatArray
    variance_explained: FloatArray
    loadings: FloatArray
    units: list[Hashable] | None
    connection_names: list[str] | None
    centre: FloatArray

    def transform(self, networks: Networks | Any) -> FloatArray:
        """Place networks in the fitted space.

        Each network is normalized to unit length (an all-zero network stays
        zero), the fitted ``centre`` is subtracted and the result is
        multiplied by ``loadings``. ``transform`` of the networks the
        projection was fitted on gives ``points`` (to rounding).

        Parameters
        ----------
        networks : Networks, array-like or pandas.DataFrame, shape (n, connections)
            Networks one per row, over the fitted connections. A DataFrame
            whose columns are the fitted connection names is read by name,
            in any column order.

        Returns
        -------
        ndarray of float64, shape (n, n_components)

        Raises
        ------
        TypeError
            `networks` is not real-valued.
        ValueError
            `networks` is not 2-D, has another number of connections, lacks
            a fitted connection (DataFrame), or holds NaN or infinities.

        Examples
        --------
        >>> p = project([[1.0, 0.0], [0.0, 1.0]], n_components=1)
        >>> p.transform([[2.0, 0.0], [1.0, 1.0]]).round(4)
        array([[0.7071],
               [0.    ]])
        """
        x = self._networks_in_space(networks)
        return (normalization.normalize_networks(x) - self.centre) @ self.loadings

    def _networks_in_space(self, networks: Networks | Any) -> FloatArray:
        """`networks` as a finite, writeable float64 matrix over the fitted connections."""
        names = self.connection_names
        columns: list[str] | None
        if isinstance(networks, Networks):
            x, columns = networks.unit_networks, networks.connection_names
        else:
            x, frame = _v.table(networks, "networks")
            columns = None if frame is None else [str(c) for c in frame.columns]
        if columns is not None and names is not None and columns != names:
            missing = [n for n in names if n not in columns]
            if missing or len(columns) != len(names):
                raise ValueError(
                    f"networks must have the fitted connections {names}; got columns {columns}"
                )
            x = np.ascontiguousarray(x[:, [columns.index(n) for n in names]])
        if x.shape[1] != self.loadings.shape[0]:
            raise ValueError(
                f"networks must have {self.loadings.shape[0]} columns (the fitted "
                f"connections); got shape {x.shape}"
            )
        _v.reject_nonfinite(x, "networks")
        return x if x.flags.writeable else x.copy()

    def __repr__(self) -> str:
        explained = ", ".join(f"{v:.3g}" for v in self.variance_explained)
        return (
            f"Projection(units={self.points.shape[0]}, "
            f"connections={self.loadings.shape[0]}, variance_explained=[{explained}])"
        )


def project(
    networks: Networks | Any, n_components: int = 2, *, allow_nan: bool = False
) -> Projection:
    """Project networks onto their first principal axes.

    Each network (row) is divided by its L2 norm (the core's
    ``normalize_networks``), the normalized networks are centred on their
    mean, and the result is decomposed by SVD: ``centred = U S Vt``. The
    points are ``U S``, the loadings the rows of ``Vt``, as columns.

    Parameters
    ----------
    networks : Networks, array-like or pandas.DataFrame, shape (units, connections)
        A :class:`Networks` (its ``unit_networks``), or networks one per row.
        A DataFrame's index and columns label the units and connections.
    n_components : int, default 2
        The number of axes, from 1 to min(units, connections).
    allow_nan : bool, default False
        Accept NaN and infinities under the core's rule: the row of a unit
        holding one becomes all zeros when normalized. By default they raise.

    Returns
    -------
    Projection
        ``points`` (units, n_components), ``variance_explained``
        (n_components,), ``loadings`` (connections, n_components), and the
        labels where known.

    Raises
    ------
    TypeError
        `networks` is not real-valued, or `n_components` is not an int.
    ValueError
        `networks` is not 2-D; `n_components` is outside 1 .. min(units,
        connections); `networks` holds NaN or infinities (their count and
        positions are given) and `allow_nan` is False.

    Notes
    -----
    Signs are deterministic: in each loading vector the entry of largest
    magnitude is positive (among entries tied to within a relative 1e-9, the
    first). ``variance_explained`` is the squared singular value of each axis
    over the sum of all squared singular values.

    Examples
    --------
    >>> p = project([[1.0, 0.0], [0.0, 1.0]], n_components=1)
    >>> p.points.round(4)
    array([[ 0.7071],
           [-0.7071]])
    >>> p.variance_explained
    array([1.])
    >>> p.loadings.round(4)
    array([[ 0.7071],
           [-0.7071]])
    """
    units: list[Hashable] | None = None
    names: list[str] | None = None
    if isinstance(networks, Networks):
        x = networks.unit_networks
        units, names = networks.units, networks.connection_names
    else:
        x, frame = _v.table(networks, "networks")
        if frame is not None:
            units = frame.index.tolist()
            names = [str(column) for column in frame.columns]
    largest = min(x.shape)
    k = _v.integer(
        n_components,
        "n_components",
        1,
        largest,
        floats=False,
        expected=f"an int from 1 to min(units, connections) = {largest}",
    )
    if not _v.flag(allow_nan, "allow_nan"):
        _v.reject_nonfinite(x, "networks", "zero the network of each unit holding one")
    if not x.flags.writeable:  # the core takes writable arrays only
        x = x.copy()

    normalized = normalization.normalize_networks(x)
    centre_of_fit = normalized.mean(axis=0)
    centred = normalized - centre_of_fit
    u, s, vt = np.linalg.svd(centred, full_matrices=False)
    loadings = vt[:k].T.copy()
    points = u[:, :k] * s[:k]
    magnitude = np.abs(loadings)
    lead = np.argmax(magnitude >= (1.0 - _TIE) * magnitude.max(axis=0), axis=0)
    flip = loadings[lead, np.arange(k)] < 0.0
    loadings[:, flip] *= -1.0
    points[:, flip] *= -1.0

    total = float(np.sum(s * s))
    explained = s[:k] ** 2 / total if total > 0.0 else np.full(k, np.nan)
    return Projection(
        centre=centre_of_fit,
        points=points,
        variance_explained=explained,
        loadings=loadings,
        units=units,
        connection_names=names,
    )
