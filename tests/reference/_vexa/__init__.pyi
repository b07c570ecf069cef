"""vexa — Python bindings for libvexa numerics"""

from _vexa import (
    adjacency as adjacency,
    door as door,
    modeling as modeling,
    nesting as nesting,
    normalization as normalization,
    trajectory as trajectory
)
