"""Parametric curve fitting, derivatives, distance, and following"""

from typing import Annotated

import numpy
from numpy.typing import NDArray


def fit_poly(points: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu')], t: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')] | None = None, max_degree: int = 3, fixed_degree: int = 0, criterion: str = 'loocv', basis: str = 'orthogonal') -> dict:
    """
    Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.
    """

def eval_curve(coeffs_x: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], coeffs_y: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], t_eval: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')]) -> Annotated[NDArray[numpy.float64], dict(shape=(None, None))]: ...

def eval_derivatives(coeffs_x: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], coeffs_y: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], t_eval: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')]) -> dict: ...

def integrated_distance(coeffs_ax: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], coeffs_ay: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], coeffs_bx: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], coeffs_by: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], t_start: float = 0.0, t_end: float = 1.0) -> float: ...

def lagged_distance(coeffs_fol_x: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], coeffs_fol_y: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], coeffs_ldr_x: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], coeffs_ldr_y: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], lag: float = 0.0) -> float: ...

def signed_turn_lag(pts_a: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu')], pts_b: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu')], times_a: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], times_b: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], delta: int) -> dict: ...

def sweep_signed_turn_lags(pts_a: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu')], pts_b: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu')], times_a: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], times_b: Annotated[NDArray[numpy.float64], dict(shape=(None,), order='C', device='cpu')], max_lag: int = 15) -> dict: ...

def dist_dist_correlation(X: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu')], Y: Annotated[NDArray[numpy.float64], dict(shape=(None, None), order='C', device='cpu')]) -> float: ...
