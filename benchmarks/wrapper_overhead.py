"""Cost of the vexa package's checks: each wrapper against the core call it
makes, on small inputs, where the fixed cost per call matters most.

    python benchmarks/wrapper_overhead.py [--quick] [--budget US] [--check]

Prints one row per function: best CPU time per call of the core (`_vexa`)
and of the wrapper (`vexa`), measured in alternating batches in one process,
and the difference, marking differences above the budget (2 us by default).
With --check it exits non-zero when any does. CPU time of this process
rather than the wall clock, so that other processes' work counts less; a
busy machine still slows every call (caches, frequency): the difference is
what to judge.
"""

import argparse
import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
import _vexa  # noqa: E402
from compare import time_pair  # noqa: E402

from vexa import adjacency, door, modeling, nesting, normalization, trajectory  # noqa: E402


def cases():
    """(name, wrapper call, core call) on small, valid inputs.

    integrated_distance and lagged_distance are not here: vexa integrates
    them itself, more accurately than the core's call (bench_trajectory.py
    times them).
    """
    rng = np.random.default_rng(0)
    block = rng.random((20, 6))
    units = rng.standard_normal((12, 2))
    g1, g2 = rng.standard_normal((8, 2)), rng.standard_normal((9, 2))
    v = rng.random(6)
    flat = rng.random(36)
    sq = flat.reshape(6, 6)
    names = list("ABCDEF")
    ids = [i // 5 for i in range(20)]
    pts = np.cumsum(rng.standard_normal((8, 2)), axis=0)
    times = np.arange(8.0)
    c = np.array([0.1, 1.0, -0.5, 0.2])
    codes = (rng.random((30, 5)) < 0.4).astype(float)
    a, m, t, d, n, nrm = (
        _vexa.adjacency,
        _vexa.modeling,
        _vexa.trajectory,
        _vexa.door,
        _vexa.nesting,
        _vexa.normalization,
    )
    return [
        ("choose_two", lambda: adjacency.choose_two(40), lambda: a.choose_two(40)),
        (
            "n_connections",
            lambda: adjacency.n_connections(40, True),
            lambda: a.n_connections(40, True),
        ),
        (
            "connection_indices",
            lambda: adjacency.connection_indices(6),
            lambda: a.connection_indices(6),
        ),
        ("code_connections", lambda: adjacency.code_connections(v), lambda: a.code_connections(v)),
        (
            "fold_directed_network",
            lambda: adjacency.fold_directed_network(flat),
            lambda: a.fold_directed_network(flat),
        ),
        (
            "network_to_vector",
            lambda: adjacency.network_to_vector(sq, False),
            lambda: a.network_to_vector(sq, False),
        ),
        (
            "connection_names",
            lambda: adjacency.connection_names(names),
            lambda: a.connection_names(names),
        ),
        (
            "normalize_networks",
            lambda: normalization.normalize_networks(block),
            lambda: nrm.normalize_networks(block),
        ),
        (
            "scale_networks",
            lambda: normalization.scale_networks(block),
            lambda: nrm.scale_networks(block),
        ),
        ("center_points", lambda: modeling.center_points(units), lambda: m.center_points(units)),
        ("mean_ci", lambda: modeling.mean_ci(units), lambda: m.mean_ci(units)),
        ("outlier_ci", lambda: modeling.outlier_ci(units), lambda: m.outlier_ci(units)),
        ("group_stats", lambda: modeling.group_stats(g1, g2), lambda: m.group_stats(g1, g2)),
        (
            "lookback_block",
            lambda: door.lookback_block(block, 4),
            lambda: d.lookback_block(block, 4),
        ),
        (
            "lookback_block (segments)",
            lambda: door.lookback_block(block, 4, segment_ids=ids),
            lambda: d.lookback_block(block, 4, segment_ids=ids),
        ),
        ("ema_block", lambda: door.ema_block(block), lambda: d.ema_block(block)),
        ("fit_poly", lambda: trajectory.fit_poly(pts), lambda: t.fit_poly(pts)),
        (
            "fit_poly (t given)",
            lambda: trajectory.fit_poly(pts, times),
            lambda: t.fit_poly(pts, times),
        ),
        (
            "eval_curve",
            lambda: trajectory.eval_curve(c, c, times),
            lambda: t.eval_curve(c, c, times),
        ),
        (
            "eval_derivatives",
            lambda: trajectory.eval_derivatives(c, c, times),
            lambda: t.eval_derivatives(c, c, times),
        ),
        (
            "signed_turn_lag",
            lambda: trajectory.signed_turn_lag(pts, pts, times, times, 1),
            lambda: t.signed_turn_lag(pts, pts, times, times, 1),
        ),
        (
            "sweep_signed_turn_lags",
            lambda: trajectory.sweep_signed_turn_lags(pts, pts, times, times, 3),
            lambda: t.sweep_signed_turn_lags(pts, pts, times, times, 3),
        ),
        (
            "dist_dist_correlation",
            lambda: trajectory.dist_dist_correlation(units, units),
            lambda: t.dist_dist_correlation(units, units),
        ),
        (
            "nesting_candidates",
            lambda: nesting.nesting_candidates(codes),
            lambda: n.nesting_candidates(codes),
        ),
    ]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repeats")
    parser.add_argument("--budget", type=float, default=2.0, help="microseconds per call")
    parser.add_argument("--check", action="store_true", help="fail when over the budget")
    args = parser.parse_args(argv)
    # Many short batches: the best of them is the least disturbed by other
    # processes on a busy machine.
    repeats = 15 if args.quick else 60
    print(f"{'function':<28} {'core':>9} {'vexa':>9} {'overhead':>9}")
    over = []
    for name, wrapper, core in cases():
        tw, tc = time_pair(wrapper, core, repeats, clock=time.process_time, target=0.002)
        extra = (tw - tc) * 1e6
        mark = "  over budget" if extra > args.budget else ""
        print(f"{name:<28} {tc * 1e6:7.2f}us {tw * 1e6:7.2f}us {extra:7.2f}us{mark}", flush=True)
        if extra > args.budget:
            over.append(name)
    if over:
        print(f"over the {args.budget} us budget: {', '.join(over)}")
    return 1 if over and args.check else 0


if __name__ == "__main__":
    sys.exit(main())
