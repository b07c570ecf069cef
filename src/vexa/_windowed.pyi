"""Kernel of vexa.windowed_networks (private; call vexa.windowed_networks)."""

import numpy as np
import numpy.typing as npt

def factorize_labels(
    labels: npt.NDArray[np.int64],
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.int64]]: ...
def code_presence(codes: npt.NDArray[np.float64]) -> npt.NDArray[np.bool_]: ...
def unit_networks(
    presence: npt.NDArray[np.bool_],
    units: npt.NDArray[np.int64],
    n_units: int,
    segments: npt.NDArray[np.int64],
    n_segments: int,
    window: int,
) -> npt.NDArray[np.float64]: ...
def line_networks(
    presence: npt.NDArray[np.bool_],
    segments: npt.NDArray[np.int64],
    n_segments: int,
    window: int,
) -> npt.NDArray[np.float64]: ...
