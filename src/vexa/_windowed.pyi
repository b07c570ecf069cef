"""Kernel of vexa.windowed_networks (private; call vexa.windowed_networks)."""

import numpy as np
import numpy.typing as npt

_Ids = npt.NDArray[np.int64]

def prepare(
    codes: npt.NDArray[np.float64],
    units: _Ids | None,
    segments: _Ids | None,
    threads: int,
) -> tuple[npt.NDArray[np.bool_], tuple[_Ids, _Ids] | None, tuple[_Ids, _Ids] | None]: ...
def unit_networks(
    presence: npt.NDArray[np.bool_],
    units: _Ids,
    n_units: int,
    segments: _Ids,
    n_segments: int,
    window: int,
    threads: int,
    ordered: bool = False,
) -> npt.NDArray[np.float64]: ...
def line_networks(
    presence: npt.NDArray[np.bool_],
    segments: _Ids,
    n_segments: int,
    window: int,
    threads: int,
    ordered: bool = False,
) -> npt.NDArray[np.float64]: ...
def column_presence(table: npt.NDArray[np.generic]) -> npt.NDArray[np.bool_]: ...
def running_paths(
    presence: npt.NDArray[np.bool_],
    units: _Ids,
    n_units: int,
    segments: _Ids,
    n_segments: int,
    window: int,
    centre: npt.NDArray[np.float64],
    loadings: npt.NDArray[np.float64],
    reset_by_segment: bool,
    threads: int,
    ordered: bool = False,
) -> npt.NDArray[np.float64]: ...
def follow_paths(
    points: npt.NDArray[np.float64],
    units: _Ids,
    n_units: int,
    segments: _Ids,
    n_segments: int,
    pairs_a: _Ids | None,
    pairs_b: _Ids | None,
    max_lag: int,
    presence: npt.NDArray[np.bool_] | None,
    window: int,
    centre: npt.NDArray[np.float64] | None,
    loadings: npt.NDArray[np.float64] | None,
    permutations: int,
    seed: int,
    threads: int,
) -> tuple[
    _Ids,
    _Ids,
    _Ids,
    _Ids,
    npt.NDArray[np.float64],
    npt.NDArray[np.float64],
    _Ids,
    npt.NDArray[np.float64],
]: ...
def _factorize_probes(labels: _Ids, seed: int) -> tuple[_Ids, _Ids, int]: ...
