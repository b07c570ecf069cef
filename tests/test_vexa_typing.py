"""The vexa package type-checks under mypy --strict, its results carry precise
types for a caller's own strict code, and the examples are such code."""

import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = ROOT / "src" / "vexa"
EXAMPLES = ROOT / "examples"

CLIENT = """
from typing import assert_type

import numpy as np
from numpy.typing import NDArray

import vexa
from vexa import adjacency, door, modeling, nesting, normalization, trajectory

F = NDArray[np.float64]
x = np.ones((4, 2))
assert_type(vexa.__version__, str)
assert_type(adjacency.connection_indices(3), NDArray[np.int64])
assert_type(adjacency.connection_names(["A", "B"]), list[str])
assert_type(normalization.normalize_networks([[1.0, 2.0]]), F)
assert_type(door.lookback_block(x, 2, segment_ids=["a", "a", "b", "b"]), F)
stats = modeling.group_stats(x, x)
assert_type(stats, modeling.GroupStatsResult)
assert_type(stats.n1, int)
assert_type(stats.pvalue_u, F)
fit = trajectory.fit_poly(x)
assert_type(fit["degree"], int)
assert_type(fit["coeffs_x"], F)
derivatives = trajectory.eval_derivatives(fit["coeffs_x"], fit["coeffs_y"], fit["t"])
assert_type(derivatives["curvature"], F)
assert_type(trajectory.sweep_signed_turn_lags(x, x, [0, 1, 2, 3], [0, 1, 2, 3])["best_lag"], int)
assert_type(nesting.nesting_candidates(x).pairs, NDArray[np.int64])
"""


def mypy_strict(tmp_path, *paths):
    """Run mypy --strict over `paths`; fail with its report unless it finds nothing."""
    run = subprocess.run(
        [
            sys.executable,
            "-m",
            "mypy",
            "--strict",
            "--cache-dir",
            str(tmp_path / "cache"),
            *map(str, paths),
        ],
        capture_output=True,
        text=True,
    )
    assert run.returncode == 0, run.stdout + run.stderr


def test_mypy_strict(tmp_path):
    client = tmp_path / "client.py"
    client.write_text(CLIENT)
    mypy_strict(tmp_path, PACKAGE, client)


def test_examples_mypy_strict(tmp_path):
    pytest.importorskip("matplotlib")  # the examples draw with it
    mypy_strict(tmp_path, EXAMPLES)
