"""vexa: network analysis of coded data.

The analysts' package over the numerical core `_vexa`. The six families are
modules: `vexa.adjacency`, `vexa.normalization`, `vexa.modeling`,
`vexa.door`, `vexa.trajectory` and `vexa.nesting`; `vexa.datasets`
holds the sample coded table. Every function keeps the
core's name and parameters, accepts array-likes (NumPy arrays of any real
dtype and layout, pandas DataFrames and Series, nested lists), checks its
input and raises ValueError or TypeError naming the argument, and for valid
input returns what the core returns.
"""

from . import adjacency, datasets, door, modeling, nesting, normalization, trajectory
from .networks import Networks, windowed_networks
from .projection import Projection, project


def _installed_version() -> str:
    """The installed distribution's version (the names it needs stay out of the namespace)."""
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("vexa")
    except PackageNotFoundError:  # imported from a source tree that is not installed
        return "0+unknown"


__version__ = _installed_version()
del _installed_version

__all__ = [
    "__version__",
    "adjacency",
    "normalization",
    "modeling",
    "door",
    "trajectory",
    "nesting",
    "datasets",
    "Networks",
    "windowed_networks",
    "Projection",
    "project",
]
