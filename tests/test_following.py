"""Following: the core's turn-lag sweep between the units of each segment, with a null model."""

import dataclasses

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from scipy import stats

import vexa
from vexa import following, paths
from vexa.trajectory import sweep_signed_turn_lags


def corpus_paths(n=600, n_units=7, n_segments=9, window=3, reset="segment", seed=0):
    rng = np.random.default_rng(seed)
    codes = (rng.random((n, 6)) < 0.3).astype(float)
    units = rng.integers(0, n_units, n)
    segments = rng.integers(0, n_segments, n)
    net = vexa.windowed_networks(codes, units, segments, window=window)
    return paths(net, vexa.project(net, 2), reset=reset)


def core_loop(p, max_lag, pairs=None):
    """The loop over the core's sweep, pair by pair, each line timed by its turn."""
    turns = p.turns().astype(float)
    rows = []
    for s in range(p.line_segments.max() + 1 if len(p.line_segments) else 0):
        here = p.line_segments == s
        present = sorted(set(p.line_units[here].tolist()))
        wanted = (
            [(a, b) for i, a in enumerate(present) for b in present[i + 1 :]]
            if pairs is None
            else [
                (p.units.index(a), p.units.index(b))
                for a_id in present
                for a, b in pairs
                if p.units.index(a) == a_id and p.units.index(b) in present
            ]
        )
        for a, b in wanted:
            ra, rb = here & (p.line_units == a), here & (p.line_units == b)
            sw = sweep_signed_turn_lags(
                p.points[ra, :2], p.points[rb, :2], turns[ra], turns[rb], max_lag
            )
            at = list(sw["lags"]).index(sw["best_lag"])
            count = int(sw["valid_counts"][at])
            rows.append(
                (
                    s,
                    p.units[a],
                    p.units[b],
                    sw["best_lag"],
                    sw["min_mean_distance"] if count else np.nan,
                    sw["mean_distances"][max_lag] if sw["valid_counts"][max_lag] else np.nan,
                    count,
                )
            )
    return rows


COLUMNS = ["segment", "a", "b", "best_lag", "best_distance", "lag0_distance", "n_compared"]


@pytest.mark.parametrize("reset", [None, "segment"])
@pytest.mark.parametrize("max_lag", [1, 4, 40])
def test_following_equals_the_loop_over_the_core_sweep(max_lag, reset):
    p = corpus_paths(reset=reset, seed=max_lag)
    got = following(p, max_lag=max_lag, threads=2)
    want = core_loop(p, max_lag)
    assert len(got) == len(want) > 50
    _close(got, want)
    assert got["p_value"].isna().all()


def _close(got, want, huge_lag=None):
    """got equals the loop's rows; with huge_lag, the loop ran at a smaller
    lag beyond every segment, where the best lag -max_lag stands for -huge_lag."""
    assert len(got) == len(want)
    for row, ref in zip(got[COLUMNS].itertuples(index=False), want):
        lag = ref[3]
        if huge_lag is not None and huge_lag > 20 and lag == -20:
            lag = -huge_lag
        assert tuple(row[:4]) == (*ref[:3], lag) and row[6] == ref[6]
        np.testing.assert_allclose(row[4:6], ref[4:6], rtol=1e-14)


def test_given_pairs_in_each_shared_segment():
    p = corpus_paths(n=200, n_units=4, n_segments=5, seed=3)
    pairs = [(3, 0), (1, 2), (2, 2), (0, 3)]
    got = following(p, pairs, max_lag=3)
    want = core_loop(p, 3, pairs)
    assert len(got) == len(want)
    _close(got, want)
    with pytest.raises(ValueError, match="units of the paths; got 9 in pair 1"):
        following(p, [(0, 1), (9, 1)])
    with pytest.raises(ValueError, match=r"\(unit a, unit b\) pairs; got 0 at 0"):
        following(p, [0, 1])


def test_no_pair_at_any_lag():
    # a speaks two lines before b's first: within a lag of 1 none of a's
    # lines has a partner in b, while all of b's find one in a.
    net = vexa.windowed_networks(np.eye(6), list("aaccbb"), window=1)
    p = paths(net, vexa.project(net, 2, empty="keep"))
    rows = following(p, [("a", "b"), ("b", "a")], max_lag=1, permutations=9, seed=1)
    a_b, b_a = rows.iloc[0], rows.iloc[1]
    assert (a_b.best_lag, a_b.n_compared) == (0, 0)
    assert np.isnan([a_b.best_distance, a_b.lag0_distance, a_b.p_value]).all()
    assert b_a.n_compared == 2 and 0 < b_a.p_value <= 1


def test_null_is_reproducible_and_independent_of_threads():
    p = corpus_paths(seed=5)
    one = following(p, permutations=49, seed=7, threads=1)
    two = following(p, permutations=49, seed=7, threads=2)
    assert one.equals(two)
    other = following(p, permutations=49, seed=8, threads=2)
    assert not one["p_value"].equals(other["p_value"])
    assert one["p_value"].between(1 / 50, 1).all()
    # The observed columns do not depend on the null.
    assert one.drop(columns="p_value").equals(following(p).drop(columns="p_value"))


def test_null_p_values_are_uniform_on_independent_units():
    # Segments of two units coding independently (window 1: a line's vector
    # is its own codes), who take turns at random. Their paths are random
    # walks that restart in each segment.
    rng = np.random.default_rng(11)
    n_segments, length = 300, 40
    codes = (rng.random((n_segments * length, 5)) < 0.35).astype(float)
    segments = np.repeat(np.arange(n_segments), length)
    units = 2 * segments + rng.integers(0, 2, len(segments))
    net = vexa.windowed_networks(codes, units, segments, window=1)
    p = paths(net, vexa.project(net, 2), reset="segment")
    got = following(p, max_lag=5, permutations=199, seed=1)
    assert len(got) == n_segments
    assert stats.kstest(got["p_value"], "uniform").pvalue > 0.01
    assert (got["p_value"] < 0.05).mean() < 0.1


def test_planted_follower_is_found():
    # Blocks of three lines of A, then B repeating them three lines later,
    # with one code flipped on about one line in twenty. (A running network
    # keeps every change for good, so an early one can hide the follower:
    # this seed's are not early.)
    rng = np.random.default_rng(0)
    blocks, n_codes = 30, 6
    a_lines = (rng.random((blocks, 3, n_codes)) < 0.4).astype(float)
    b_lines = a_lines.copy()
    changed = rng.random((blocks, 3)) < 0.05
    flip = np.zeros_like(b_lines, dtype=bool)
    flip[changed, rng.integers(0, n_codes, changed.sum())] = True
    b_lines[flip] = 1 - b_lines[flip]
    codes = np.concatenate([a_lines, b_lines], axis=1).reshape(-1, n_codes)
    units = np.tile(["A"] * 3 + ["B"] * 3, blocks)
    net = vexa.windowed_networks(codes, units, window=1)
    p = paths(net, vexa.project(net, 2))
    row = following(p, [("B", "A")], max_lag=6, permutations=999, seed=2).iloc[0]
    assert changed.sum() > 0
    assert row.best_lag == 3
    assert row.p_value < 0.01


def test_errors():
    p = corpus_paths(n=100, reset=None)
    with pytest.raises(ValueError, match='reset="segment"'):
        following(p, permutations=9)
    with pytest.raises(ValueError, match="max_lag must be"):
        following(p, max_lag=0)
    with pytest.raises(ValueError, match="permutations must be"):
        following(p, permutations=-1)
    with pytest.raises(ValueError, match="seed must be"):
        following(p, seed=-1)
    with pytest.raises(TypeError, match="paths must be a Paths"):
        following(p.points)
    net = vexa.windowed_networks(np.eye(3), list("abc"))
    with pytest.raises(ValueError, match="at least 2 components"):
        following(paths(net, vexa.project(net, 1, empty="keep")))


# Robustness over small tables: any valid input gives finite values or the
# documented NaN (rows without a pair), the same on 1 and 2 threads, and the
# observed columns equal the loop over the core's sweep whatever max_lag is.
@st.composite
def small_tables(draw):
    n = draw(st.integers(0, 14))
    n_codes = draw(st.integers(3, 5))
    codes = np.array(
        draw(
            st.lists(
                st.lists(st.booleans(), min_size=n_codes, max_size=n_codes), min_size=n, max_size=n
            )
        ),
        dtype=float,
    ).reshape(n, n_codes)
    units = draw(st.lists(st.integers(0, 3), min_size=n, max_size=n))
    segments = draw(st.lists(st.integers(0, 2), min_size=n, max_size=n))
    window = draw(st.sampled_from([1, 2, 5, None]))
    return codes, units, segments, window


@settings(max_examples=150, deadline=None)
@given(
    table=small_tables(),
    reset=st.sampled_from([None, "segment"]),
    scale=st.sampled_from([1e-150, 1e-8, 1.0, 1e8, 1e150]),
    max_lag=st.sampled_from([1, 2, 20, 2**30 - 1]),
    permutations=st.sampled_from([0, 1, 7]),
    seed=st.integers(0, 2**64 - 1),
    pairs=st.sampled_from([None, [(0, 1), (3, 0), (2, 2)]]),
)
def test_robust_on_small_tables(table, reset, scale, max_lag, permutations, seed, pairs):
    codes, units, segments, window = table
    net = vexa.windowed_networks(codes, units, segments, window=window)
    # A projection fitted on a fixed table over the same codes, its loadings
    # scaled: tiny and huge loadings, no NaN.
    base = vexa.windowed_networks(np.eye(codes.shape[1])[[0, 1, 0, 1, 1]], [0, 1, 2, 0, 1])
    proj = vexa.project(base, 2, empty="keep")
    proj = dataclasses.replace(proj, loadings=proj.loadings * scale, centre=proj.centre)
    one = paths(net, proj, reset=reset, threads=1)
    assert np.isfinite(one.points).all() and one.points.shape == (len(units), 2)
    np.testing.assert_array_equal(paths(net, proj, reset=reset, threads=2).points, one.points)
    if pairs is not None:
        pairs = [(a, b) for a, b in pairs if {a, b} <= set(net.units)]
    if permutations and reset is None and len(set(segments)) > 1:
        with pytest.raises(ValueError, match="permutations"):
            following(one, pairs, permutations=permutations)
        permutations = 0
    run = dict(max_lag=max_lag, permutations=permutations, seed=seed)
    got = following(one, pairs, threads=1, **run)
    assert got.equals(following(one, pairs, threads=2, **run))
    paired = got["n_compared"] > 0
    values = got[["best_distance", "lag0_distance", "p_value"]]
    assert np.isfinite(got.loc[paired, "best_distance"]).all()
    assert values[~paired].isna().all().all() and (got.loc[~paired, "best_lag"] == 0).all()
    if permutations:
        assert got.loc[paired, "p_value"].between(1 / (1 + permutations), 1).all()
    _close(got, core_loop(one, min(max_lag, 20), pairs), huge_lag=max_lag)
