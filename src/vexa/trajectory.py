"""Trajectories: planar parametric polynomial curves (fitting, evaluation,
derivatives, distances), lagged following of time-stamped point sequences,
and the correlation of two sets of pairwise distances.

A curve is a pair of coefficient vectors (x, y), each a power series in the
curve parameter t, lowest power first, as `fit_poly` returns them; an empty
vector is the zero polynomial.

Results are plain dicts, as the core returns them; `fit_poly_frame` and
`sweep_signed_turn_lags_frame` give their tidy forms as DataFrames.
"""

from __future__ import annotations

import functools
import math
import warnings
from collections.abc import Callable
from typing import Any, NoReturn, TypedDict, cast

import numpy as np
import pandas as pd
from _vexa import trajectory as _core
from numpy.polynomial import legendre as _legendre
from numpy.polynomial import polynomial as _polynomial

from . import _validation as _v
from ._validation import SHORT, ArrayLike, Float64Array

__all__ = [
    "PolyFit",
    "CurveDerivatives",
    "TurnLag",
    "TurnLagSweep",
    "fit_poly",
    "eval_curve",
    "eval_derivatives",
    "integrated_distance",
    "lagged_distance",
    "signed_turn_lag",
    "sweep_signed_turn_lags",
    "dist_dist_correlation",
    "fit_poly_frame",
    "sweep_signed_turn_lags_frame",
]

# Largest accepted lag of lagged_distance (exclusive): beyond it the overlap
# of the two parameter ranges is too short to average over. The core's own
# limit is the same; the docstrings quote this value.
_MAX_LAG = 0.999
# Natural log of the largest double: powers beyond it overflow.
_LOG_MAX = math.log(np.finfo(np.float64).max)
# 2 * max_lag + 1 lags must count in 32 bits.
_MAX_SWEEP_LAG = (_v.INT32_MAX - 1) // 2
# fit_poly's coefficients must reproduce its fitted points to this relative
# accuracy, or it warns.
_REPRODUCE_RTOL = 1e-9


# The result records: one declaration each, of the keys the core's dicts
# carry, in their order (tests hold the two equal); the functions' docstrings
# point here.


class PolyFit(TypedDict):
    """The fitted curve returned by `fit_poly` (a plain dict).

    Keys: "degree" (int), "coeffs_x" and "coeffs_y" (shape (degree + 1,),
    power series in t), "basis" (str), "basis_alpha" (shape (degree,); (0,)
    for the raw basis), "basis_norm2" (shape (degree + 2,); (0,) for the raw
    basis), "cv_error" and "aic" (float, at the chosen degree), "t" (shape
    (n,), the values used) and "fitted_points" (shape (n, 2)).
    :func:`fit_poly_frame` gives the coefficients as a DataFrame.
    """

    degree: int
    coeffs_x: Float64Array
    coeffs_y: Float64Array
    basis: str
    basis_alpha: Float64Array
    basis_norm2: Float64Array
    cv_error: float
    aic: float
    t: Float64Array
    fitted_points: Float64Array


class CurveDerivatives(TypedDict):
    """Derivatives returned by `eval_derivatives` (a plain dict).

    Keys: "t", "vx", "vy", "speed", "ax", "ay", "heading_rate" and
    "curvature", each of shape (m,); "t" is a copy of the parameter values.
    """

    t: Float64Array
    vx: Float64Array
    vy: Float64Array
    speed: Float64Array
    ax: Float64Array
    ay: Float64Array
    heading_rate: Float64Array
    curvature: Float64Array


class TurnLag(TypedDict):
    """Result of `signed_turn_lag` (a plain dict).

    Keys: "mean_distance" (float) and "valid_count" (int, the number of A
    points that found a partner).
    """

    mean_distance: float
    valid_count: int


class TurnLagSweep(TypedDict):
    """Result of `sweep_signed_turn_lags` (a plain dict).

    Keys: "best_lag" (int), "min_mean_distance" (float), "lags",
    "mean_distances" and "valid_counts" (float64, shape (2 * max_lag + 1,),
    lags in increasing order). :func:`sweep_signed_turn_lags_frame` gives it
    as a DataFrame, one row per lag.
    """

    best_lag: int
    min_mean_distance: float
    lags: Float64Array
    mean_distances: Float64Array
    valid_counts: Float64Array


def fit_poly(
    points: ArrayLike,
    t: ArrayLike | None = None,
    max_degree: int = 3,
    fixed_degree: int = 0,
    criterion: str = "loocv",
    basis: str = "orthogonal",
    *,
    allow_nan: bool = False,
) -> PolyFit:
    """Fit a planar parametric polynomial curve (x(t), y(t)) to a sequence of
    points by least squares.

    The degree is `fixed_degree` when it is 1 or more; otherwise it is
    chosen from 1 to ``min(max(n - 2, 1), max_degree)`` by leave-one-out
    cross-validation ("loocv", the PRESS sum of both coordinates) or by the
    information criterion ("aic"); ties keep the lower degree. The
    orthogonal basis is R's ``poly``; both bases give the same curve up to
    rounding when the fit is well conditioned.

    Parameters
    ----------
    points : array-like, shape (n, 2)
        Successive positions (x, y), n >= 2.
    t : array-like, shape (n,), optional
        Parameter value of each point (any order, repeats allowed, finite).
        None (default): n evenly spaced values from 0 to 1.
    max_degree : int, default 3
        Highest degree tried by the selection, >= 1.
    fixed_degree : int, default 0
        0 selects the degree; 1 <= fixed_degree <= n - 1 fixes it.
    criterion : {"loocv", "aic"}, default "loocv"
    basis : {"orthogonal", "raw"}, default "orthogonal"
        The orthogonal basis needs every degree tried to be below the number
        of distinct values of `t`.
    allow_nan : bool, keyword-only, default False
        NaN in `points` raises by default: it would turn every criterion into
        NaN, and the selection would then keep degree 1. True lets it
        propagate.

    Returns
    -------
    PolyFit
        A dict with the keys `PolyFit` describes.

    Raises
    ------
    TypeError
        If an argument has the wrong type.
    ValueError
        If `points` is not (n, 2) with n >= 2 or holds NaN without
        `allow_nan`; `t` is not finite or does not have one value per point;
        a degree is out of range; `criterion` or `basis` is not one of its
        choices; `t` has too few distinct values for the orthogonal basis; or
        `t` or `points` are so large that the fit overflows.

    Warns
    -----
    UserWarning
        When `t` lies far from zero for its span (its largest ``|t|`` above
        ``max(t) - min(t)``, as calendar years do) and the power-series
        coefficients reproduce "fitted_points" only to worse than 1e-9
        relative. Rescaling t, e.g. ``(t - t[0]) / (t[-1] - t[0])``, avoids it.

    See Also
    --------
    vexa.trajectory.fit_poly_frame : The fitted coefficients as a DataFrame.
    vexa.trajectory.eval_curve : The fitted curve evaluated.
    vexa.trajectory.eval_derivatives : Its derivatives.
    vexa.trajectory.fit_poly_frame : The coefficients as a DataFrame.

    Examples
    --------
    >>> fit = fit_poly([[0, 0], [1, 1], [2, 4], [3, 9]], t=[0, 1, 2, 3], fixed_degree=2)
    >>> fit["degree"], fit["coeffs_y"].round(6).tolist() == [0, 0, 1]
    (2, True)
    """
    pts = _v.points2d(points, "points")
    n = pts.shape[0]
    if n < 2:
        raise ValueError(f"points must have at least 2 rows; got shape {pts.shape}")
    top = _v.integer(max_degree, "max_degree", 1)
    fixed = _v.integer(fixed_degree, "fixed_degree", 0)
    if fixed > n - 1:
        raise ValueError(
            f"fixed_degree must be at most the number of points - 1 ({n - 1}); got {fixed}"
        )
    crit = _v.text_choice(criterion, "criterion", ("loocv", "aic"))
    base = _v.text_choice(basis, "basis", ("orthogonal", "raw"))
    nan_ok = _v.flag(allow_nan, "allow_nan")
    highest = fixed if fixed else min(max(n - 2, 1), top)
    t_size = 0.0
    if t is None:
        tv = None
    else:
        tv = _v.array1d(t, "t")
        if tv.shape[0] != n:
            raise ValueError(f"t must have one value per point ({n}); got length {tv.shape[0]}")
        t_size = _check_fit_times(tv, highest)
    try:
        fit = cast(PolyFit, _core.fit_poly(pts, tv, top, fixed, crit, base))
    except (ValueError, RuntimeError) as err:
        # The core finds, as it fits, whether the powers of t are independent
        # enough to solve for; too few distinct values of t for the
        # orthogonal basis is the case to name.
        if base == "orthogonal" and tv is not None:
            distinct = len(np.unique(tv))
            if highest >= distinct:
                raise ValueError(
                    f"t must have more distinct values than the highest degree tried "
                    f"({highest}) for the orthogonal basis; got {distinct} distinct values"
                ) from None
        raise ValueError(
            f"t cannot carry a{'n' if base == 'orthogonal' else ''} {base} basis up to degree "
            f"{highest}: its powers are numerically dependent ({err})"
        ) from None
    if not math.isfinite(fit["cv_error"]):
        # A NaN in the points makes the cross-validation error NaN: the check
        # for it waits until then, as the fit costs no more with one. With
        # finite points, the sums of the fit overflowed (the criteria hold
        # the squared residuals), so the criteria cannot choose.
        if _v.holds_nan(pts):
            if not nan_ok:
                _v.nan_error(pts, "points", "let NaN propagate into the fit")
        else:
            size = float(np.abs(pts).max())
            raise ValueError(
                f"points must be of moderate magnitude; got a largest |points| of {size}, "
                f"whose fit of degree {fit['degree']} overflows"
            )
    if t_size:
        _warn_if_unreproduced(fit, t_size)
    return fit


def _check_fit_times(tv: Float64Array, highest: int) -> float:
    """t must be finite, and its powers up to twice the highest degree tried
    (the Gram matrix) must not overflow. Returns the largest |t| when it lies
    beyond the span of t (t far from zero for its span, the case whose power
    series may not give back the fitted points), else 0.0."""
    if len(tv) < SHORT:
        # One list serves every test: a finite sum, then the exact test only
        # when it is not (see _v.all_finite).
        items = tv.tolist()
        if not math.isfinite(sum(items)):
            _v.reject_nonfinite(tv, "t")
        low, high = min(items), max(items)
    else:
        _v.reject_nonfinite(tv, "t")
        low, high = float(tv.min()), float(tv.max())
    t_size = max(-low, high)
    if t_size > 1.0 and 2.0 * highest * math.log(t_size) > _LOG_MAX:
        raise ValueError(
            f"t must be of moderate magnitude; got a largest |t| of {t_size}, "
            f"whose powers up to {2 * highest} overflow"
        )
    return t_size if t_size > high - low else 0.0


def _warn_if_unreproduced(fit: PolyFit, t_size: float) -> None:
    """Warn when the power-series coefficients do not give back the fitted
    points: a t far from zero for its span makes them large and cancelling.

    Evaluated at |t| up to t_size, the terms c_k t**k of a coordinate come to
    about max_k |c_k| t_size**k each, and their sum loses that times the
    precision (the square of the number of terms, at most, over both rounding the
    coefficients and evaluating them). Only when that bound reaches the
    tolerance of the points' size are the points recomputed and compared.
    """
    fitted = fit["fitted_points"]
    terms = 0.0
    for coeffs in (fit["coeffs_x"].tolist(), fit["coeffs_y"].tolist()):
        power = 1.0
        for c in coeffs:
            terms = max(terms, abs(c) * power)
            power *= t_size
    bound = len(fit["coeffs_x"]) ** 2 * _EPS * terms
    # Any fitted value bounds the size of the points from below.
    if bound <= _REPRODUCE_RTOL * max(abs(fitted.item(0)), abs(fitted.item(1))):
        return
    curve = _core.eval_curve(fit["coeffs_x"], fit["coeffs_y"], fit["t"])
    scale = float(np.abs(fitted).max(initial=0.0))
    gap = float(np.abs(curve - fitted).max(initial=0.0))
    if gap > _REPRODUCE_RTOL * scale:
        tv = fit["t"]
        largest = max(float(np.abs(c).max(initial=0.0)) for c in (fit["coeffs_x"], fit["coeffs_y"]))
        warnings.warn(
            f"fit_poly: the coefficients (largest {largest:.3g}) reproduce the fitted points "
            f"only to {gap / scale:.2g} relative, above {_REPRODUCE_RTOL:g}: t is badly scaled "
            f"for a power series. Rescale it, e.g. t = (t - {float(tv.min())!r}) / "
            f"{float(np.ptp(tv))!r} (subtract the first time, divide by the span)",
            UserWarning,
            stacklevel=3,
        )


def eval_curve(coeffs_x: ArrayLike, coeffs_y: ArrayLike, t_eval: ArrayLike) -> Float64Array:
    """Points of a curve at the given parameter values.

    Each coordinate is evaluated as its power series (terms added lowest
    power first). NaN and infinities propagate, except into a constant term.

    Parameters
    ----------
    coeffs_x, coeffs_y : array-like, shape (L,)
        Power-series coefficients of x(t) and y(t), lowest power first; the
        two may differ in length.
    t_eval : array-like, shape (m,)
        Parameter values, any order.

    Returns
    -------
    ndarray of float64, shape (m, 2)
        Row i is (x(t_i), y(t_i)).

    Raises
    ------
    TypeError
        If an argument does not hold real numbers.
    ValueError
        If an argument is not 1-D.

    See Also
    --------
    vexa.trajectory.fit_poly : Fits the curve.
    vexa.trajectory.eval_derivatives : Its derivatives.

    Examples
    --------
    >>> eval_curve([0, 1], [0, 0, 1], [0, 1, 2]).tolist()
    [[0.0, 0.0], [1.0, 1.0], [2.0, 4.0]]
    """
    return _core.eval_curve(
        _v.array1d(coeffs_x, "coeffs_x"),
        _v.array1d(coeffs_y, "coeffs_y"),
        _v.array1d(t_eval, "t_eval"),
    )


def eval_derivatives(
    coeffs_x: ArrayLike, coeffs_y: ArrayLike, t_eval: ArrayLike
) -> CurveDerivatives:
    """Velocity, acceleration, speed, heading rate and curvature of a curve.

    heading_rate is ``ay*vx - ax*vy`` (not divided by the squared speed);
    curvature is ``heading_rate / speed**3``, and 0.0 where ``speed**3`` is at
    most 1e-12 (or NaN).

    Parameters
    ----------
    coeffs_x, coeffs_y : array-like, shape (L,)
        Power-series coefficients of x(t) and y(t), lowest power first.
    t_eval : array-like, shape (m,)
        Parameter values.

    Returns
    -------
    CurveDerivatives
        A dict with the keys `CurveDerivatives` describes.

    Raises
    ------
    TypeError
        If an argument does not hold real numbers.
    ValueError
        If an argument is not 1-D.

    See Also
    --------
    vexa.trajectory.eval_curve : The curve itself.
    vexa.trajectory.fit_poly : Fits the curve.

    Examples
    --------
    >>> d = eval_derivatives([0, 1], [0, 0, 1], [0.0])
    >>> float(d["speed"][0]), float(d["curvature"][0])
    (1.0, 2.0)
    """
    result = _core.eval_derivatives(
        _v.array1d(coeffs_x, "coeffs_x"),
        _v.array1d(coeffs_y, "coeffs_y"),
        _v.array1d(t_eval, "t_eval"),
    )
    return cast(CurveDerivatives, result)


def _finite(x: object, name: str) -> float:
    value = _v.real(x, name)
    if math.isinf(value):
        raise ValueError(f"{name} must be finite; got {value}")
    return value


# Gauss-Legendre rules on [-1, 1]: each piece of the distance integral takes
# the 32-point sum, and the 16-point sum beside it bounds its error.
_X16, _W16 = _legendre.leggauss(16)
_X32, _W32 = _legendre.leggauss(32)
_X48 = np.concatenate((_X32, _X16))
# Both sums of 48 values in one product: column 0 the 32-point weights,
# column 1 the 16-point ones.
_W48 = np.zeros((48, 2))
_W48[:32, 0] = _W32
_W48[32:, 1] = _W16
# Accepted error of the 16-point sum: this share of the whole integral, in
# proportion to the piece's length (the 32-point sum kept is far closer).
_DISTANCE_RTOL = 1e-14
# Limits of the bisection: halvings of a piece, and pieces in work at once.
_MAX_HALVINGS = 60
_MAX_PIECES = 4096
_EPS = float(np.finfo(np.float64).eps)
# Breakpoints around a bend of the distance, in units of its width.
_GRADING = 4.0 ** np.arange(40)
_NO_KINKS = np.empty(0)


def _shifted(c: Float64Array, shift: float) -> Float64Array:
    """Coefficients of c(t - shift) in powers of t (Horner's scheme on
    polynomials)."""
    out = c[-1:].copy()
    for k in range(len(c) - 2, -1, -1):
        nxt = np.empty(len(out) + 1)
        nxt[1:] = out
        nxt[0] = c[k]
        nxt[:-1] -= shift * out
        out = nxt
    return out


def _minus(a: Float64Array, b: Float64Array) -> Float64Array:
    out = np.zeros(max(len(a), len(b), 1))
    out[: len(a)] += a
    out[: len(b)] -= b
    return out


def _horner(c: Float64Array, t: Float64Array) -> Float64Array:
    values = np.full(t.shape, c[-1])
    for k in range(len(c) - 2, -1, -1):
        values *= t
        values += c[k]
    return values


def _kinks(dx: Float64Array, dy: Float64Array, lo: float, hi: float) -> Float64Array:
    """Breakpoints in (lo, hi) for the distance sqrt(dx^2 + dy^2), sorted.

    Curves that meet give a real (double) root of dx^2 + dy^2, a kink of the
    distance; curves that pass close give a pair of roots just off the real
    axis, a sharp bend. Each root whose real part r lies in the interval and
    whose imaginary part e is within the interval's length of it gives r,
    and r +- e * 4**k (k = 0, 1, ...) within the interval: pieces that grow
    with their distance from the bend, on each of which the distance is
    smooth at the scale of the piece, so the sums agree without halving.
    """
    scale = max(np.abs(dx).max(), np.abs(dy).max())
    if scale == 0.0:
        return _NO_KINKS
    sx, sy = dx / scale, dy / scale  # the same roots, without overflow
    n = max(len(sx), len(sy))
    q = np.zeros(2 * n - 1)
    q[: 2 * len(sx) - 1] += np.convolve(sx, sx)
    q[: 2 * len(sy) - 1] += np.convolve(sy, sy)
    nonzero = np.flatnonzero(q)
    if len(nonzero) == 0 or nonzero[-1] == 0:
        return _NO_KINKS
    roots = _polynomial.polyroots(q[: nonzero[-1] + 1])
    near = (roots.real > lo) & (roots.real < hi) & (np.abs(roots.imag) <= hi - lo)
    if not near.any():
        return _NO_KINKS
    span = hi - lo
    # Imaginary parts from rounding (a double root splits by about the
    # square root of the precision) are as good as a kink at the real part.
    width = np.maximum(np.abs(roots.imag[near]), 1e-9 * span)
    steps = _GRADING[: max(1, int(math.log(span / width.min(), 4)) + 2)]
    offsets = np.concatenate((-steps, [0.0], steps))
    points = (roots.real[near][:, None] + width[:, None] * offsets).ravel()
    return np.unique(points[(points > lo) & (points < hi)])


# The coefficient vectors of two curves: A's x and y, then B's.
_Curves = tuple[Float64Array, Float64Array, Float64Array, Float64Array]


def _one_piece(coeffs: _Curves, lo: float, hi: float, shift: float) -> float | None:
    """The 32-point sum over the whole of [lo, hi] of |A(t) - B(t - shift)|
    when the 16-point sum agrees with it to the tolerance, else None.

    Curves that do not meet or pass close end here: the distance is smooth
    on the interval. The nodes' powers are formed once, and each curve is a
    product with its coefficients: a few NumPy calls whatever the degree.
    """
    ax, ay, bx, by = coeffs
    terms = max(len(ax), len(ay), len(bx), len(by))
    powers = _node_powers if terms <= _CACHED_TERMS else _node_powers.__wrapped__
    at_a, at_b = powers(lo, hi, shift, terms)
    dx = at_a[:, : len(ax)].dot(ax) - at_b[:, : len(bx)].dot(bx)
    dy = at_a[:, : len(ay)].dot(ay) - at_b[:, : len(by)].dot(by)
    g32, g16 = np.hypot(dx, dy).dot(_W48).tolist()
    half = 0.5 * (hi - lo)
    if abs(g32 - g16) <= max(_DISTANCE_RTOL, 64 * _EPS) * g32:
        return float(half * g32)
    return None


# Node powers are kept for curves of up to this many coefficients (48 x 64
# values, 24 kB, for each of the intervals kept).
_CACHED_TERMS = 64


@functools.lru_cache(maxsize=64)
def _node_powers(
    lo: float, hi: float, shift: float, terms: int
) -> tuple[Float64Array, Float64Array]:
    """Powers 0 .. terms - 1 of the 48 nodes on [lo, hi], and of the nodes
    less shift (the same array when shift is 0). Kept for the intervals
    last used: most calls integrate over [0, 1] or over the same lags."""
    nodes = _X48 * (0.5 * (hi - lo)) + 0.5 * (lo + hi)
    powers = np.arange(float(terms))
    at_a = nodes[:, None] ** powers
    at_b = (nodes - shift)[:, None] ** powers if shift else at_a
    at_a.flags.writeable = at_b.flags.writeable = False
    return at_a, at_b


def _distance_integral(
    ax: Float64Array,
    ay: Float64Array,
    bx: Float64Array,
    by: Float64Array,
    lo: float,
    hi: float,
    shift: float,
) -> float:
    """Integral over [lo, hi] of |A(t) - B(t - shift)|, for lo < hi, when
    the sums over the whole interval (`_one_piece`) do not agree.

    Each piece of the interval is halved until the 16- and 32-point
    Gauss-Legendre sums on it agree to its share of the tolerance. Between
    the places where the curves meet the distance is the square root of a
    positive polynomial, smooth; the interval is split first where the
    curves meet or pass close (a kink or a sharp bend), so that few halvings
    remain.
    """
    if shift:
        bx, by = _shifted(bx, shift), _shifted(by, shift)
    # The differences as power series in t: two evaluations per node, not four.
    dx, dy = _minus(ax, bx), _minus(ay, by)
    span = hi - lo
    edges = np.concatenate(([lo], _kinks(dx, dy, lo, hi), [hi]))
    a, b = edges[:-1], edges[1:]
    total = 0.0
    for _ in range(_MAX_HALVINGS):
        mids, halves = 0.5 * (a + b), 0.5 * (b - a)
        nodes = mids[:, None] + halves[:, None] * _X48
        values = np.hypot(_horner(dx, nodes), _horner(dy, nodes))
        g32s = halves * (values[:, :32] @ _W32)
        g16s = halves * (values[:, 32:] @ _W16)
        # A piece is done when the two sums agree to its share of the
        # tolerance, or to rounding, or when it can no longer be halved.
        share = _DISTANCE_RTOL * (total + g32s.sum()) * (2 * halves / span)
        done = np.abs(g32s - g16s) <= np.maximum(share, 64 * _EPS * g32s)
        done |= halves <= 4 * _EPS * np.abs(mids)
        total += g32s[done].sum()
        keep = ~done
        if not keep.any():
            return float(total)
        if np.count_nonzero(keep) > _MAX_PIECES:
            break
        a, b, mids = a[keep], b[keep], mids[keep]
        a, b = np.concatenate((a, mids)), np.concatenate((mids, b))
    return float(total + g32s[keep].sum())


def _distance_or_core(
    core: Callable[..., float],
    coeffs: _Curves,
    lo: float,
    hi: float,
    shift: float,
    *args: float,
) -> float:
    """The accurate integral when every coefficient is finite; otherwise the
    core's rule, whose NaN or infinity shows."""
    if not _v.all_finite(np.concatenate(coeffs)):
        return core(*coeffs, *args)
    whole = _one_piece(coeffs, lo, hi, shift)
    if whole is not None:
        return whole
    return _distance_integral(*coeffs, lo, hi, shift)


def integrated_distance(
    coeffs_ax: ArrayLike,
    coeffs_ay: ArrayLike,
    coeffs_bx: ArrayLike,
    coeffs_by: ArrayLike,
    t_start: float = 0.0,
    t_end: float = 1.0,
) -> float:
    """Integral over [t_start, t_end] of the distance between curves A and B
    at equal parameter values.

    The integral, not the mean: constant curves at distance D give
    ``D * (t_end - t_start)``. An empty interval gives 0.0.

    The distance has a kink wherever the curves meet, and bends sharply
    where they pass close. The interval is split there (at the real parts of
    the roots of the squared distance, a polynomial in t) and each piece is
    integrated by Gauss-Legendre sums, halved until they agree to about
    1e-14 of the integral. The result is accurate to about 1e-12 relative
    for curves that cross or touch too, where `_vexa`'s function, one
    32-point sum over the whole interval, can be off by 1e-3 relative. A
    NaN or infinite coefficient gives that function's result (NaN or
    infinite).

    Parameters
    ----------
    coeffs_ax, coeffs_ay : array-like, shape (L,)
        Curve A.
    coeffs_bx, coeffs_by : array-like, shape (L,)
        Curve B.
    t_start, t_end : float, default 0.0 and 1.0
        Finite interval bounds, t_start <= t_end.

    Returns
    -------
    float

    Raises
    ------
    TypeError
        If an argument has the wrong type.
    ValueError
        If a coefficient array is not 1-D, a bound is not finite, or
        t_start > t_end.

    See Also
    --------
    vexa.trajectory.lagged_distance : The distance at a lag.

    Examples
    --------
    >>> round(integrated_distance([0], [0], [3], [4], 0.0, 2.0), 12)
    10.0
    >>> round(integrated_distance([0, 1], [], [1, -1], []), 12)  # crossing at t = 0.5
    0.5
    """
    start = _finite(t_start, "t_start")
    end = _finite(t_end, "t_end")
    if start > end:
        raise ValueError(f"t_start must not exceed t_end; got t_start={start}, t_end={end}")
    coeffs = (
        _v.array1d(coeffs_ax, "coeffs_ax"),
        _v.array1d(coeffs_ay, "coeffs_ay"),
        _v.array1d(coeffs_bx, "coeffs_bx"),
        _v.array1d(coeffs_by, "coeffs_by"),
    )
    if start == end:
        return 0.0
    return _distance_or_core(_core.integrated_distance, coeffs, start, end, 0.0, start, end)


def lagged_distance(
    coeffs_fol_x: ArrayLike,
    coeffs_fol_y: ArrayLike,
    coeffs_ldr_x: ArrayLike,
    coeffs_ldr_y: ArrayLike,
    lag: float = 0.0,
) -> float:
    """Mean distance between a follower at t and the leader at t - lag, over
    t in [lag, 1] (curves parametrised on [0, 1], as `fit_poly` makes them).

    A positive lag means the follower trails the leader. With lag 0 this is
    `integrated_distance` over [0, 1], and it is integrated the same way:
    split where the curves (the leader delayed by `lag`) meet, to about
    1e-12 relative, where `_vexa`'s function uses one 32-point sum.

    Parameters
    ----------
    coeffs_fol_x, coeffs_fol_y : array-like, shape (L,)
        The follower curve.
    coeffs_ldr_x, coeffs_ldr_y : array-like, shape (L,)
        The leader curve.
    lag : float, default 0.0
        In [0, 0.999).

    Returns
    -------
    float

    Raises
    ------
    TypeError
        If an argument has the wrong type.
    ValueError
        If a coefficient array is not 1-D or `lag` is outside [0, 0.999).

    See Also
    --------
    vexa.trajectory.integrated_distance : The distance over a span.
    vexa.trajectory.signed_turn_lag : The lag between two paths.

    Examples
    --------
    >>> round(lagged_distance([0], [0], [3], [4], lag=0.5), 12)
    5.0
    """
    value = _v.real(lag, "lag")
    if not 0.0 <= value < _MAX_LAG:
        raise ValueError(f"lag must be in [0, {_MAX_LAG}); got {lag!r}")
    coeffs = (
        _v.array1d(coeffs_fol_x, "coeffs_fol_x"),
        _v.array1d(coeffs_fol_y, "coeffs_fol_y"),
        _v.array1d(coeffs_ldr_x, "coeffs_ldr_x"),
        _v.array1d(coeffs_ldr_y, "coeffs_ldr_y"),
    )
    value += 0.0  # -0.0 is lag 0
    integral = _distance_or_core(_core.lagged_distance, coeffs, value, 1.0, value, value)
    return integral / (1.0 - value) if math.isfinite(integral) else integral


_LAG_NAN_RULE = "let NaN through (a NaN time in A has no partner, one in B ends the search)"
_NDARRAY = np.ndarray
_F64 = np.dtype(np.float64)
_LESS_EQUAL = np.less_equal

# A turn-lag function of the core: (pts_a, pts_b, times_a, times_b, lag or
# max_lag) -> result.
_TurnLagCore = Callable[
    [Float64Array, Float64Array, Float64Array, Float64Array, int], dict[str, Any]
]


def _turn_lags(
    core: _TurnLagCore,
    pts_a: ArrayLike,
    pts_b: ArrayLike,
    times_a: ArrayLike,
    times_b: ArrayLike,
    lag: int,
    nan_ok: bool,
) -> tuple[dict[str, Any], Float64Array, Float64Array]:
    """Checks the arrays of a turn-lag call and calls the core on them;
    returns its result, and pts_a and pts_b as the core took them."""
    # Writeable float64 arrays of the right shapes go to the core as they
    # are: the tests of _v.points2d and _v.array1d, written out for the four
    # (calling them would cost more than testing). Anything else, read-only
    # memory included, is converted (and copied) by them.
    if (
        type(pts_a) is _NDARRAY
        and type(pts_b) is _NDARRAY
        and type(times_a) is _NDARRAY
        and type(times_b) is _NDARRAY
        and pts_a.dtype is _F64
        and pts_b.dtype is _F64
        and times_a.dtype is _F64
        and times_b.dtype is _F64
        and pts_a.ndim == 2
        and pts_b.ndim == 2
        and times_a.ndim == 1
        and times_b.ndim == 1
        and pts_a.shape[1] == 2
        and pts_b.shape[1] == 2
        and pts_a.flags.writeable
        and pts_b.flags.writeable
        and times_a.flags.writeable
        and times_b.flags.writeable
    ):
        a, b, ta, tb = pts_a, pts_b, times_a, times_b
    else:
        a = _v.points2d(pts_a, "pts_a")
        b = _v.points2d(pts_b, "pts_b")
        ta = _v.array1d(times_a, "times_a")
        tb = _v.array1d(times_b, "times_b")
    n_b = len(tb)
    if len(ta) != len(a):
        _one_time_per_row("times_a", ta, "pts_a", a)
    if n_b != len(b):
        _one_time_per_row("times_b", tb, "pts_b", b)
    # Every point of A searches B's times afresh, so only B's order matters;
    # the search stops at the first later time, so B must be ascending. One
    # test passes ascending times without NaN; the rest are searched.
    if n_b < SHORT:
        # Sorting leaves ascending times as they are, and a NaN is unequal to
        # the NaN of a fresh copy.
        items = tb.tolist()
        items.sort()
        ascending = items == tb.tolist()
    else:
        # A NaN compares false: one comparison ufunc and a count.
        ascending = np.count_nonzero(_LESS_EQUAL(tb[:-1], tb[1:])) == n_b - 1
    if not nan_ok:
        _v.reject_nan(ta, "times_a", _LAG_NAN_RULE)
    if not ascending:
        _search_times(tb, nan_ok)
    return core(a, b, ta, tb, lag), a, b


def _one_time_per_row(
    times_name: str, times: Float64Array, pts_name: str, pts: Float64Array
) -> NoReturn:
    raise ValueError(
        f"{times_name} must have one time per row of {pts_name} ({pts.shape[0]}); "
        f"got length {times.shape[0]}"
    )


def _search_times(tb: Float64Array, nan_ok: bool) -> None:
    """Raise for a NaN in times_b where NaN is refused, or for times_b out of
    order; return when neither is there."""
    if not nan_ok:
        _v.reject_nan(tb, "times_b", _LAG_NAN_RULE)
    down = np.flatnonzero(tb[1:] < tb[:-1])
    if len(down):
        at = int(down[0]) + 1
        raise ValueError(
            f"times_b must be in ascending order; got {tb[at]} after {tb[at - 1]} at index {at}"
        )


def signed_turn_lag(
    pts_a: ArrayLike,
    pts_b: ArrayLike,
    times_a: ArrayLike,
    times_b: ArrayLike,
    delta: int,
    *,
    allow_nan: bool = False,
) -> TurnLag:
    """How closely trajectory A follows trajectory B at a lag of `delta` time
    units.

    Each point of A is paired with the latest point of B stamped at or before
    ``time - delta``; the result is the mean distance over the pairs. A
    positive delta means A trails B. No pairs gives mean 0.0 and count 0.

    Parameters
    ----------
    pts_a, pts_b : array-like, shape (n_a, 2) and (n_b, 2)
        Points (x, y) of A and B.
    times_a, times_b : array-like, shape (n_a,) and (n_b,)
        One time stamp per point; `times_b` in ascending order (each point
        of A looks for its partner by scanning B's times from the start).
    delta : int
        The lag, a whole number of time units (integral floats count).
    allow_nan : bool, keyword-only, default False
        A NaN time raises by default. True lets it through: a NaN time in A
        has no partner, one in B ends the partner search there. NaN
        coordinates are accepted either way: a paired point with a NaN
        coordinate makes the mean NaN.

    Returns
    -------
    TurnLag
        A dict with the keys `TurnLag` describes.

    Raises
    ------
    TypeError
        If an argument has the wrong type.
    ValueError
        If point arrays are not (n, 2), times are not 1-D or not one per
        point, `times_b` is not ascending, a time is NaN without
        `allow_nan`, or `delta` is not an integer.

    See Also
    --------
    vexa.trajectory.sweep_signed_turn_lags : Every lag up to a maximum.
    vexa.following : Who follows whom, with a p-value.

    Examples
    --------
    >>> pts = [[0, 0], [1, 0], [2, 0]]
    >>> signed_turn_lag(pts, pts, [0, 1, 2], [0, 1, 2], 1)
    {'mean_distance': 1.0, 'valid_count': 2}
    """
    lag = _v.integer(delta, "delta")
    nan_ok = _v.flag(allow_nan, "allow_nan")
    core = _core.signed_turn_lag
    result, _, _ = _turn_lags(core, pts_a, pts_b, times_a, times_b, lag, nan_ok)
    # A NaN coordinate of a paired point makes the mean NaN, which shows; an
    # unpaired point takes no part, whatever its coordinates.
    return cast(TurnLag, result)


def sweep_signed_turn_lags(
    pts_a: ArrayLike,
    pts_b: ArrayLike,
    times_a: ArrayLike,
    times_b: ArrayLike,
    max_lag: int = 15,
    *,
    min_pairs: int = 1,
    allow_nan: bool = False,
) -> TurnLagSweep:
    """`signed_turn_lag` for every lag from -max_lag to +max_lag, and the lag
    with the smallest mean distance.

    A lag with fewer than `min_pairs` pairs has mean distance NaN and does
    not compete; on a tie the most negative lag wins. When no lag competes,
    best_lag is 0 and min_mean_distance NaN.

    Parameters
    ----------
    pts_a, pts_b : array-like, shape (n_a, 2) and (n_b, 2)
        Points (x, y) of A and B.
    times_a, times_b : array-like, shape (n_a,) and (n_b,)
        One time stamp per point; `times_b` in ascending order.
    max_lag : int, default 15
        Largest lag, >= 1.
    min_pairs : int, keyword-only, default 1
        The fewest pairs a lag needs for a mean distance (>= 1).
    allow_nan : bool, keyword-only, default False
        NaN times, and NaN coordinates of paired points, raise by default
        (a lag whose mean distance is NaN would silently never win). True
        lets them through, with the rules of `signed_turn_lag`.

    Returns
    -------
    TurnLagSweep
        A dict with the keys `TurnLagSweep` describes.

    Raises
    ------
    TypeError
        If an argument has the wrong type.
    ValueError
        As for `signed_turn_lag`, or `max_lag` below 1.

    See Also
    --------
    vexa.trajectory.signed_turn_lag : One lag.
    vexa.following : Who follows whom, with a p-value.

    Examples
    --------
    >>> pts = [[0, 0], [1, 0], [2, 0], [3, 0]]
    >>> sweep_signed_turn_lags(pts, pts, [0, 1, 2, 3], [0, 1, 2, 3], max_lag=2)["best_lag"]
    0
    """
    top = _v.integer(max_lag, "max_lag", 1, _MAX_SWEEP_LAG)
    least = _v.integer(min_pairs, "min_pairs", 1, 2**62, floats=False)
    nan_ok = _v.flag(allow_nan, "allow_nan")
    core = _core.sweep_signed_turn_lags
    result, a, b = _turn_lags(core, pts_a, pts_b, times_a, times_b, top, nan_ok)
    if not nan_ok:
        # A lag whose mean is NaN never wins, which would silently move the
        # best lag; only paired points reach a mean, so the check runs on the
        # means, and the coordinates are searched only when one is NaN.
        if _v.holds_nan(result["mean_distances"]):
            _v.reject_nan(a, "pts_a", _LAG_NAN_RULE)
            _v.reject_nan(b, "pts_b", _LAG_NAN_RULE)
    # The core reports 0.0 where nothing was compared; a lag with too few
    # pairs has no mean, and the best is taken among the others (the core's
    # rule: the smallest mean, the most negative lag on ties).
    means = result["mean_distances"]
    too_few = result["valid_counts"] < least
    if too_few.any():
        means = means.copy()
        means[too_few] = np.nan
        result["mean_distances"] = means
        usable = np.flatnonzero(~too_few & ~np.isnan(means))
        if len(usable):
            at = usable[np.argmin(means[usable])]
            result["best_lag"] = int(result["lags"][at])
            result["min_mean_distance"] = float(means[at])
        else:
            result["best_lag"] = 0
            result["min_mean_distance"] = float("nan")
    return cast(TurnLagSweep, result)


def dist_dist_correlation(X: ArrayLike, Y: ArrayLike) -> float:
    """Pearson correlation of the pairwise distances within X and within Y.

    Row r of X and of Y is the same item; the two sets may have different
    numbers of columns. Fewer than 3 items, or a set whose distances are all
    equal, give 0.0; NaN or infinite coordinates give NaN.

    Parameters
    ----------
    X : array-like, shape (n, p)
    Y : array-like, shape (n, q)

    Returns
    -------
    float
        In [-1, 1] up to rounding.

    Raises
    ------
    TypeError
        If an argument does not hold real numbers.
    ValueError
        If X or Y is not 2-D, or they differ in their number of rows.

    See Also
    --------
    vexa.project : The projection whose distances are compared.

    Examples
    --------
    >>> x = [[0, 0], [1, 0], [0, 2]]
    >>> round(dist_dist_correlation(x, [[0, 0], [2, 0], [0, 4]]), 12)
    1.0
    """
    xa = _v.array2d(X, "X")
    ya = _v.array2d(Y, "Y")
    if xa.shape[0] != ya.shape[0]:
        raise ValueError(
            f"X and Y must have the same number of rows (one per item); "
            f"got shapes {xa.shape} and {ya.shape}"
        )
    return _core.dist_dist_correlation(xa, ya)


# Tidy forms. fit_poly and sweep_signed_turn_lags keep returning plain dicts
# (as they always have); each has one ``<function>_frame`` that turns its
# result into a DataFrame.


def fit_poly_frame(fit: PolyFit) -> pd.DataFrame:
    """The curve of a :func:`fit_poly` result as a DataFrame, one row per power of t.

    Parameters
    ----------
    fit : PolyFit
        What :func:`fit_poly` returns.

    Returns
    -------
    pandas.DataFrame, shape (degree + 1, 2)
        Index "power" (0, 1, ..., degree); columns "x" and "y", the
        power-series coefficients of x(t) and y(t). ``attrs`` holds the
        fit's "degree", "basis", "cv_error" and "aic".

    Raises
    ------
    TypeError
        `fit` is not a mapping.
    KeyError
        `fit` lacks a key of :class:`PolyFit`.

    See Also
    --------
    vexa.trajectory.fit_poly : Fits the curve.
    vexa.trajectory.eval_curve : Evaluates it.

    Examples
    --------
    >>> fit = fit_poly([[0, 0], [1, 1], [2, 4], [3, 9]], t=[0, 1, 2, 3], fixed_degree=2)
    >>> fit_poly_frame(fit).round(6) + 0.0  # doctest: +NORMALIZE_WHITESPACE
             x    y
    power
    0      0.0  0.0
    1      1.0  0.0
    2      0.0  1.0
    """
    if not hasattr(fit, "keys"):
        _v.fail_type("fit", "the dict fit_poly returns", fit)
    x = np.asarray(fit["coeffs_x"], dtype=np.float64)
    y = np.asarray(fit["coeffs_y"], dtype=np.float64)
    frame = pd.DataFrame({"x": x, "y": y}, index=pd.RangeIndex(len(x), name="power"))
    frame.attrs.update({key: fit[key] for key in ("degree", "basis", "cv_error", "aic")})
    return frame


def sweep_signed_turn_lags_frame(sweep: TurnLagSweep) -> pd.DataFrame:
    """A :func:`sweep_signed_turn_lags` result as a DataFrame, one row per lag.

    Parameters
    ----------
    sweep : TurnLagSweep
        What :func:`sweep_signed_turn_lags` returns.

    Returns
    -------
    pandas.DataFrame, shape (2 * max_lag + 1, 4)
        Columns "lag" (int64, increasing), "mean_distance", "valid_count"
        (int64: the points of A that found a partner) and "best" (bool:
        the row of the sweep's best lag; no row when no lag competes).

    Raises
    ------
    TypeError
        `sweep` is not a mapping.
    KeyError
        `sweep` lacks a key of :class:`TurnLagSweep`.

    See Also
    --------
    vexa.trajectory.sweep_signed_turn_lags : Computes the sweep.
    vexa.following : The sweep of every pair of units of paths, as a DataFrame.

    Examples
    --------
    >>> pts = [[0, 0], [1, 0], [2, 0], [3, 0]]
    >>> sweep = sweep_signed_turn_lags(pts, pts, [0, 1, 2, 3], [0, 1, 2, 3], max_lag=1)
    >>> sweep_signed_turn_lags_frame(sweep)
       lag  mean_distance  valid_count   best
    0   -1           0.75            4  False
    1    0           0.00            4   True
    2    1           1.00            3  False
    """
    if not hasattr(sweep, "keys"):
        _v.fail_type("sweep", "the dict sweep_signed_turn_lags returns", sweep)
    lags = np.asarray(sweep["lags"], dtype=np.float64).astype(np.int64)
    # A sweep where no lag competes reports best lag 0 with a NaN distance:
    # then no row is the best.
    best, least = sweep["best_lag"], sweep["min_mean_distance"]
    try:
        is_best = (lags == int(best)) & (not math.isnan(least))
    except (TypeError, ValueError):  # no best lag at all (None or a missing value)
        is_best = np.zeros(len(lags), dtype=bool)
    return pd.DataFrame(
        {
            "lag": lags,
            "mean_distance": np.asarray(sweep["mean_distances"], dtype=np.float64),
            "valid_count": np.asarray(sweep["valid_counts"], dtype=np.float64).astype(np.int64),
            "best": is_best,
        }
    )
