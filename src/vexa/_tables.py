"""Reading code tables and label columns as analysts hold them.

Code tables (ndarrays, nested sequences, pandas DataFrames) become the
presence of each code on each line, read in the table's own dtype: integer,
bool and float columns are compared in place (no float64 copy), and values
that do not survive a float64 conversion (long doubles, Decimals, Fractions,
Python ints beyond float64) are judged as given.

Label columns (units, segments) become dense int64 ids in order of first
appearance and the list of distinct labels. Integer labels go to the
extension's factorization; Categoricals give their codes to it; text labels
(str objects, NumPy strings, pandas' string columns) are factorized by the
extension over their bytes; other objects are factorized once by pandas (in
C), as are columns mixing text with other kinds, so that labels that compare
equal across types (1 and 1.0) meet. Several columns make one
label: each is factorized, their ids are combined into one int64 key, and the
key is factorized again, so no Python object is made per line.
"""

from __future__ import annotations

import importlib
import math
import numbers
from collections.abc import Callable, Hashable, Iterable, Sequence
from dataclasses import dataclass
from decimal import Decimal
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from . import _validation as _v
from . import _windowed

# Presence of column-major tables (absent from an older build of the extension).
_by_column: Any = getattr(_windowed, "column_presence", None)

# Not a public function of pandas (pd.factorize does the same, with a larger
# hash table): used when present.
_factorize_array: Any = getattr(
    importlib.import_module("pandas.core.algorithms"), "factorize_array", None
)

FloatArray = npt.NDArray[np.float64]
BoolArray = npt.NDArray[np.bool_]
IdArray = npt.NDArray[np.int64]

_REAL = frozenset("biuf")
_EXPECTED = "an array-like of real numbers"


# Code tables.


@dataclass(frozen=True)
class Codes:
    """A code table as read: its shape, column names (for a DataFrame), and
    either a C-ordered float64 table for the kernel to judge (`doubles`) or
    the presence already judged here (`presence`, C-ordered bool)."""

    shape: tuple[int, int]
    names: list[str] | None
    doubles: FloatArray | None = None
    presence: BoolArray | None = None

    def present(self) -> BoolArray:
        """The (lines, codes) presence, judged here if the kernel has not."""
        if self.presence is not None:
            return self.presence
        assert self.doubles is not None
        return present(self.doubles)


def read_codes(x: object, name: str) -> Codes:
    """A code table as `Codes`: a float64 ndarray is handed to the kernel as
    it is (C-ordered), every other table is judged here in its own dtype."""
    if isinstance(x, pd.DataFrame):
        return _read_frame(x, name)
    arr = _as_array(x, name)
    if arr.ndim != 2:
        raise ValueError(
            f"{name} must be a 2-D array (rows x columns); got {arr.ndim}-D with shape {arr.shape}"
        )
    shape = (int(arr.shape[0]), int(arr.shape[1]))
    by_column = _column_presence(arr)
    if by_column is not None:
        return Codes(shape, None, presence=by_column)
    if arr.dtype.kind == "f" and arr.dtype.itemsize == 8:
        return Codes(shape, None, doubles=np.ascontiguousarray(arr, dtype=np.float64))
    return Codes(shape, None, presence=present(arr, name))


def _column_presence(arr: npt.NDArray[Any]) -> BoolArray | None:
    """The presence of a column-major table of one native real dtype (a
    DataFrame's block), by the extension: NumPy would write it with a byte
    stride and take several times as long. None for any other table."""
    if (
        _by_column is None
        or arr.ndim != 2
        or arr.flags.c_contiguous
        or not arr.flags.f_contiguous
        or arr.dtype.kind not in _REAL
        or not arr.dtype.isnative
        or arr.dtype.itemsize > 8
        or (arr.dtype.kind == "f" and arr.dtype.itemsize < 4)
    ):
        return None
    out: BoolArray = _by_column(arr)
    return out


_F64 = np.dtype(np.float64)


def code_doubles(x: object, name: str) -> FloatArray:
    """A code table as float64 for kernels that judge presence themselves:
    float64 columns as they are (a DataFrame's block without a copy), any
    other table as its presence, 1.0 or 0.0 (the same presence, no values
    lost in a float64 conversion)."""
    if (
        type(x) is np.ndarray
        and x.dtype is _F64
        and x.ndim == 2
        and x.flags.c_contiguous
        and x.flags.writeable
    ):
        return x  # the common case, checked in a few attribute reads
    if isinstance(x, pd.DataFrame) and len(x.columns) and _one_numpy_dtype(x) == np.float64:
        # The block is column-major: one C-ordered copy, as for any table
        # that is not a C-ordered float64 array.
        return np.ascontiguousarray(x.to_numpy())
    codes = read_codes(x, name)
    if codes.doubles is not None:
        # The core takes writeable memory only (it copies its input anyway).
        return codes.doubles if codes.doubles.flags.writeable else codes.doubles.copy()
    return codes.present().astype(np.float64)


def present(values: npt.NDArray[Any], name: str = "codes") -> BoolArray:
    """Whether each value is finite and > 0, judged in the values' own dtype,
    as a C-ordered bool array of the same shape."""
    out = np.empty(values.shape, dtype=bool)
    kind = values.dtype.kind
    if kind == "b":
        out[...] = values
    elif kind in "iu":
        np.greater(values, 0, out=out)
    elif kind == "f":
        # Comparisons raise no floating-point warnings, NaN included.
        np.greater(values, 0, out=out)
        out &= np.isfinite(values)
    else:
        _present_objects(values, out, name)
    return out


def _present_objects(values: npt.NDArray[Any], out: BoolArray, name: str) -> None:
    """Presence of objects that are numbers, judged exactly (a Decimal, a
    Fraction or an int beyond float64 is compared as it is)."""
    flat = out.reshape(-1)
    for i, v in enumerate(values.reshape(-1).tolist()):
        if isinstance(v, Decimal):
            flat[i] = v.is_finite() and v > 0
        elif isinstance(v, (numbers.Real, np.bool_)) and not isinstance(v, complex):
            real: Any = v
            flat[i] = bool(real > 0 and real < math.inf)
        else:
            row, *column = (int(p) for p in np.unravel_index(i, values.shape))
            shown = f"{v!r:.40}".replace("{", "{{").replace("}", "}}")
            raise _rows_error(
                TypeError,
                f"{name} must be {_EXPECTED}; got {type(v).__name__} {shown} at position "
                + ("{row}" if not column else f"({{row}}, {column[0]})"),
                np.array([row]),
            )


def _as_array(x: object, name: str) -> npt.NDArray[Any]:
    if x is None or isinstance(x, (str, bytes, dict, set)):
        _v.fail_type(name, _EXPECTED, x)
    if isinstance(x, (pd.Series, pd.Index)):
        x = _column_values(x, name)
    arr = _v.rectangular(x, name)
    if arr.dtype.kind not in _REAL | {"O"}:
        _v.fail_type(name, _EXPECTED, x)
    return arr


def _one_numpy_dtype(frame: pd.DataFrame) -> np.dtype[Any] | None:
    """The dtype of every column when they share one NumPy dtype, else None."""
    dtypes = set(frame.dtypes)
    if len(dtypes) != 1:
        return None
    dtype = dtypes.pop()
    return dtype if isinstance(dtype, np.dtype) else None


def _column_values(column: Any, name: str, label: Hashable = None) -> npt.NDArray[Any]:
    """One column's values in its own NumPy dtype; missing values of nullable
    columns count as absent (0)."""
    dtype = column.dtype
    kind = getattr(dtype, "kind", None)
    if kind not in _REAL and not (kind == "O" and isinstance(dtype, np.dtype)):
        if label is None:
            _v.fail_type(name, _EXPECTED, column)
        raise TypeError(
            f"{name} must be {_EXPECTED}; got DataFrame column {label!r} of dtype {dtype}"
        )
    if isinstance(dtype, np.dtype):
        return np.asarray(column)
    # Nullable and other extension columns: NA is absent.
    numpy_dtype = getattr(dtype, "numpy_dtype", np.dtype(np.float64))
    return np.asarray(column.to_numpy(dtype=numpy_dtype, na_value=0))


def _read_frame(frame: pd.DataFrame, name: str) -> Codes:
    shape = (int(frame.shape[0]), int(frame.shape[1]))
    names = [str(column) for column in frame.columns]
    dtype = _one_numpy_dtype(frame)
    if dtype is not None and dtype.kind in _REAL:
        # One block: read in place, in its own dtype.
        values = frame.to_numpy()
        by_column = _column_presence(values)
        return Codes(
            shape, names, presence=present(values, name) if by_column is None else by_column
        )
    out = np.empty(shape, dtype=bool)
    for j, label in enumerate(frame.columns):
        values = _column_values(frame.iloc[:, j], name, label)
        out[:, j] = present(values, name)
    return Codes(shape, names, presence=out)


# Label columns.


@dataclass(frozen=True)
class Labels:
    """Labels per line, factorized: `ids` (dense, in order of first
    appearance) and the distinct labels. Integer labels may come unfactorized
    (`ints`, to be factorized by the kernel), with `decode` turning the
    kernel's distinct int64 values into labels."""

    ids: IdArray | None = None
    distinct: list[Hashable] | None = None
    ints: IdArray | None = None
    decode: Callable[[IdArray], list[Hashable]] | None = None

    def finish(self, found: tuple[IdArray, IdArray] | None) -> tuple[IdArray, list[Hashable]]:
        """(ids, distinct labels), from the kernel's factorization of `ints`
        when they were handed over."""
        if self.ids is not None:
            assert self.distinct is not None
            return self.ids, self.distinct
        assert found is not None and self.decode is not None
        return found[0], self.decode(found[1])


def positions(where: Sequence[Any] | npt.NDArray[Any], most: int = 10) -> str:
    """The first `most` positions, as a list."""
    shown = ", ".join(str(w) for w in where[:most])
    return f"[{shown}{', ...' if len(where) > most else ''}]"


class RowsError(Exception):
    """A fault at given rows of a table, kept with the rows so that it can be
    told in rows of a larger table this one was cut from (a partition of a
    Dask DataFrame). Raised as a ValueError or TypeError subclass (`kind`);
    the message is `template` with {count}, {rows} (the first positions) and
    {row} (the first) filled in. Pickles (it crosses processes)."""

    def __init__(self, kind: type[Exception], template: str, rows: npt.NDArray[Any]) -> None:
        self.kind, self.template, self.rows = kind, template, np.asarray(rows, dtype=np.int64)
        super().__init__(self.message(self.rows))

    def message(self, rows: npt.NDArray[Any]) -> str:
        return self.template.format(count=rows.size, rows=positions(rows), row=int(rows[0]))

    def at(self, first: int, *more: npt.NDArray[Any]) -> Exception:
        """The plain error (of `kind`) naming the rows shifted by `first`,
        followed by `more` rows (of the larger table) of the same fault."""
        rows = np.concatenate([self.rows + first, *more])
        return self.kind(self.message(rows))

    def __reduce__(self) -> tuple[Any, ...]:
        return _rows_error, (self.kind, self.template, self.rows)


class RowsValueError(RowsError, ValueError):
    pass


class RowsTypeError(RowsError, TypeError):
    pass


def _rows_error(kind: type[Exception], template: str, rows: npt.NDArray[Any]) -> RowsError:
    cls = RowsTypeError if issubclass(kind, TypeError) else RowsValueError
    return cls(kind, template, rows)


def read_labels(name: str, labels: Any, n: int, threads: int = 1) -> Labels:
    """One label per line: a sequence, an ndarray, a Series, an Index, an
    extension array, or a DataFrame whose rows are the labels (tuples of its
    columns' values; one column gives that column's labels). Text labels are
    factorized on up to `threads` threads (str objects: those of ASCII
    columns)."""
    if isinstance(labels, pd.DataFrame):
        if len(labels) != n:
            raise ValueError(
                f"{name} must have one label per line of codes ({n}); got {len(labels)}"
            )
        columns = [labels.iloc[:, j] for j in range(labels.shape[1])]
        if not columns:
            raise ValueError(f"{name} must have at least one column; got an empty DataFrame")
        if len(columns) == 1:
            return _one_column(name, columns[0], threads)
        return _combined(name, columns, [repr(c) for c in labels.columns], threads)
    if isinstance(labels, np.ndarray):
        if labels.ndim != 1:
            raise ValueError(f"{name} must be 1-D (one label per line); got shape {labels.shape}")
        values: Any = labels
    elif isinstance(labels, (pd.Series, pd.Index, pd.api.extensions.ExtensionArray)):
        values = labels
    elif isinstance(labels, (str, bytes)) or not isinstance(labels, Iterable):
        raise TypeError(
            f"{name} must be a sequence of labels, one per line; got {type(labels).__name__}"
        )
    else:
        items = list(labels)
        # Object dtype keeps every label as it is ([1, "1"] stays two labels).
        values = np.fromiter(items, dtype=object, count=len(items))
    if len(values) != n:
        raise ValueError(f"{name} must have one label per line of codes ({n}); got {len(values)}")
    return _one_column(name, values, threads)


def _missing(name: str, rows: npt.NDArray[Any]) -> RowsError:
    return _rows_error(
        ValueError, f"{name} must not hold None or NaN; got {{count}} at rows {{rows}}", rows
    )


def _one_column(name: str, values: Any, threads: int = 1) -> Labels:
    dtype = values.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        cat: Any = values.array if isinstance(values, (pd.Series, pd.Index)) else values
        codes = np.asarray(cat.codes)
        bad = np.flatnonzero(codes < 0)
        if bad.size:
            raise _missing(name, bad)
        categories = cat.categories
        return Labels(
            ints=codes.astype(np.int64),
            decode=lambda distinct: _tolist(categories.take(distinct)),
        )
    if not isinstance(dtype, np.dtype) and getattr(dtype, "kind", None) in ("i", "u"):
        # Nullable integers: NA is a missing label, the rest are integers.
        na = np.asarray(pd.isna(values))
        bad = np.flatnonzero(na)
        if bad.size:
            raise _missing(name, bad)
        values = np.asarray(values.to_numpy(dtype=dtype.numpy_dtype))
    elif isinstance(values, (pd.Series, pd.Index)):
        # Extension arrays (pandas' str and string columns, Arrow-backed ones)
        # factorize themselves, without a conversion to objects first.
        values = values.to_numpy() if isinstance(dtype, np.dtype) else values.array
    if isinstance(values, np.ndarray) and values.dtype.kind in "iu" and values.dtype.itemsize <= 8:
        unsigned = values.dtype.kind == "u"
        wide = np.uint64 if unsigned else np.int64
        ints = np.ascontiguousarray(values).astype(wide, copy=False).view(np.int64)
        return Labels(
            ints=ints,
            decode=lambda distinct: (distinct.view(np.uint64) if unsigned else distinct).tolist(),
        )
    text = _text_ids(values, threads)
    if text is not None:
        ids, first = text
        return Labels(ids=ids, distinct=_tolist(values.take(first)))
    try:
        ids, uniques = _factorize(values)
    except TypeError as e:
        raise TypeError(f"{name} must hold hashable labels; {e}") from None
    ids = np.asarray(ids, dtype=np.int64)
    bad = np.flatnonzero(ids < 0)
    if bad.size:
        raise _missing(name, bad)
    distinct = _tolist(uniques)
    _reject_nan_inside(name, ids, distinct)
    return Labels(ids=ids, distinct=distinct)


def _text_ids(values: Any, threads: int = 1) -> tuple[IdArray, IdArray] | None:
    """(ids, first rows) of text labels, by the extension in one pass over
    their bytes: object arrays of str, NumPy bytes and str arrays, pandas'
    string columns (Arrow or Python storage). None when the labels are not
    all text (missing values, mixed kinds), which pandas then factorizes."""
    if isinstance(values.dtype, pd.StringDtype) and values.dtype.storage == "python":
        values = values.to_numpy(dtype=object)
    if isinstance(values, np.ndarray):
        kind = values.dtype.kind
        if kind == "O":
            found: tuple[IdArray, IdArray] | None
            found = _windowed.factorize_str_objects(np.ascontiguousarray(values), threads)
            return found
        if kind in "SU" and values.dtype.itemsize > 0:
            items = np.ascontiguousarray(values)
            bytes_ = items.view(np.uint8).reshape(len(items), items.dtype.itemsize)
            found = _windowed.factorize_text_fixed(bytes_, 4 if kind == "U" else 1, threads)
            return found
        return None
    if not isinstance(values.dtype, (pd.StringDtype, pd.ArrowDtype)):
        return None
    return _arrow_text_ids(values.__arrow_array__(), threads)


def _arrow_text_ids(chunked: Any, threads: int) -> tuple[IdArray, IdArray] | None:
    """(ids, first rows) of an Arrow string column without nulls, read in
    place, chunk by chunk (as a CSV or Parquet reader leaves it); None for
    any other column."""
    types = importlib.import_module("pyarrow").types
    if chunked.null_count or not (
        types.is_string(chunked.type) or types.is_large_string(chunked.type)
    ):
        return None
    width = np.int64 if types.is_large_string(chunked.type) else np.int32
    offsets, data = [], []
    for array in chunked.chunks:
        if len(array) == 0:
            continue
        _, where, text = array.buffers()
        offsets.append(
            np.frombuffer(where, dtype=width)[array.offset : array.offset + len(array) + 1]
        )
        data.append(np.empty(0, np.uint8) if text is None else np.frombuffer(text, dtype=np.uint8))
    if not offsets:
        return np.empty(0, dtype=np.int64), np.empty(0, dtype=np.int64)
    found: tuple[IdArray, IdArray] = _windowed.factorize_text_offsets(offsets, data, threads)
    return found


def _factorize(values: Any) -> tuple[Any, Any]:
    """pandas' factorization (in C). For objects its hash table starts small
    and grows with the distinct labels: pd.factorize sizes it to the number
    of lines, about 60 bytes a line."""
    if isinstance(values, np.ndarray) and values.dtype == object and _factorize_array:
        found: tuple[Any, Any] = _factorize_array(values, size_hint=min(len(values), 1 << 16))
        return found
    return pd.factorize(values, sort=False)


def _tolist(uniques: Any) -> list[Hashable]:
    if isinstance(uniques, np.ndarray) and uniques.dtype.kind in "mM":
        return list(uniques)  # tolist() would turn nanosecond times into ints
    out: list[Hashable] = uniques.tolist()
    return out


def _holds_nan(label: object) -> bool:
    if isinstance(label, tuple):
        return any(_holds_nan(item) for item in label)
    return isinstance(label, (float, np.floating)) and label != label


def _reject_nan_inside(name: str, ids: IdArray, distinct: list[Hashable]) -> None:
    """A label holding NaN (a tuple with a NaN inside) equals no label, itself
    included, so it cannot name a unit: rejected like NaN itself. Checked on
    the distinct labels only."""
    bad = [k for k, label in enumerate(distinct) if isinstance(label, tuple) and _holds_nan(label)]
    if bad:
        rows = np.flatnonzero(np.isin(ids, bad))
        shown = repr(distinct[bad[0]]).replace("{", "{{").replace("}", "}}")
        raise _rows_error(
            ValueError,
            f"{name} must not hold None or NaN, nor labels holding NaN; got {{count}} "
            f"at rows {{rows}} ({shown})",
            rows,
        )


def factorize_ints(ints: IdArray) -> tuple[IdArray, IdArray]:
    """Dense ids in order of first appearance and the distinct values, by the
    extension (the codes of an empty table stand beside the labels)."""
    _, found, _ = _windowed.prepare(np.empty((len(ints), 0)), ints, None, 1)
    assert found is not None
    return found[0], found[1]


def _ids(labels: Labels) -> tuple[IdArray, int, Callable[[IdArray], list[Hashable]]]:
    """(ids, count, take): dense ids of one column, and a function giving the
    labels of given ids."""
    if labels.ints is not None:
        ids, distinct = factorize_ints(labels.ints)
        decode = labels.decode
        assert decode is not None
        return ids, len(distinct), lambda k: decode(distinct[k])
    assert labels.ids is not None and labels.distinct is not None
    values = labels.distinct
    return labels.ids, len(values), lambda k: [values[i] for i in k.tolist()]


def first_rows(ids: IdArray) -> IdArray:
    """The row of each id's first appearance, for ids in order of first
    appearance (a new id is one above every id before it)."""
    if len(ids) == 0:
        return np.empty(0, dtype=np.int64)
    top = np.maximum.accumulate(ids)
    new = np.empty(len(ids), dtype=bool)
    new[0] = True
    np.greater(top[1:], top[:-1], out=new[1:])
    return np.flatnonzero(new)


def _combined(name: str, columns: list[Any], shown: list[str], threads: int) -> Labels:
    """Rows of several columns as one label, a tuple of their values. The
    columns' ids make one int64 key, in mixed radix (the first column most
    significant), left to the extension to factorize with the other labels;
    the distinct keys are decoded digit by digit. A key that would overflow
    is renumbered densely on the way, and then factorized here."""
    parts = []
    for column, label in zip(columns, shown):
        parts.append(_ids(_one_column(f"{name} column {label}", column, threads)))
    key: IdArray | None = None
    span = 1
    renumbered = False
    for ids, count, _ in parts:
        if key is None:
            key, span = ids.copy(), max(count, 1)
            continue
        if span * max(count, 1) >= 2**62:
            # Renumber the key so far densely before it can overflow.
            key, distinct = factorize_ints(key)
            span = max(len(distinct), 1)
            renumbered = True
        key *= max(count, 1)
        key += ids
        span *= max(count, 1)
    assert key is not None
    if not renumbered:
        # The decoder keeps each column's count and labels, not its ids.
        radix = [(count, take) for _, count, take in parts]
        return Labels(ints=key, decode=lambda distinct: _decode_keys(distinct, radix))
    ids, _ = factorize_ints(key)
    rows = first_rows(ids)
    values = [take(part_ids[rows]) for part_ids, _, take in parts]
    return Labels(ids=ids, distinct=list(zip(*values)))


def _decode_keys(
    keys: IdArray, radix: list[tuple[int, Callable[[IdArray], list[Hashable]]]]
) -> list[Hashable]:
    """The tuples of labels that combined keys stand for (never renumbered),
    from each column's count and labels, first column first."""
    rest = keys.copy()
    digits: list[list[Hashable]] = []
    for count, take in reversed(radix):
        rest, digit = np.divmod(rest, max(count, 1))
        digits.append(take(digit))
    return list(zip(*reversed(digits)))


# Columns named in `data`.


def column_names(available: Any, names: Any, name: str, many: bool) -> tuple[list[Any], bool]:
    """The columns that `names` names among `available`, and whether they
    make a frame (a list of names) rather than one column (one name).
    `many` demands a list. A tuple that is itself a column (of MultiIndex
    columns) is that column; another tuple is a list of names. Raises
    KeyError naming the missing columns, ValueError naming a name that
    selects more than one column (a repeated name, or a first part of
    MultiIndex columns)."""
    # Column names as pandas would hold them: tuples alone make a MultiIndex.
    index = available if isinstance(available, pd.Index) else pd.Index(list(available))
    one = isinstance(names, (str, bytes)) or not isinstance(names, (list, tuple, pd.Index))
    if isinstance(names, tuple) and _selected(index, names) > 0:
        one = True
    if one:
        if many:
            _v.fail_type(name, "a list of column names of data", names)
        wanted, frame = [names], False
    else:
        wanted, frame = list(names), True
    counts = [_selected(index, w) for w in wanted]
    missing = [w for w, count in zip(wanted, counts) if count == 0]
    if missing:
        raise KeyError(
            f"{name} names {'columns' if len(missing) > 1 else 'a column'} not in data: "
            f"{', '.join(repr(m) for m in missing)}; data has {len(index)} columns"
        )
    for w, count in zip(wanted, counts):
        if count > 1:
            raise ValueError(
                f"{name} must name one column each; {w!r} names {count} columns of data "
                "(give data distinct column names)"
            )
    return wanted, frame


def _selected(index: pd.Index, label: Any) -> int:
    """How many columns of `index` the name `label` selects (0 when none)."""
    try:
        where = index.get_loc(label)
    except (KeyError, TypeError, ValueError, pd.errors.InvalidIndexError):
        return 0
    if isinstance(where, slice):
        return len(range(*where.indices(len(index))))
    if isinstance(where, np.ndarray):
        return int(where.sum()) if where.dtype == bool else len(where)
    return 1


def columns(data: pd.DataFrame, names: Any, name: str, many: bool) -> Any:
    """The column (one name) or DataFrame of columns (a list of names) of
    `data` that `names` names."""
    wanted, frame = column_names(data.columns, names, name, many)
    return data[wanted] if frame else data[wanted[0]]
