"""Following: lag sweeps between units' lines, their exact permutation null, and q-values."""

import numpy as np
import pandas as pd
import pytest
from statsmodels.stats.multitest import multipletests

import vexa
from vexa import following, paths
from vexa._paths import _permutation_indices
from vexa.trajectory import sweep_signed_turn_lags

STATISTICS = ["rows", "lines", "path"]


def corpus(n=160, n_units=4, n_segments=3, n_codes=5, window=3, seed=0):
    rng = np.random.default_rng(seed)
    codes = (rng.random((n, n_codes)) < 0.35).astype(float)
    units = rng.integers(0, n_units, n)
    segments = np.sort(rng.integers(0, n_segments, n))
    return codes, units, segments, window


def make_paths(codes, units, segments, window, ordered=False):
    net = vexa.windowed_networks(codes, units, segments, window=window, ordered=ordered)
    return paths(net, vexa.project(net, 2), reset="segment")


def best_of(sums, counts, max_lag, min_pairs):
    """The lag of the smallest mean among lags compared min_pairs times: ties
    to the smallest |lag|, then the positive one."""
    best = None
    for d in range(max_lag + 1):
        for lag in [d] if d == 0 else [d, -d]:
            i = lag + max_lag
            if counts[i] >= min_pairs:
                mean = sums[i] / counts[i]
                if best is None or mean < best[1]:
                    best = (lag, mean, int(counts[i]))
    return best


def rebuilt(p, table, units):
    """The networks of `table`, made as the paths' were."""
    return vexa.windowed_networks(
        table, units, p.line_segments, window=p.networks.window, ordered=p.networks.layout.ordered
    )


def reference_sums(p, table, s, a, b, statistic, max_lag):
    """Per-lag sums and counts of one segment of `table` (a's rows possibly
    permuted): the network rebuilt by windowed_networks, its lines or paths
    placed in the projection, the lags swept literally."""
    units = np.asarray([p.units[u] for u in p.line_units])
    here = p.line_segments == s
    turns = np.cumsum(here) - 1
    ia, ib = np.flatnonzero(here & (p.line_units == a)), np.flatnonzero(here & (p.line_units == b))
    m = 2 * max_lag + 1
    sums, counts = np.zeros(m), np.zeros(m, dtype=np.int64)
    if statistic == "path":
        net = rebuilt(p, table, units)
        pts = paths(net, p.projection, reset="segment").points[:, :2]
        sw = sweep_signed_turn_lags(
            pts[ib], pts[ia], turns[ib].astype(float), turns[ia].astype(float), max_lag
        )
        counts[:] = sw["valid_counts"]
        sums[:] = np.where(counts > 0, sw["mean_distances"] * counts, 0.0)
        return sums, counts
    if statistic == "lines":
        net = rebuilt(p, table, units)
        v = net.line_networks()
        length = np.linalg.norm(v, axis=1, keepdims=True)
        unit_v = np.divide(v, length, out=np.zeros_like(v), where=length > 0)
        pts = (unit_v - p.projection.centre) @ p.projection.loadings[:, :2]
    # rows: a histogram of the numbers of differing codes per lag, summed in
    # order of that number (the means of equal multisets are then equal).
    hist = np.zeros((m, table.shape[1] + 1), dtype=np.int64)
    for j in ib:
        for i in ia:
            lag = turns[j] - turns[i]
            if lag == 0 or abs(lag) > max_lag:
                continue
            counts[lag + max_lag] += 1
            if statistic == "rows":
                hist[lag + max_lag, int(np.sum((table[i] > 0) != (table[j] > 0)))] += 1
            else:
                sums[lag + max_lag] += np.hypot(*(pts[j] - pts[i]))
    if statistic == "rows":
        for k in range(m):
            total = 0.0
            for d in range(table.shape[1] + 1):
                total += hist[k, d] * np.sqrt(d)
            sums[k] = total
    return sums, counts


def reference(p, table, segs, a, b, statistic, max_lag, min_pairs, orders=None):
    """The statistic over segments `segs`, a's rows moved by `orders` (one
    per segment) first."""
    table = table.copy()
    longest = max(int(np.sum(p.line_segments == s)) for s in segs)
    span = min(max_lag, longest)
    sums, counts = np.zeros(2 * span + 1), np.zeros(2 * span + 1, dtype=np.int64)
    for q, s in enumerate(segs):
        ia = np.flatnonzero((p.line_segments == s) & (p.line_units == a))
        if orders is not None:
            table[ia] = table[ia[orders[q]]]
    for s in segs:
        got = reference_sums(p, table, s, a, b, statistic, span)
        sums += got[0]
        counts += got[1]
    return best_of(sums, counts, span, min_pairs)


@pytest.fixture(scope="module")
def small():
    codes, units, segments, window = corpus()
    return codes, make_paths(codes, units, segments, window)


@pytest.mark.parametrize("statistic", STATISTICS)
@pytest.mark.parametrize(
    ("window", "ordered"), [(1, False), (3, False), (None, False), (3, True), (None, True)]
)
def test_observed_and_permuted_statistics_equal_a_literal_rebuild(statistic, window, ordered):
    codes, units, segments, _ = corpus(n=90, n_segments=2, seed=3)
    p = make_paths(codes, units, segments, window, ordered)
    seed, draws = 7, 6
    a, b = p.units.index(0), p.units.index(2)
    for by in ["segment", "pair"]:
        got = following(
            p,
            [(0, 2)],
            max_lag=4,
            by=by,
            statistic=statistic,
            permutations=draws,
            stop_after=None,
            seed=seed,
        )
        groups = [[s] for s in got["segment"]] if by == "segment" else [[0, 1]]
        for row, segs in zip(got.itertuples(), groups, strict=True):
            obs = reference(p, codes, segs, a, b, statistic, 4, 2)
            assert row.best_lag == obs[0]
            assert row.best_distance == pytest.approx(obs[1], rel=1e-12, abs=1e-13)
            assert row.n_compared == obs[2]
            n_a = [int(np.sum((p.line_segments == s) & (p.line_units == a))) for s in segs]
            perms = [_permutation_indices(seed, s, a, b, n, draws) for s, n in zip(segs, n_a)]
            null = [
                reference(p, codes, segs, a, b, statistic, 4, 2, [o[r] for o in perms])[1]
                for r in range(draws)
            ]
            # Ties are decided on the exact arithmetic; allow either side of one.
            low = (1 + sum(x <= obs[1] - 1e-9 for x in null)) / (1 + draws)
            high = (1 + sum(x <= obs[1] + 1e-9 for x in null)) / (1 + draws)
            assert low <= row.p_value <= high


def test_path_statistic_is_the_core_sweep_of_b_against_a(small):
    codes, p = small
    got = following(p, statistic="path", max_lag=5, min_pairs=1)
    turns = p.turns().astype(float)
    for row in got.itertuples():
        here = p.line_segments == row.segment
        ia = here & (p.line_units == p.units.index(row.a))
        ib = here & (p.line_units == p.units.index(row.b))
        sw = sweep_signed_turn_lags(p.points[ib, :2], p.points[ia, :2], turns[ib], turns[ia], 5)
        sums = np.nan_to_num(sw["mean_distances"]) * sw["valid_counts"]
        want = best_of(sums, sw["valid_counts"], 5, 1)
        assert (row.best_lag, row.n_compared) == (want[0], want[2])
        assert row.best_distance == pytest.approx(want[1], rel=1e-14)


def test_hand_built_scene_min_pairs_and_ties():
    # b echoes a one line later, twice; a lag with one pair never wins.
    codes = np.array([[1, 0, 0], [1, 0, 0], [0, 1, 0], [0, 1, 0], [0, 0, 1]], dtype=float)
    net = vexa.windowed_networks(codes, list("ababa"), window=1)
    p = paths(net, vexa.project(net, 2, empty="keep"), reset="segment")
    got = following(p, max_lag=3)
    assert got["best_lag"].tolist() == [1]
    assert got["best_distance"].tolist() == [0.0]
    assert got["n_compared"].tolist() == [2]
    # Lags -3 and 3 pair one line each: NaN, unless one pair is enough.
    for least, usable in [(2, [-1, 1]), (1, [-3, -1, 1, 3])]:
        curves = following(p, max_lag=3, min_pairs=least).attrs["following"]
        assert curves.lags[np.isfinite(curves.mean[0])].tolist() == usable
    # A tie between lags 1 and -1 goes to the positive one.
    flat = np.zeros((4, 3))
    tie = vexa.windowed_networks(flat, list("abab"), window=1)
    pt = paths(tie, vexa.project(tie, 2, empty="keep"), reset="segment")
    assert following(pt, max_lag=3)["best_lag"].tolist() == [1]
    # Nothing compared twice: <NA>, NaN.
    short = following(pt, max_lag=3, min_pairs=5, permutations=9, seed=0)
    assert short["best_lag"].isna().all() and short["best_lag"].dtype == "Int64"
    assert short[["best_distance", "p_value", "q_value"]].isna().all().all()
    assert short["n_compared"].tolist() == [0]


@pytest.mark.parametrize("statistic", STATISTICS)
def test_max_lag_beyond_the_segments_changes_nothing(small, statistic):
    _, p = small
    longest = int(np.bincount(p.line_segments).max())
    base = following(p, max_lag=longest, statistic=statistic, permutations=5, seed=1)
    for lag in [longest + 1, 10 * longest]:
        pd.testing.assert_frame_equal(
            following(p, max_lag=lag, statistic=statistic, permutations=5, seed=1), base
        )


def test_q_values_are_benjamini_hochberg(small):
    _, p = small
    got = following(p, by="segment", permutations=19, seed=2, stop_after=None)
    ok = got["p_value"].notna().to_numpy()
    want = multipletests(got["p_value"][ok], method="fdr_bh")[1]
    np.testing.assert_allclose(got["q_value"][ok], want, rtol=0, atol=1e-12)


def test_by_pair_rows_and_stopping(small):
    _, p = small
    full = following(p, by="pair", permutations=99, stop_after=None, seed=4)
    assert "segment" not in full and (full["n_segments"] >= 1).all()
    ids = [(p.units.index(a), p.units.index(b)) for a, b in zip(full["a"], full["b"])]
    assert ids == sorted(ids) and all(a < b for a, b in ids)
    stopped = following(p, by="pair", permutations=99, stop_after=3, seed=4)
    # A row that stopped early has p = 3 / draws, so its p is at least as
    # large as 3 / 100; rows that ran to the end agree with the full run.
    ran = stopped["p_value"] * 100 == np.round(stopped["p_value"] * 100)
    for s_row, f_row, whole in zip(stopped.itertuples(), full.itertuples(), ran, strict=True):
        assert s_row.best_distance == f_row.best_distance
        if f_row.p_value * 100 < 3:
            assert whole and s_row.p_value == f_row.p_value
        assert s_row.p_value >= min(f_row.p_value, 3 / 100)


@pytest.mark.parametrize("statistic", STATISTICS)
def test_seed_reproducible_and_threads_identical(small, statistic):
    _, p = small
    runs = [
        following(p, by=by, statistic=statistic, permutations=30, seed=11, threads=t)
        for by in ["segment", "pair"]
        for t in [1, 2, 8]
    ]
    for r in runs[1:3]:
        pd.testing.assert_frame_equal(r, runs[0])
    for r in runs[4:]:
        pd.testing.assert_frame_equal(r, runs[3])


def test_sweep_wrapper_gives_nan_where_too_few_pairs():
    pts = [[0.0, 0.0], [1.0, 0.0], [2.0, 0.0]]
    sw = sweep_signed_turn_lags(pts, pts, [0, 1, 2], [0, 1, 2], max_lag=4, min_pairs=2)
    lags = sw["lags"].astype(int).tolist()
    assert np.isnan(sw["mean_distances"][lags.index(4)])  # nothing compared
    assert np.isnan(sw["mean_distances"][lags.index(2)])  # one pair
    assert sw["mean_distances"][lags.index(1)] == 1.0
    none = sweep_signed_turn_lags(pts[:1], pts[:1], [0], [5], max_lag=2)
    assert np.isnan(none["min_mean_distance"]) and np.isnan(none["mean_distances"]).all()


@pytest.mark.parametrize(
    ("pairs", "match"),
    [
        ([(0, 0)], "0 twice in pair 0"),
        ([(0, 1), (2, 2)], "2 twice in pair 1"),
        ([(0, "nobody")], "'nobody' in pair 0"),
        ([(0,)], "pairs must hold"),
    ],
)
def test_pair_errors_name_the_unit(small, pairs, match):
    _, p = small
    with pytest.raises(ValueError, match=match):
        following(p, pairs)


@pytest.mark.parametrize(
    ("kwargs", "error", "match"),
    [
        ({"min_pairs": 0}, ValueError, "min_pairs"),
        ({"by": "scene"}, ValueError, "by"),
        ({"statistic": "mean"}, ValueError, "statistic"),
        ({"stop_after": 0}, ValueError, "stop_after"),
        ({"permutations": -1}, ValueError, "permutations"),
        ({"max_lag": 0}, ValueError, "max_lag"),
        ({"seed": -1}, ValueError, "seed"),
    ],
)
def test_argument_errors(small, kwargs, error, match):
    _, p = small
    with pytest.raises(error, match=match):
        following(p, **kwargs)


def test_path_permutations_need_restarting_paths():
    codes, units, segments, window = corpus()
    net = vexa.windowed_networks(codes, units, segments, window=window)
    p = paths(net, vexa.project(net, 2))
    with pytest.raises(ValueError, match="restart in each segment"):
        following(p, statistic="path", permutations=9)
    assert len(following(p, permutations=9, seed=0)) > 0  # rows rebuild nothing


def test_figures_draw_the_row_and_the_paths(small):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    import vexa.plot

    _, p = small
    res = following(p, by="pair", permutations=19, seed=0)
    a, b = res["a"][0], res["b"][0]
    ax = vexa.plot.following(res, a, b)
    curves = res.attrs["following"]
    line = [x for x in ax.lines if x.get_label() == "observed"][0]
    np.testing.assert_array_equal(line.get_ydata(), curves.mean[0])
    assert any(x.get_label().startswith("best lag") for x in ax.lines)
    with pytest.raises(ValueError, match="one row"):
        vexa.plot.following(following(p, permutations=9, seed=0), a, b)
    ax = vexa.plot.paths(p, units=[a, b])
    legend = [t.get_text() for t in ax.get_legend().get_texts()]
    assert legend == [str(a), str(b), "after each line", "after the last line"]
    with pytest.raises(ValueError, match="nobody"):
        vexa.plot.paths(p, units=["nobody"])
    plt.close("all")
