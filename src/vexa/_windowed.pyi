"""Kernel of vexa.windowed_networks (private; call vexa.windowed_networks)."""

from typing import Any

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
def follow(
    presence: npt.NDArray[np.bool_],
    units: _Ids,
    n_units: int,
    segments: _Ids,
    n_segments: int,
    window: int,
    pairs_a: _Ids | None,
    pairs_b: _Ids | None,
    centre: npt.NDArray[np.float64] | None,
    loadings: npt.NDArray[np.float64] | None,
    points: npt.NDArray[np.float64] | None,
    statistic: int,
    by_pair: bool,
    max_lag: int,
    min_pairs: int,
    permutations: int,
    stop_after: int,
    seed: int,
    threads: int,
    ordered: bool = False,
) -> dict[str, Any]: ...
def permutation_indices(seed: int, segment: int, a: int, b: int, n: int, draws: int) -> _Ids: ...
def _factorize_probes(labels: _Ids, seed: int) -> tuple[_Ids, _Ids, int]: ...
def factorize_str_objects(
    labels: npt.NDArray[np.object_], threads: int = 1
) -> tuple[_Ids, _Ids] | None: ...
def factorize_text_offsets(
    offsets: list[npt.NDArray[Any]], data: list[npt.NDArray[np.uint8]], threads: int = 1
) -> tuple[_Ids, _Ids]: ...
def factorize_text_fixed(
    items: npt.NDArray[np.uint8], unit: int, threads: int = 1
) -> tuple[_Ids, _Ids]: ...
