"""Argument checks shared by every wrapper.

Each check either returns the value in the form the core takes or raises a
ValueError or TypeError whose message names the argument, says what was
expected and what was got. The array checks have a fast path for the common
case, a writeable float64 ndarray of the right dimension, that costs a few
attribute reads; everything else (lists, DataFrames, other dtypes, read-only,
broadcast or byte-swapped arrays) is converted once into a fresh C-ordered
float64 array.
"""

from __future__ import annotations

import math
import operator
from collections.abc import Hashable, Iterable, Sequence
from typing import Any, NoReturn

import numpy as np
from numpy.typing import ArrayLike, NDArray

__all__ = ["ArrayLike", "Float64Array", "Int64Array"]

Float64Array = NDArray[np.float64]
Int64Array = NDArray[np.int64]

_NDARRAY = np.ndarray
_ADD_REDUCE = np.add.reduce
_F64 = np.dtype(np.float64)
_INT32_MIN = -(2**31)
INT32_MAX = _INT32_MAX = 2**31 - 1  # the core counts in signed 32 bits
# dtype kinds of real numbers: bool, signed and unsigned integers, floats.
# pandas' own dtypes (nullable, sparse) carry the same kinds.
_REAL_KINDS = frozenset("biuf")
# Positions quoted in a message about bad values; the count is given in full.
_POSITIONS_SHOWN = 5
# Below this length a vector is checked on a Python list: cheaper than a
# single NumPy call (a few hundred nanoseconds each).
SHORT = 32


def _describe(x: object) -> str:
    """Short description of a rejected value, for messages."""
    if isinstance(x, np.ndarray):
        return f"an array of dtype {x.dtype} and shape {x.shape}"
    obj: Any = x
    if _is_frame(obj):
        # A DataFrame: its repr spans lines; its column types tell more.
        kinds = ", ".join(sorted({str(d) for d in obj.dtypes}))
        return f"{type(x).__name__} of shape {obj.shape} with dtypes {kinds}"
    if hasattr(x, "to_numpy") and hasattr(x, "dtype") and hasattr(x, "shape"):
        # A Series or an Index.
        return f"{type(x).__name__} of dtype {obj.dtype} and shape {obj.shape}"
    text = repr(x)
    if len(text) > 60:
        text = text[:57] + "..."
    return f"{type(x).__name__} {text}"


def fail_type(name: str, expected: str, x: object) -> NoReturn:
    raise TypeError(f"{name} must be {expected}; got {_describe(x)}")


def _is_frame(x: object) -> bool:
    """Whether x is a pandas DataFrame (told by its attributes)."""
    return hasattr(x, "columns") and hasattr(x, "dtypes") and hasattr(x, "to_numpy")


def _check_columns(x: Any, name: str) -> None:
    """A pandas DataFrame, Series or Index must hold real numbers in every
    column: their conversion would also turn dates, categories and numeric
    strings into numbers, and drop imaginary parts."""
    if not _is_frame(x):
        if getattr(getattr(x, "dtype", None), "kind", None) not in _REAL_KINDS:
            fail_type(name, "an array-like of real numbers", x)
        return
    for column, dtype in zip(x.columns, x.dtypes):
        if getattr(dtype, "kind", None) not in _REAL_KINDS:
            raise TypeError(
                f"{name} must be an array-like of real numbers; got DataFrame column "
                f"{column!r} of dtype {dtype}"
            )


def rectangular(x: object, name: str) -> np.ndarray[Any, Any]:
    """np.asarray(x), or a ValueError naming `name` when x is a ragged nested sequence."""
    try:
        return np.asarray(x)
    except ValueError:
        raise ValueError(
            f"{name} must be a rectangular array-like; got a ragged nested sequence"
        ) from None


def _coerce(x: object, name: str) -> np.ndarray[Any, Any]:
    """Any array-like of real numbers as an ndarray (dtype not yet float64)."""
    if x is None or isinstance(x, (str, bytes, dict, set)):
        fail_type(name, "an array-like of real numbers", x)
    to_numpy = getattr(x, "to_numpy", None)
    if to_numpy is not None and not isinstance(x, np.ndarray):
        # pandas DataFrame / Series (nullable columns included: NA -> NaN).
        _check_columns(x, name)
        try:
            return np.asarray(to_numpy(dtype=np.float64, na_value=np.nan))
        except (TypeError, ValueError):
            fail_type(name, "an array-like of real numbers", x)
    arr = rectangular(x, name)
    kind = arr.dtype.kind
    if kind in _REAL_KINDS:
        return arr
    if kind == "O":
        # Objects that are numbers (Fractions, Decimals, Python ints) convert.
        try:
            return arr.astype(np.float64)
        except (TypeError, ValueError):
            pass
    fail_type(name, "an array-like of real numbers", x)


def _slow_array(x: object, name: str, ndim: int) -> Float64Array:
    arr = _coerce(x, name)
    if arr.ndim != ndim:
        what = "a 1-D array (a vector)" if ndim == 1 else "a 2-D array (rows x columns)"
        raise ValueError(f"{name} must be {what}; got {arr.ndim}-D with shape {arr.shape}")
    out = np.ascontiguousarray(arr, dtype=np.float64)
    if not out.flags.writeable:
        # The core takes only writeable memory (read-only and broadcast arrays
        # included); it copies its input anyway, so one copy here is all.
        out = out.copy()
    return out


def array1d(x: object, name: str) -> Float64Array:
    """A 1-D float64 array the core takes as it is."""
    if type(x) is _NDARRAY and x.dtype is _F64 and x.ndim == 1 and x.flags.writeable:
        return x
    return _slow_array(x, name, 1)


def array2d(x: object, name: str) -> Float64Array:
    """A 2-D float64 array the core takes as it is."""
    if type(x) is _NDARRAY and x.dtype is _F64 and x.ndim == 2 and x.flags.writeable:
        return x
    return _slow_array(x, name, 2)


def table(x: object, name: str) -> tuple[Float64Array, Any]:
    """A C-ordered 2-D float64 array, and x itself when it is a DataFrame
    (whose index and columns label the rows and columns), else None."""
    return np.ascontiguousarray(array2d(x, name)), (x if _is_frame(x) else None)


def points2d(x: object, name: str) -> Float64Array:
    """An (n, 2) array of planar points."""
    if (
        type(x) is _NDARRAY
        and x.dtype is _F64
        and x.ndim == 2
        and x.shape[1] == 2
        and x.flags.writeable
    ):
        return x
    arr = _slow_array(x, name, 2)
    if arr.shape[1] != 2:
        raise ValueError(f"{name} must have exactly 2 columns (x, y); got shape {arr.shape}")
    return arr


def _bad_values(bad: NDArray[np.bool_], what: str) -> str:
    """'3 NaN values at index 0, 4, 9': how many entries of bad are set, and
    where the first few are."""
    where = np.argwhere(bad)
    count = len(where)
    shown = [tuple(int(i) for i in p) for p in where[:_POSITIONS_SHOWN]]
    text = ", ".join(str(p[0]) if len(p) == 1 else str(p) for p in shown)
    more = ", ..." if count > _POSITIONS_SHOWN else ""
    noun = "value" if count == 1 else "values"
    return f"{count} {what} {noun} at {'index' if bad.ndim == 1 else 'position'} {text}{more}"


def _allow_nan_hint(core_rule: str | None) -> str:
    return f"; pass allow_nan=True to {core_rule}" if core_rule else ""


def all_finite(arr: Float64Array) -> bool:
    """Whether arr holds neither NaN nor an infinity.

    A sum first, as scikit-learn does: it is finite exactly when no entry is
    NaN or infinite, unless the finite entries overflow it, so only a sum
    that is not finite sends the entries to the exact test.
    """
    if arr.ndim == 1 and len(arr) < SHORT:
        # Python floats raise no floating-point flags on overflow.
        total = sum(arr.tolist())
    else:
        # +inf and -inf together, or finite entries whose sum overflows, set
        # NumPy's floating-point flags: silenced, as the exact test decides.
        with np.errstate(over="ignore", invalid="ignore"):
            total = float(_ADD_REDUCE(arr, axis=None))
    if math.isfinite(total):
        return True
    return bool(np.isfinite(arr).all())


def reject_nonfinite(arr: Float64Array, name: str, core_rule: str | None = None) -> None:
    """Raise ValueError when arr holds a NaN or an infinity.

    core_rule, when given, tells what the core does with them; the message
    then points at the allow_nan keyword that opts into it.
    """
    if not all_finite(arr):
        raise ValueError(
            f"{name} must be finite; got {_bad_values(~np.isfinite(arr), 'non-finite')}"
            f"{_allow_nan_hint(core_rule)}"
        )


def holds_nan(arr: Float64Array) -> bool:
    """Whether arr holds a NaN."""
    if arr.ndim == 1 and len(arr) < SHORT:
        # A NaN makes the sum NaN (Python floats raise no floating-point
        # flags). So do +inf and -inf together: the search below settles it.
        total = sum(arr.tolist())
        if total == total:
            return False
    elif arr.size == 0:
        return False
    # argmax takes NaN for the largest value and stops at the first one, so
    # the value at its index is NaN exactly when arr holds one. It is one
    # call with no temporary array, cheaper than isnan and a count at every
    # size, and it raises no floating-point flags.
    value = arr.item(arr.argmax())
    return value != value


def reject_nan(arr: Float64Array, name: str, core_rule: str | None = None) -> None:
    """Raise ValueError when arr holds a NaN.

    core_rule, when given, tells what the core does with a NaN; the message
    then points at the allow_nan keyword that opts into it.
    """
    if holds_nan(arr):
        nan_error(arr, name, core_rule)


def nan_error(arr: Float64Array, name: str, core_rule: str | None = None) -> NoReturn:
    raise ValueError(
        f"{name} must not contain NaN; got {_bad_values(np.isnan(arr), 'NaN')}"
        f"{_allow_nan_hint(core_rule)}"
    )


def flag(x: object, name: str) -> bool:
    if x is True or x is False:
        return x
    if isinstance(x, np.bool_):
        return bool(x)
    fail_type(name, "True or False", x)


def labels_per_unit(groups: object, n: int, name: str = "groups") -> list[Hashable]:
    """`groups` as a list of n hashable labels, one per unit (a sequence other
    than a string or a DataFrame)."""
    if isinstance(groups, (str, bytes)) or _is_frame(groups) or not isinstance(groups, Iterable):
        fail_type(name, f"a sequence of {n} labels, one per unit", groups)
    labels = list(groups)
    if len(labels) != n:
        raise ValueError(f"{name} must have one label per unit ({n}); got {len(labels)}")
    try:
        dict.fromkeys(labels)
    except TypeError as e:
        raise TypeError(f"{name} must hold hashable labels; {e}") from None
    return labels


def integer(
    x: object,
    name: str,
    low: int = _INT32_MIN,
    high: float = _INT32_MAX,
    floats: bool = True,
    expected: str | None = None,
) -> int:
    """An int in [low, high] (high may be math.inf). Bools never count;
    integral floats count unless floats is False, when every float is a
    TypeError. expected, when given, says what is accepted in every message.
    """
    if type(x) is int:
        value = x
    elif isinstance(x, (bool, np.bool_)):
        fail_type(name, expected or "an integer", x)
    elif isinstance(x, (float, np.floating)):
        if not floats:
            fail_type(name, expected or "an integer", x)
        if not float(x).is_integer():
            raise ValueError(f"{name} must be {expected or 'an integer'}; got {x!r}")
        value = int(x)
    else:
        try:
            value = operator.index(x)  # type: ignore[arg-type]
        except TypeError:
            fail_type(name, expected or "an integer", x)
    if not low <= value <= high:
        if expected is None:
            if value < low and high in (_INT32_MAX, math.inf):
                expected = f">= {low}"
            else:
                expected = f"between {low} and {high}"
        raise ValueError(f"{name} must be {expected}; got {value}")
    return value


def integer_or_none(x: object, name: str, low: int) -> int | None:
    """None, or an int >= low; floats are refused, integral or not."""
    if x is None:
        return None
    return integer(x, name, low, math.inf, floats=False, expected=f"an int >= {low} or None")


def real(x: object, name: str) -> float:
    """A real number (ints count, bools do not); NaN is refused."""
    if type(x) is float:
        value = x
    elif isinstance(x, (bool, np.bool_)) or not isinstance(
        x, (int, float, np.integer, np.floating)
    ):
        fail_type(name, "a real number", x)
    else:
        value = float(x)
    if math.isnan(value):
        raise ValueError(f"{name} must be a real number, not NaN; got nan")
    return value


def text_choice(x: object, name: str, choices: Sequence[str]) -> str:
    if type(x) is str and x in choices:
        return x
    if not isinstance(x, str):
        fail_type(name, "a str", x)
    if x not in choices:
        options = " or ".join(repr(c) for c in choices)
        raise ValueError(f"{name} must be {options}; got {x!r}")
    return str(x)


def names(v: object, name: str) -> list[str]:
    """A sequence of str (not a single str) as a list."""
    if isinstance(v, (str, bytes)) or not isinstance(v, Iterable):
        fail_type(name, "a sequence of str", v)
    try:
        out = list(v)
    except TypeError:  # a 0-d array, for one
        fail_type(name, "a sequence of str", v)
    for i, item in enumerate(out):
        if not isinstance(item, str):
            raise TypeError(f"{name} must hold only str; got {_describe(item)} at index {i}")
    return out


def is_int32_list(items: list[Any], rows: int) -> bool:
    """Whether a list holds one 32-bit Python int per row (bools count: the
    core takes them, and they form the same runs as their ints)."""
    if len(items) != rows:
        return False
    if rows == 0:
        return True
    # A sum is an int exactly when every item is one: cheaper than a test of
    # each item's type. Items that do not add (str, None) fail it too.
    try:
        total = sum(items)
    except TypeError:
        return False
    if type(total) is not int:
        return False
    ordered = sorted(items)  # cheaper than min and max on a list of ints
    return bool(_INT32_MIN <= ordered[0] and ordered[-1] <= _INT32_MAX)


def segment_runs(labels: object, name: str, rows: int) -> list[int] | None:
    """Labels of any hashable type -> one int per row, equal for consecutive
    rows exactly where their labels are equal, so that runs of equal labels
    stay runs. Rows apart may get different ints for equal labels (a
    NumPy array of ['a', 'b', 'a'] gives [0, 1, 2], a list [0, 1, 0]): the
    core tells only runs apart, and both are three runs.

    Returns None for None (the whole block is one segment).
    """
    if labels is None:
        return None
    if isinstance(labels, (str, bytes)) or not isinstance(labels, Iterable):
        fail_type(name, "a sequence of labels, one per row", labels)
    to_numpy = getattr(labels, "to_numpy", None)
    if isinstance(labels, np.ndarray) or to_numpy is not None:
        arr = np.asarray(labels if to_numpy is None else to_numpy())
        if arr.ndim != 1:
            raise ValueError(f"{name} must be 1-D, one label per row; got shape {arr.shape}")
        if arr.dtype.kind in "biuUS":
            _check_count(len(arr), name, rows)
            if len(arr) == 0:
                return []
            # Consecutive comparison is enough: the core only tells runs apart.
            changes = np.empty(len(arr), dtype=np.int64)
            changes[0] = 0
            np.not_equal(arr[1:], arr[:-1], out=changes[1:], casting="unsafe")
            return np.cumsum(changes).tolist()  # type: ignore[no-any-return]
        items: list[Any] = arr.tolist()
    else:
        try:
            items = list(labels)
        except TypeError:
            fail_type(name, "a sequence of labels, one per row", labels)
    _check_count(len(items), name, rows)
    ids: dict[Hashable, int] = {}
    out = []
    for i, label in enumerate(items):
        if isinstance(label, float) and math.isnan(label):
            raise ValueError(f"{name} must not contain NaN labels; got NaN at index {i}")
        try:
            out.append(ids.setdefault(label, len(ids)))
        except TypeError:
            raise TypeError(
                f"{name} must hold hashable labels; got {_describe(label)} at index {i}"
            ) from None
    return out


def _check_count(count: int, name: str, rows: int) -> None:
    if count != rows:
        raise ValueError(f"{name} must have one label per row ({rows}); got {count}")
