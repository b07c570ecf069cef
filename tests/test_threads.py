"""Calls from many threads at once: the same results as one after another, and
the interpreter lock is free while a library operation runs."""

import random
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from _vexa import adjacency, door, modeling, nesting, normalization, trajectory


def _calls(seed):
    """(label, function, args) for a spread of functions, on random inputs,
    including calls that raise."""
    rng = np.random.default_rng(seed)
    pts = rng.normal(size=(300, 6))
    other = rng.normal(size=(300, 4))
    block = rng.poisson(2.0, (800, 40)).astype(float)
    block[rng.random(block.shape) < 0.05] = np.nan
    ids = list(np.repeat(np.arange(8), 100))
    codes = (rng.random((2000, 30)) < 0.3).astype(float)
    codes[:, 5] = codes[:, 4] * codes[:, 3]
    ta = np.cumsum(rng.random(400))
    tb = np.cumsum(rng.random(500))
    curve = np.c_[np.linspace(0, 1, 60), np.sin(np.linspace(0, 3, 60))]
    return [
        ("dist", trajectory.dist_dist_correlation, (pts, other)),
        ("stats", modeling.group_stats, (pts[:140], pts[140:])),
        ("stats-nan", modeling.group_stats, (np.full((3, 2), np.nan), pts[:5, :2])),
        ("lookback", door.lookback_block, (block, 20, True, True, ids)),
        ("lookback-real", door.lookback_block, (block * 0.37, 7, False, True, [])),
        ("ema", door.ema_block, (block, 0.3, ids)),
        ("nesting", nesting.nesting_candidates, (codes, 0.9, 5)),
        ("nesting-bad", nesting.nesting_candidates, (codes, 0.0, 5)),
        (
            "sweep",
            trajectory.sweep_signed_turn_lags,
            (rng.normal(size=(400, 2)), rng.normal(size=(500, 2)), ta, tb, 40),
        ),
        ("fit", trajectory.fit_poly, (curve, None, 6)),
        ("fit-bad", trajectory.fit_poly, (curve, None, 3, 0, "loocv", "spline")),
        ("normalize", normalization.normalize_networks, (block[:, :10] + 1.0,)),
        ("ci", modeling.outlier_ci, (pts,)),
        ("names", adjacency.connection_names, ([f"c{i}" for i in range(60)],)),
        ("fold", adjacency.fold_directed_network, (rng.normal(size=900), True)),
    ]


def _plain(result):
    """A result as nested builtins and arrays, for comparison."""
    if isinstance(result, (modeling.GroupStatsResult, nesting.NestingCandidatesResult)):
        names = [n for n in dir(type(result)) if not n.startswith("_")]
        return {n: _plain(getattr(result, n)) for n in names}
    if isinstance(result, dict):
        return {k: _plain(v) for k, v in result.items()}
    return result


def _run(fn, args):
    try:
        return ("ok", _plain(fn(*args)))
    except Exception as e:  # the exception is part of the result
        return ("raised", type(e), str(e))


def _assert_same(a, b):
    if isinstance(a, dict):
        assert a.keys() == b.keys()
        for k in a:
            _assert_same(a[k], b[k])
    elif isinstance(a, tuple):
        assert len(a) == len(b)
        for x, y in zip(a, b):
            _assert_same(x, y)
    elif isinstance(a, np.ndarray):
        assert a.dtype == b.dtype and a.shape == b.shape
        np.testing.assert_array_equal(a, b)  # bit-for-bit, NaN in the same places
    elif isinstance(a, float):
        assert a == b or (a != a and b != b)
    else:
        assert a == b


def test_threads_give_the_serial_results():
    calls = _calls(0)
    serial = {label: _run(fn, args) for label, fn, args in calls}
    jobs = [c for c in calls for _ in range(6)]
    random.Random(1).shuffle(jobs)
    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(lambda c: (c[0], _run(c[1], c[2])), jobs))
    for label, result in results:
        _assert_same(serial[label], result)


# Inputs that keep each function busy for a while (a large share of a
# second in the normal build).
def _long(name):
    rng = np.random.default_rng(2)
    if name == "dist_dist_correlation":
        x = rng.normal(size=(6000, 3))
        return trajectory.dist_dist_correlation, (x, x[:, ::-1].copy())
    if name == "group_stats":
        g = rng.normal(size=(4000, 600))
        return modeling.group_stats, (g, g[::-1].copy())
    if name == "lookback_block":
        return door.lookback_block, (rng.normal(size=(20000, 200)), 100)
    if name == "windowed_networks":
        # The package's own kernel, called directly: one call into C++.
        import vexa._windowed as kernel

        n = 3_000_000
        presence = rng.random((n, 10)) < 0.4
        units = rng.integers(0, 5000, n)
        segments = np.sort(rng.integers(0, 20000, n))
        return kernel.unit_networks, (presence, units, 5000, segments, 20000, 50, 1)
    return nesting.nesting_candidates, ((rng.random((40000, 120)) < 0.5).astype(float),)


@pytest.mark.parametrize(
    "name",
    [
        "dist_dist_correlation",
        "group_stats",
        "lookback_block",
        "nesting_candidates",
        "windowed_networks",
    ],
)
def test_other_threads_run_python_during_a_call(name):
    # With the interpreter lock held for the whole call, the main thread could not
    # take a single step between the worker's two reads of the counter.
    fn, args = _long(name)
    ticks = [0]
    steps_during_call = []
    done = threading.Event()

    def worker():
        try:
            before = ticks[0]
            fn(*args)
            steps_during_call.append(ticks[0] - before)
        finally:
            done.set()  # also when the call fails, which the assert then reports

    t = threading.Thread(target=worker)
    t.start()
    while not done.is_set():
        ticks[0] += 1
    t.join()
    assert steps_during_call and steps_during_call[0] > 0
