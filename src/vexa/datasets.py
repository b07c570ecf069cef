"""Small data sets shipped inside the package, for examples and tutorials."""

from __future__ import annotations

from importlib import resources
from pathlib import Path

import pandas as pd

__all__ = ["sample", "sample_path"]

_SAMPLE = ("data", "sample_codes.csv")


def sample_path() -> Path:
    """The path of the sample coded table as a CSV file, to read as one reads one's own.

    The file is the one :func:`sample` reads: a header line, then one line
    per line of talk (UTF-8, comma-separated). It lies inside the installed
    package; copy it before editing it.

    Returns
    -------
    pathlib.Path
        The file's path (it exists).

    See Also
    --------
    sample : The same table, read into a DataFrame.

    Examples
    --------
    >>> import pandas as pd
    >>> from vexa import datasets
    >>> path = datasets.sample_path()
    >>> path.name
    'sample_codes.csv'
    >>> pd.read_csv(path).equals(datasets.sample())
    True
    """
    path = Path(str(resources.files("vexa").joinpath(*_SAMPLE)))
    if not path.is_file():  # installed inside a zip: not a file of its own
        raise FileNotFoundError(f"the sample is not a file on disk: {path}")
    return path


def sample() -> pd.DataFrame:
    """The sample coded table: 292 lines of talk by 8 speakers in two groups.

    Each row is one line of talk. The table ships inside the package (about
    7 KB), so it needs no download and no path. A fresh DataFrame is read on
    each call; changing it does not change the next one.

    Returns
    -------
    pandas.DataFrame, shape (292, 10)
        One row per line, in the order the lines were spoken, with the columns

        ``unit`` : str
            The speaker: ``A1`` ... ``A4`` and ``B1`` ... ``B4``.
        ``group`` : str
            The speaker's group, ``"A"`` or ``"B"`` (the first letter of ``unit``).
        ``conversation`` : int
            The speaker's conversation, numbered from 1 within each speaker:
            a conversation is the pair (``unit``, ``conversation``).
        ``line`` : int
            The line's number within its speaker, from 1.
        the six codes : int
            ``Data``, ``Constraints``, ``Performance``, ``Requests``,
            ``Reasoning`` and ``Collaboration``: 1 where the line carries
            the code, else 0.

    See Also
    --------
    sample_path : The path of the same table as a CSV file.

    Examples
    --------
    >>> from vexa import datasets
    >>> data = datasets.sample()
    >>> data.shape
    (292, 10)
    >>> list(data.columns[4:])
    ['Data', 'Constraints', 'Performance', 'Requests', 'Reasoning', 'Collaboration']
    >>> data.groupby("group")["unit"].nunique().to_dict()
    {'A': 4, 'B': 4}
    """
    source = resources.files("vexa").joinpath(*_SAMPLE)
    with source.open("r", encoding="utf-8") as f:
        return pd.read_csv(f)
