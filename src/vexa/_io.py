"""Saving and loading fitted results in an open format: a NumPy ``.npz`` archive.

The archive holds plain float64 arrays (read back with ``allow_pickle=False``,
so loading never runs code from the file) and one member, ``vexa``, holding
a UTF-8 JSON header: the format's name and version, the kind of result and
everything that is not an array (names and labels). Floats in the header are
written with ``float.hex``, so every value comes back to the last bit.

Version 1 holds a Projection. A reader refuses a version it does not know:
a newer vexa may have written fields this one would silently drop.
"""

from __future__ import annotations

import json
import os
import zipfile
from collections.abc import Hashable
from typing import Any

import numpy as np
import pandas as pd

from .layout import Layout
from .projection import Projection

__all__ = ["load", "save_projection"]

FORMAT = "vexa"
VERSION = 1
# The member holding the JSON header.
HEADER = "vexa"
# Projection fields held as arrays; None is stored as an absent member.
_ARRAYS = ("points", "variance_explained", "loadings", "centre", "node_positions")


def _encode(label: object, name: str) -> Any:
    """A label as a JSON value that decodes to an equal label of the same Python type."""
    if label is None or isinstance(label, (str, bool)):
        return label
    if isinstance(label, np.bool_):
        return bool(label)
    if isinstance(label, (int, np.integer)):
        return int(label)
    if isinstance(label, (float, np.floating)):
        return {"float": float(label).hex()}
    if isinstance(label, np.str_):
        return str(label)
    if isinstance(label, tuple):
        return {"tuple": [_encode(part, name) for part in label]}
    raise TypeError(
        f"{name} must hold labels of type str, int, float, bool, None or tuples of them "
        f"to be saved; got {type(label).__name__} {label!r}"
    )


def _decode(value: Any) -> Hashable:
    if isinstance(value, dict):
        if "float" in value:
            return float.fromhex(value["float"])
        return tuple(_decode(part) for part in value["tuple"])
    label: Hashable = value
    return label


def _labels(labels: list[Hashable] | None, name: str) -> list[Any] | None:
    if labels is None:
        return None
    if all(type(label) is str for label in labels):  # the usual case, in one pass
        return labels
    return [_encode(label, name) for label in labels]


def save_projection(proj: Projection, path: str | os.PathLike[str]) -> None:
    """Write `proj` to `path` (see :meth:`Projection.save`)."""
    from . import __version__

    header: dict[str, Any] = {
        "format": FORMAT,
        "version": VERSION,
        "kind": "Projection",
        "saved_by": f"vexa {__version__}",
        "units": _labels(proj.units, "units"),
        "connection_names": proj.connection_names,
        "layout": None
        if proj.layout is None
        else {"code_names": list(proj.layout.code_names), "kind": proj.layout.kind},
        "group_labels": _labels(
            None if proj.group_labels is None else list(proj.group_labels), "group_labels"
        ),
        "groups": _labels(proj.groups, "groups"),
        "fit_quality": None,
    }
    # Arrays keep their memory order (.npy records Fortran order): products
    # with them then round as they did before saving.
    arrays: dict[str, Any] = {
        field: np.asarray(getattr(proj, field), dtype=np.float64)
        for field in _ARRAYS
        if getattr(proj, field) is not None
    }
    if proj.fit_quality is not None:
        frame = proj.fit_quality
        header["fit_quality"] = {
            "index": [str(i) for i in frame.index],
            "index_name": frame.index.name,
            "columns": [str(c) for c in frame.columns],
        }
        arrays["fit_quality"] = frame.to_numpy(dtype=np.float64)
    text = json.dumps(header, allow_nan=False).encode("utf-8")
    arrays[HEADER] = np.frombuffer(text, dtype=np.uint8)
    # A file object, so that NumPy does not append ".npz" to the path given.
    with open(path, "wb") as f:
        np.savez(f, **arrays)


def load(path: str | os.PathLike[str]) -> Projection:
    """Read a result saved by vexa.

    Parameters
    ----------
    path : str or os.PathLike
        A file written by :meth:`Projection.save`.

    Returns
    -------
    Projection
        Equal to the one saved, every array to the last bit, every label
        of the same Python type.

    Raises
    ------
    FileNotFoundError
        No file at `path`.
    ValueError
        The file is not one vexa wrote (not a ``.npz`` archive, or one
        without vexa's header), or it was written in a format version this
        vexa does not read (by a newer vexa: upgrade).

    See Also
    --------
    vexa.Projection.save : Writes the file.

    Notes
    -----
    The file is a NumPy ``.npz`` archive read with ``allow_pickle=False``:
    loading never runs code from the file, and any tool that reads ``.npz``
    (and JSON, for the ``vexa`` member) can read it.

    Examples
    --------
    >>> import os, tempfile, vexa
    >>> proj = vexa.project([[1.0, 0.0, 2.0], [0.0, 1.0, 1.0], [1.0, 1.0, 0.0]])
    >>> path = os.path.join(tempfile.mkdtemp(), "projection.npz")
    >>> proj.save(path)
    >>> again = vexa.load(path)
    >>> bool((again.points == proj.points).all()), again.code_names
    (True, ['0', '1', '2'])
    """
    where = os.fspath(path)
    try:
        archive = np.load(where, allow_pickle=False)
    except FileNotFoundError:
        raise
    except (ValueError, OSError, EOFError, zipfile.BadZipFile) as e:
        raise ValueError(f"path must be a file saved by vexa; {where!r} is not ({e})") from None
    if not isinstance(archive, np.lib.npyio.NpzFile):
        raise ValueError(
            f"path must be a file saved by vexa; {where!r} is a .npy array, not a .npz archive"
        )
    with archive:
        if HEADER not in archive.files:
            raise ValueError(
                f"path must be a file saved by vexa; {where!r} is a .npz archive without "
                "vexa's header"
            )
        header = _read_header(archive[HEADER], where)
        try:
            arrays = {name: archive[name] for name in archive.files if name != HEADER}
        except ValueError as e:  # object arrays, which would need pickle
            raise ValueError(f"path must be a file saved by vexa; {where!r}: {e}") from None
    return _projection(header, arrays, where)


def _read_header(raw: Any, where: str) -> dict[str, Any]:
    try:
        header = json.loads(np.asarray(raw, dtype=np.uint8).tobytes().decode("utf-8"))
    except (ValueError, TypeError):
        header = None
    if not isinstance(header, dict) or header.get("format") != FORMAT:
        raise ValueError(
            f"path must be a file saved by vexa; {where!r} has no readable vexa header"
        )
    version = header.get("version")
    if not isinstance(version, int) or isinstance(version, bool) or not 1 <= version <= VERSION:
        from . import __version__

        raise ValueError(
            f"path was saved in vexa file format version {version!r}; vexa {__version__} reads "
            f"versions 1 to {VERSION}. Upgrade vexa to read it."
        )
    if header.get("kind") != "Projection":
        raise ValueError(f"path holds a {header.get('kind')!r}, which this vexa cannot read")
    return header


def _projection(header: dict[str, Any], arrays: dict[str, Any], where: str) -> Projection:
    missing = [name for name in _ARRAYS[:4] if name not in arrays]
    if missing:
        raise ValueError(f"path must be a complete vexa file; {where!r} lacks {missing}")
    odd = [name for name, a in arrays.items() if a.dtype != np.float64]
    if odd:
        raise ValueError(f"path must be a vexa file of float64 arrays; {where!r} has {odd} not so")

    def labels(key: str) -> list[Hashable] | None:
        values = header.get(key)
        if values is None or all(type(v) is str for v in values):
            return values
        return [_decode(v) for v in values]

    fit_quality = None
    if header.get("fit_quality") is not None:
        meta = header["fit_quality"]
        fit_quality = pd.DataFrame(
            arrays["fit_quality"],
            index=pd.Index(meta["index"], name=meta["index_name"]),
            columns=meta["columns"],
        )
    group_labels = labels("group_labels")
    return Projection(
        points=arrays["points"],
        variance_explained=arrays["variance_explained"],
        loadings=arrays["loadings"],
        units=labels("units"),
        connection_names=header.get("connection_names"),
        centre=arrays["centre"],
        layout=_layout(header.get("layout"), where),
        node_positions=arrays.get("node_positions"),
        fit_quality=fit_quality,
        group_labels=None if group_labels is None else (group_labels[0], group_labels[1]),
        groups=labels("groups"),
    )


def _layout(meta: Any, where: str) -> Layout | None:
    if meta is None:
        return None
    try:
        return Layout(tuple(meta["code_names"]), meta["kind"])
    except (KeyError, TypeError, ValueError) as e:
        raise ValueError(
            f"path must be a vexa file with a readable layout; {where!r}: {e}"
        ) from None
