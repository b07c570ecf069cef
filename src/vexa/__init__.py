"""vexa: network analysis of coded data."""

from .networks import Networks, windowed_networks
from .projection import Projection, project

__all__ = ["Networks", "Projection", "project", "windowed_networks"]
