"""Tidy frames of the results that are plain arrays or dicts (their functions keep
returning those), and nesting results by code name."""

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from vexa import modeling, nesting, trajectory


def test_mean_ci_frame():
    pts = np.array([[1.0, 10], [2, 30], [4, 20], [7, 60]])
    frame = modeling.mean_ci_frame(modeling.mean_ci(pts, 0.9), names=["x", "y"])
    assert frame.columns.tolist() == ["mean", "lower", "upper"]
    assert frame.index.tolist() == ["x", "y"]
    for name, column in zip(["x", "y"], pts.T):
        low, high = stats.t.interval(0.9, len(column) - 1, column.mean(), stats.sem(column))
        np.testing.assert_allclose(frame.loc[name], [column.mean(), low, high], rtol=1e-12)
    assert modeling.mean_ci_frame(modeling.mean_ci(pts)).index.tolist() == ["axis 1", "axis 2"]


def test_outlier_ci_frame():
    pts = np.array([[1.0], [2], [3], [4], [10]])
    frame = modeling.outlier_ci_frame(modeling.outlier_ci(pts, 2.0))
    iqr = np.subtract(*np.percentile(pts[:, 0], [75, 25]))
    assert frame.columns.tolist() == ["lower", "upper"]
    np.testing.assert_allclose(frame.loc["axis 1"], [-2 * iqr, 2 * iqr])


@pytest.mark.parametrize(
    "convert, value, match",
    [
        (modeling.mean_ci_frame, np.zeros((2, 2)), r"ci must have 3 columns .*got shape \(2, 2\)"),
        (modeling.outlier_ci_frame, np.zeros((2, 3)), r"ci must have 2 columns"),
        (lambda v: modeling.mean_ci_frame(v, names=["x"]), np.zeros((2, 3)), "one name per"),
    ],
)
def test_ci_frame_errors(convert, value, match):
    with pytest.raises(ValueError, match=match):
        convert(value)


def test_fit_poly_frame():
    t = np.linspace(0.0, 2.0, 9)
    points = np.column_stack([1 + 2 * t - t**2, 3 - t + 0.5 * t**3])
    fit = trajectory.fit_poly(points, t, fixed_degree=3)
    frame = trajectory.fit_poly_frame(fit)
    assert frame.index.name == "power" and frame.index.tolist() == [0, 1, 2, 3]
    np.testing.assert_allclose(frame["x"], [1, 2, -1, 0], atol=1e-10)
    np.testing.assert_allclose(frame["y"], [3, -1, 0, 0.5], atol=1e-10)
    assert frame.attrs["degree"] == 3 and frame.attrs["basis"] == "orthogonal"
    with pytest.raises(TypeError, match="fit must be the dict fit_poly returns"):
        trajectory.fit_poly_frame([1, 2])


def test_sweep_frame():
    a = [[0.0, 0.0], [1, 0], [2, 0], [3, 0], [4, 0]]
    b = [[0.0, 1.0], [1, 1], [2, 1], [3, 1], [4, 1]]
    times = [0, 1, 2, 3, 4]
    sweep = trajectory.sweep_signed_turn_lags(a, b, times, times, max_lag=2)
    frame = trajectory.sweep_signed_turn_lags_frame(sweep)
    assert frame.columns.tolist() == ["lag", "mean_distance", "valid_count", "best"]
    assert frame["lag"].tolist() == [-2, -1, 0, 1, 2] and frame["lag"].dtype == np.int64
    # A's point at t is paired with B's latest at t - lag (or earlier): the
    # distance is sqrt(1 + lag^2); positive lags leave A's first points unpaired.
    np.testing.assert_allclose(frame["mean_distance"][2:], np.sqrt(1.0 + np.arange(3) ** 2))
    assert frame["valid_count"].tolist()[2:] == [5, 4, 3]
    assert frame.loc[frame["best"], "lag"].tolist() == [sweep["best_lag"]]
    # When no lag has enough pairs to compete, no row is the best.
    none = trajectory.sweep_signed_turn_lags(a, b, times, times, max_lag=2, min_pairs=6)
    frame = trajectory.sweep_signed_turn_lags_frame(none)
    assert not frame["best"].any() and frame["mean_distance"].isna().all()


def test_nesting_pairs_by_code_name():
    rng = np.random.default_rng(3)
    parent = rng.random(200) < 0.5
    codes = pd.DataFrame(
        {
            "Talk": parent.astype(int),
            "Question": (parent & (rng.random(200) < 0.4)).astype(int),
            "Noise": (rng.random(200) < 0.3).astype(int),
        }
    )
    codes["Echo"] = codes["Noise"]
    r = nesting.nesting_candidates(codes)
    assert r.code_names == ["Talk", "Question", "Noise", "Echo"]
    frame = r.to_frame()
    assert frame[["sub", "parent"]].values.tolist() == [["Question", "Talk"]]
    both = int((codes["Question"] & codes["Talk"]).sum())
    assert frame[["sub_lines", "shared_lines"]].values.tolist() == [
        [int(codes["Question"].sum()), both]
    ]
    assert r.duplicates_frame().values.tolist() == [["Noise", "Echo", int(codes["Noise"].sum())]]
    # Unnamed columns are named by position, or by the names given.
    unnamed = nesting.nesting_candidates(codes.to_numpy())
    assert unnamed.to_frame()[["sub", "parent"]].values.tolist() == [["1", "0"]]
    named = nesting.nesting_candidates(codes.to_numpy(), code_names=list("WXYZ"))
    assert named.to_frame()[["sub", "parent"]].values.tolist() == [["X", "W"]]
    with pytest.raises(ValueError, match=r"one name per code column \(4\); got 2"):
        nesting.nesting_candidates(codes, code_names=["a", "b"])


@pytest.mark.parametrize("names", [np.array(0.0), 5])
def test_ci_frame_names_that_are_no_sequence(names):
    with pytest.raises(TypeError, match="names must be a sequence of 0 names"):
        modeling.outlier_ci_frame(np.empty((0, 2)), names)
