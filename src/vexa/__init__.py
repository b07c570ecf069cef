"""vexa: network analysis of coded data.

The analysts' package over the numerical core `_vexa`. The six families are
modules: `vexa.adjacency`, `vexa.normalization`, `vexa.modeling`,
`vexa.door`, `vexa.trajectory` and `vexa.nesting`; `vexa.datasets`
holds the sample coded table and `vexa.plot` draws projections (it needs
matplotlib, the optional extra "plot", and is imported on first use). Every function keeps the
core's name and parameters, accepts array-likes (NumPy arrays of any real
dtype and layout, pandas DataFrames and Series, nested lists), checks its
input and raises ValueError or TypeError naming the argument, and for valid
input returns what the core returns.
"""

from typing import TYPE_CHECKING

from . import adjacency, datasets, door, modeling, nesting, normalization, trajectory
from ._io import load
from ._paths import Paths, following, paths
from .layout import Layout
from .networks import Networks, windowed_networks
from .projection import Projection, project

if TYPE_CHECKING:
    from . import plot as plot


def _installed_version() -> str:
    """The installed distribution's version (the names it needs stay out of the namespace)."""
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("vexa")
    except PackageNotFoundError:  # imported from a source tree that is not installed
        return "0+unknown"


__version__ = _installed_version()
del _installed_version


def __getattr__(name: str) -> object:
    # vexa.plot imports matplotlib: only on first use, so that `import vexa`
    # works (and stays quick) without it.
    if name == "plot":
        import importlib

        return importlib.import_module(".plot", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    # The public API: what `from vexa import *` gives, and plot.
    return sorted([*__all__, "plot"])


__all__ = [
    "__version__",
    "adjacency",
    "normalization",
    "modeling",
    "door",
    "trajectory",
    "nesting",
    "datasets",
    "Layout",
    "Networks",
    "windowed_networks",
    "Projection",
    "project",
    "Paths",
    "paths",
    "following",
    "load",
]
