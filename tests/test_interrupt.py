"""Ctrl-C stops a long call promptly: SIGINT sent 0.5 s into a call that would
run for well over 10 s raises KeyboardInterrupt within a second, and the
interpreter goes on working."""

import os
import signal
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals")

# Each setup builds inputs for a call of far more than 10 s.
SETUPS = {
    # 2e9 pairs of rows.
    "dist_dist_correlation": (
        "x = np.random.default_rng(0).normal(size=(64000, 3))",
        "trajectory.dist_dist_correlation(x, x[:, ::-1].copy())",
    ),
    # 1e10 window entries (real values: every window summed afresh).
    "lookback_block": (
        "x = np.random.default_rng(0).random((100000, 100))",
        "door.lookback_block(x, 1000)",
    ),
    # 2 million lags over 100,000 points each.
    "sweep_signed_turn_lags": (
        "p = np.random.default_rng(0).normal(size=(100000, 2)); t = np.arange(100000) * 10.0",
        "trajectory.sweep_signed_turn_lags(p, p, t, t, 1000000)",
    ),
    # Dense codes: 1e10 pairs of codes counted line by line.
    "nesting_candidates": (
        "x = np.ones((5000, 2000))",
        "nesting.nesting_candidates(x)",
    ),
}

CHILD = """
import sys, time
import numpy as np
from _vexa import door, nesting, trajectory
{setup}
print("ready", flush=True)
t0 = time.perf_counter()
try:
    {call}
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.perf_counter() - t0, flush=True)
# The interpreter and the module still work.
assert trajectory.dist_dist_correlation(np.eye(3), np.eye(3)) == 0.0
print("usable", flush=True)
"""


@pytest.mark.parametrize("name", SETUPS)
def test_sigint_interrupts_a_long_call(name):
    setup, call = SETUPS[name]
    child = subprocess.Popen(
        [sys.executable, "-c", CHILD.format(setup=setup, call=call)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(0.5)
        os.kill(child.pid, signal.SIGINT)
        sent = time.perf_counter()
        line = child.stdout.readline().split()
        latency = time.perf_counter() - sent
        assert line and line[0] == "interrupted", child.stderr.read()
        assert latency < 1.0
        assert float(line[1]) < 5.0  # interrupted mid-call, not at its end
        assert child.stdout.readline().strip() == "usable"
        assert child.wait(timeout=30) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
