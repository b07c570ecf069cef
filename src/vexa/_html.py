"""Rich displays for notebooks: a short table of sizes and the first rows of a result.

Every function here reads only the first rows of what it shows (and counts
the rest), so a display of a million units costs what a display of ten
does. Every label and name is escaped.
"""

from __future__ import annotations

import html
import math
from collections.abc import Hashable, Sequence
from typing import Any

import numpy as np

# Rows and columns of the first-rows table; the rest are counted, not shown.
ROWS = 5
COLUMNS = 8


def cell(value: object) -> str:
    """One value as escaped text: floats to 4 significant digits, labels by their str."""
    if isinstance(value, (float, np.floating)):
        v = float(value)
        text = f"{v:.4g}" if math.isfinite(v) else str(v)
    else:
        text = str(value)
    return html.escape(text)


def sizes(rows: Sequence[tuple[str, object]]) -> str:
    """A two-column table of named sizes (or short facts)."""
    body = "".join(f"<tr><th>{cell(name)}</th><td>{cell(value)}</td></tr>" for name, value in rows)
    return f"<table><tbody>{body}</tbody></table>"


def first_rows(
    index: Sequence[Hashable],
    index_name: str,
    columns: Sequence[str],
    values: Any,
    total_rows: int,
) -> str:
    """The first rows of a table: `index` labels the rows of `values` (rows, columns),
    `total_rows` counts every row. Columns beyond ``COLUMNS`` are cut, with a note."""
    shown = list(columns[:COLUMNS])
    more_columns = len(columns) - len(shown)
    head = "".join(f"<th>{cell(c)}</th>" for c in [index_name, *shown])
    if more_columns:
        head += f"<th>&hellip; {more_columns} more</th>"
    body = []
    for label, row in zip(index, values):
        cells = "".join(f"<td>{cell(v)}</td>" for v in list(row)[: len(shown)])
        if more_columns:
            cells += "<td>&hellip;</td>"
        body.append(f"<tr><th>{cell(label)}</th>{cells}</tr>")
    rest = total_rows - len(body)
    if rest > 0:
        span = len(shown) + 1 + (1 if more_columns else 0)
        body.append(f'<tr><td colspan="{span}">&hellip; {rest} more rows</td></tr>')
    return f"<table><thead><tr>{head}</tr></thead><tbody>{''.join(body)}</tbody></table>"


def block(title: str, *parts: str) -> str:
    """The display: a title over its tables."""
    return f"<div><strong>{cell(title)}</strong>{''.join(parts)}</div>"
