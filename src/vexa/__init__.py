"""vexa: network analysis of coded data.

The analysts' package over the numerical core `_vexa`. The six families are
modules: `vexa.adjacency`, `vexa.normalization`, `vexa.modeling`,
`vexa.door`, `vexa.trajectory` and `vexa.nesting`. Every function keeps the
core's name and parameters, accepts array-likes (NumPy arrays of any real
dtype and layout, pandas DataFrames and Series, nested lists), checks its
input and raises ValueError or TypeError naming the argument, and for valid
input returns what the core returns.
"""

from importlib.metadata import PackageNotFoundError, version

from . import adjacency, door, modeling, nesting, normalization, trajectory
from .networks import Networks, windowed_networks
from .projection import Projection, project

try:
    __version__ = version("vexa")
except PackageNotFoundError:  # imported from a source tree that is not installed
    __version__ = "0+unknown"

__all__ = [
    "__version__",
    "adjacency",
    "normalization",
    "modeling",
    "door",
    "trajectory",
    "nesting",
    "Networks",
    "windowed_networks",
    "Projection",
    "project",
]
