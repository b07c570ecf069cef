"""Ctrl-C stops a long call promptly: SIGINT sent 0.5 s into a call that would
run for well over 10 s raises KeyboardInterrupt within a second, the call's
threads are joined and its memory freed, and the interpreter goes on
working."""

import os
import signal
import subprocess
import sys
import time

import pytest

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="POSIX signals, /proc")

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
    # Every code on every line of one segment, 1,000 units (67 MB of sums):
    # 8,385 pairs added per line, for a million lines, on two threads (the
    # calling one and one it starts).
    "windowed_networks": (
        "p = np.ones((1_000_000, 130), bool); u = np.arange(1_000_000) % 1000; "
        "s = np.arange(1_000_000) % 2",
        "_windowed.unit_networks(p, u, 1000, s, 2, 0, 2)",
    ),
    # Two columns of 16 million labels (a range too wide to index: hashed)
    # factorized on two threads, the table's codes (none) beside them.
    "windowed_networks labels": (
        "u = (np.arange(16_000_000) % 1_000_003) * 3_000_000_019; x = np.empty((len(u), 0))",
        "_windowed.prepare(x, u, u, 2)",
    ),
}

CHILD = """
import os, sys, time
import numpy as np
import vexa
from _vexa import door, nesting, trajectory
from vexa import _windowed

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

def threads():
    return len(os.listdir("/proc/self/task"))

{setup}
before = resident(), threads()
print("ready", flush=True)
t0 = time.perf_counter()
try:
    {call}
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", time.perf_counter() - t0, flush=True)
# Every thread the call started has ended, what it held is released, and
# the interpreter and the modules still work.
assert threads() == before[1], (threads(), before[1])
assert resident() - before[0] < 32 << 20, (resident() - before[0]) >> 20
assert trajectory.dist_dist_correlation(np.eye(3), np.eye(3)) == 0.0
assert vexa.windowed_networks(np.eye(3), [0, 0, 1]).unit_networks.shape == (2, 3)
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
        assert child.stdout.readline().strip() == "usable", child.stderr.read()
        assert child.wait(timeout=30) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
