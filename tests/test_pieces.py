"""Windowed networks of a table read in pieces equal those of the whole table
in one call: windows reach back across piece boundaries, segments whose
lines are spread over many pieces included."""

import numpy as np
import pandas as pd
import pytest

import vexa
from vexa._pieces import windowed_networks_in_pieces

CODES = ["a", "b", "c", "d"]


def table(seed, n=300):
    rng = np.random.default_rng(seed)
    df = pd.DataFrame((rng.random((n, len(CODES))) < 0.3).astype(np.int8), columns=CODES)
    df["unit"] = rng.integers(0, 12, n).astype(np.int32)
    # Segments both in runs and interleaved: a segment's lines may sit in
    # any piece, before and after other segments' lines.
    df["segment"] = np.where(rng.random(n) < 0.5, np.arange(n) // 40, rng.integers(0, 9, n))
    df["segment"] = df["segment"].astype(np.int32)
    return df


def cut(df, seed):
    """The table in random consecutive pieces, an empty one and one-line ones included."""
    rng = np.random.default_rng(seed)
    bounds = np.sort(rng.integers(0, len(df) + 1, 8))
    bounds = np.r_[0, 1, 2, bounds, bounds[-1], len(df)]
    return [df.iloc[a:b] for a, b in zip(bounds[:-1], bounds[1:])]


@pytest.mark.parametrize("window", [1, 3, None])
@pytest.mark.parametrize("ordered", [False, True])
@pytest.mark.parametrize("segments", ["segment", None])
@pytest.mark.parametrize("seed", [0, 1])
def test_pieces_equal_the_whole_table(window, ordered, segments, seed):
    df = table(seed)
    whole = vexa.windowed_networks(
        CODES, "unit", segments, data=df, window=window, ordered=ordered, threads=1
    )
    net = windowed_networks_in_pieces(
        cut(df, seed + 10), CODES, "unit", segments, window=window, ordered=ordered, threads=1
    )
    assert net.units == whole.units
    assert net.connection_names == whole.connection_names
    np.testing.assert_array_equal(net.unit_networks, whole.unit_networks)
    for name in ("presence", "line_units", "line_segments"):
        np.testing.assert_array_equal(getattr(net, name), getattr(whole, name))
    # The kept lines give the same line vectors and paths.
    np.testing.assert_array_equal(net.line_networks(), whole.line_networks())
    projection = vexa.project(whole)
    np.testing.assert_array_equal(
        vexa.paths(net, projection).points, vexa.paths(whole, projection).points
    )


def test_float_codes_count_finite_positive_values_only():
    df = table(3, n=50).astype({"a": float})
    df.loc[[1, 5, 9], "a"] = [np.nan, np.inf, -1.0]
    whole = vexa.windowed_networks(CODES, "unit", "segment", data=df, window=2)
    net = windowed_networks_in_pieces(cut(df, 4), CODES, "unit", "segment", window=2)
    np.testing.assert_array_equal(net.unit_networks, whole.unit_networks)
