"""Paths: each line's running network of its unit, placed in a projection."""

import doctest
import importlib
import pickle

import numpy as np
import pandas as pd
import pytest
from _vexa import normalization

import vexa
from vexa import Paths, paths

# The module itself, for its private helpers.
paths_module = importlib.import_module("vexa._paths")


def corpus(n, n_codes=5, n_units=6, n_segments=4, rate=0.3, seed=0):
    """Coded lines with interleaved segments, some all-absent lines and NaN codes."""
    rng = np.random.default_rng(seed)
    codes = (rng.random((n, n_codes)) < rate).astype(float)
    codes[rng.random((n, n_codes)) < 0.05] = np.nan
    units = rng.integers(0, n_units, n)
    segments = rng.integers(0, n_segments, n)
    return codes, [f"u{u}" for u in units], segments


def numpy_paths(net, proj, reset):
    """The NumPy formulation: cumulative sums of line networks per unit (per
    unit and segment with reset), normalized, centred and projected."""
    lines = net.line_networks()
    key = (
        net.line_units
        if reset is None
        else net.line_units * (net.line_segments.max() + 1) + net.line_segments
    )
    running = np.empty_like(lines)
    for k in np.unique(key):
        rows = np.flatnonzero(key == k)
        running[rows] = np.cumsum(lines[rows], axis=0)
    return (normalization.normalize_networks(running) - proj.centre) @ proj.loadings


@pytest.mark.parametrize("reset", [None, "segment"])
@pytest.mark.parametrize("window", [1, 3, 12, 150, None])
def test_paths_equal_the_numpy_formulation(window, reset):
    codes, units, segments = corpus(400, seed=window or 0)
    net = vexa.windowed_networks(codes, units, segments, window=window)
    proj = vexa.project(net, 3)
    got = paths(net, proj, reset=reset)
    np.testing.assert_allclose(got.points, numpy_paths(net, proj, reset), rtol=0, atol=1e-12)
    # A unit's last point (no reset) is where the projection places its network.
    if reset is None:
        last = [got.of(unit)[-1] for unit in net.units]
        np.testing.assert_allclose(last, proj.transform(net), rtol=0, atol=1e-12)
        np.testing.assert_allclose(last, proj.points, rtol=0, atol=1e-12)


@pytest.mark.parametrize("reset", [None, "segment"])
def test_threads_split_the_work_without_changing_it(reset):
    # Large enough for the kernel to run two threads; more codes than a word
    # holds, so the code sets span two words.
    codes, units, segments = corpus(40_000, n_codes=70, n_units=50, n_segments=300, rate=0.02)
    net = vexa.windowed_networks(codes, units, segments, window=4)
    proj = vexa.project(net, 2)
    one = paths(net, proj, reset=reset, threads=1).points
    two = paths(net, proj, reset=reset, threads=2).points
    np.testing.assert_array_equal(one, two)
    rows = slice(0, 2_000)  # the NumPy side at full size would take 170 MB
    sub = vexa.windowed_networks(codes[rows], units[rows], segments[rows], window=4)
    np.testing.assert_allclose(
        paths(sub, proj, reset=reset, threads=2).points,
        numpy_paths(sub, proj, reset),
        rtol=0,
        atol=1e-12,
    )


def test_all_absent_lines_sit_at_minus_the_centre():
    net = vexa.windowed_networks([[0, 0, 0], [1, 1, 0], [0, 0, 0], [0, 1, 1]], list("abca"))
    proj = vexa.project(net, 2, empty="keep")
    p = paths(net, proj)
    origin = -proj.centre @ proj.loadings
    np.testing.assert_allclose(p.points[[0, 2]], [origin, origin], atol=1e-15)


def test_of_turns_frame_and_pickle():
    codes = [[1, 1, 0], [0, 1, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]]
    net = vexa.windowed_networks(codes, ["a", "b", "a", "b", "a"], ["s", "s", "t", "s", "t"])
    p = paths(net, vexa.project(net, 2), reset="segment")
    np.testing.assert_array_equal(p.turns(), [0, 1, 0, 2, 1])
    np.testing.assert_array_equal(p.of("a"), p.points[[0, 2, 4]])
    np.testing.assert_array_equal(p.of("a", segment=1), p.points[[2, 4]])
    frame = p.to_frame()
    assert list(frame.columns) == ["line", "unit", "segment", "turn", "axis 1", "axis 2"]
    assert frame["unit"].tolist() == ["a", "b", "a", "b", "a"]
    np.testing.assert_array_equal(frame[["axis 1", "axis 2"]].to_numpy(), p.points)
    assert not p.points.flags.writeable
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(p)).points, p.points)
    assert repr(p) == "Paths(lines=5, units=2, n_components=2, reset='segment')"
    with pytest.raises(KeyError, match="unit must be one of"):
        p.of("z")


def test_labels_pandas_cannot_hold_as_categories():
    net = vexa.windowed_networks([[1, 1], [1, 0], [0, 1]], [1, "1", (2, 3)])
    frame = paths(net, vexa.project(net, 1)).to_frame()
    assert frame["unit"].tolist() == [1, "1", (2, 3)]


@pytest.mark.parametrize("units", [list("abcab"), [3, 1, 2, 3, 1], [1, "1", 2.5, 1, "1"]])
def test_following_labels_columns_as_pandas_holds_the_labels(units):
    # Text units come as pandas' str column, others as objects: the columns
    # pandas makes of the label objects themselves.
    codes = [[1, 1, 0], [0, 1, 1], [1, 0, 1], [1, 1, 1], [0, 1, 1]]
    net = vexa.windowed_networks(codes, units)
    got = vexa.following(paths(net, vexa.project(net, 2)), max_lag=2)
    assert len(got) == 3
    labels = np.empty(len(net.units), dtype=object)
    labels[:] = net.units
    for column in ("a", "b"):
        ids = [net.units.index(u) for u in got[column]]
        expected = pd.DataFrame({column: labels[ids]})[column]
        pd.testing.assert_series_equal(got[column], expected)


def test_frame_of_units_made_of_several_label_columns():
    frame = pd.DataFrame(
        {"A": [1, 0, 1, 1], "B": [1, 1, 0, 1], "who": ["x", "y", "x", "y"], "site": [1, 1, 2, 1]}
    )
    net = vexa.windowed_networks(["A", "B"], ["who", "site"], data=frame)
    p = paths(net, vexa.project(net, 1, empty="keep"))
    out = p.to_frame()
    assert out["unit"].tolist() == [("x", 1), ("y", 1), ("x", 2), ("y", 1)]
    assert out["unit"].tolist() == [net.units[u] for u in p.line_units]
    np.testing.assert_array_equal(out["axis 1"].to_numpy(), p.points[:, 0])


def test_errors():
    net = vexa.windowed_networks([[1, 1, 0], [0, 1, 1], [1, 0, 1]], ["a", "b", "c"])
    proj = vexa.project(net, 2)
    other = vexa.project(vexa.windowed_networks([[1, 1], [1, 0]], ["a", "b"]), 1)
    with pytest.raises(TypeError, match="networks must be a Networks"):
        paths(net.unit_networks, proj)
    with pytest.raises(TypeError, match="projection must be a Projection"):
        paths(net, proj.loadings)
    with pytest.raises(ValueError, match="reset"):
        paths(net, proj, reset="unit")
    with pytest.raises(ValueError, match="fitted on the networks' 3 connections; got 1"):
        paths(net, other)
    with pytest.raises(ValueError, match="threads"):
        paths(net, proj, threads=0)


def test_docstring_examples():
    result = doctest.testmod(
        paths_module,
        extraglobs={
            "np": np,
            "windowed_networks": vexa.windowed_networks,
            "project": vexa.project,
            "paths": paths,
            "following": paths_module.following,
        },
    )
    assert result.attempted > 0 and result.failed == 0


def test_paths_type():
    assert isinstance(paths(*_tiny()), Paths)


def _tiny():
    net = vexa.windowed_networks([[1, 1, 0], [0, 1, 1]], ["a", "b"])
    return net, vexa.project(net, 1)
