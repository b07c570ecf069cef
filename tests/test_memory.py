"""Calls that need more memory than the process can get raise MemoryError
before allocating; inputs without elements cost nothing, however long their
empty dimension."""

import json
import subprocess
import sys

import pytest

# Runs in a fresh interpreter whose address space is capped at what it
# already uses plus ROOM: every need is weighed against that room. Inputs
# exist before the cap (under the sanitizer build an allocation that fails
# aborts instead of raising). The peak resident size is reset after the
# inputs exist, so its growth is what the calls themselves touched.
CHILD = r"""
import json, resource
import numpy as np
from _vexa import adjacency, door, modeling, nesting, normalization, trajectory

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

ROOM = 24 << 20
wide = np.ones((1, 1_000_000))  # 8 MB
tall = np.ones((4, 10**6))  # 32 MB
names = [f"code{i}" for i in range(3000)]
long_empty, wide_empty = np.empty((2**27, 0)), np.empty((0, 2**36))
tallest = np.empty((2**31 - 1, 0))
small = np.arange(1.0, 101.0).reshape(10, 10)

calls = {
    # Needs beyond the room: one block, or several that each fit alone.
    "connection_indices(46341)": lambda: adjacency.connection_indices(46341),
    "connection_names(3000 names)": lambda: adjacency.connection_names(names),
    "nesting_candidates(2500 codes)": lambda: nesting.nesting_candidates(np.zeros((1, 2500))),
    "center_points(1 x 10^6)": lambda: modeling.center_points(wide),
    "lookback_block(1 x 10^6)": lambda: door.lookback_block(wide, 20),
    "normalize_networks(4 x 10^6)": lambda: normalization.normalize_networks(tall),
    # Legal calls that fit.
    "normalize_networks(10 x 10)": lambda: normalization.normalize_networks(small).shape,
    "lookback_block(10 x 10)": lambda: door.lookback_block(small, 4).shape,
    # Inputs without elements, one dimension huge.
    "outlier_ci": lambda: modeling.outlier_ci(long_empty).shape,
    "mean_ci": lambda: modeling.mean_ci(long_empty).shape,
    "center_points": lambda: modeling.center_points(long_empty).shape,
    "group_stats": lambda: modeling.group_stats(tallest, tallest).n1,
    "network_to_vector(upper, diagonal)": lambda: adjacency.network_to_vector(
        wide_empty, full=False, diagonal=True).shape,
    "network_to_vector": lambda: adjacency.network_to_vector(wide_empty).shape,
    "normalize_networks": lambda: normalization.normalize_networks(long_empty).shape,
    "lookback_block": lambda: door.lookback_block(long_empty).shape,
    "ema_block": lambda: door.ema_block(wide_empty).shape,
    "dist_dist_correlation": lambda: trajectory.dist_dist_correlation(long_empty, long_empty),
    "nesting_candidates": lambda: nesting.nesting_candidates(long_empty).cooccurrence.shape,
}

resource.setrlimit(resource.RLIMIT_AS, (status("VmSize:") + ROOM, resource.RLIM_INFINITY))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmHWM:")
results = {}
for name, call in calls.items():
    try:
        out = call()
        results[name] = list(out) if isinstance(out, tuple) else (
            out if isinstance(out, (int, float)) else type(out).__name__)
    except MemoryError:
        results[name] = "MemoryError"
print(json.dumps({"results": results, "grown": status("VmHWM:") - before}))
"""

EXPECTED = {
    "connection_indices(46341)": "MemoryError",
    "connection_names(3000 names)": "MemoryError",
    "nesting_candidates(2500 codes)": "MemoryError",
    "center_points(1 x 10^6)": "MemoryError",
    "lookback_block(1 x 10^6)": "MemoryError",
    "normalize_networks(4 x 10^6)": "MemoryError",
    "normalize_networks(10 x 10)": [10, 10],
    "lookback_block(10 x 10)": [10, 10],
    "outlier_ci": [0, 2],
    "mean_ci": [0, 3],
    "center_points": [2**27, 0],
    "group_stats": 2**31 - 1,
    "network_to_vector(upper, diagonal)": [0],
    "network_to_vector": [0],
    "normalize_networks": [2**27, 0],
    "lookback_block": [2**27, 0],
    "ema_block": [0, 2**36],
    "dist_dist_correlation": 0.0,
    "nesting_candidates": [0, 0],
}


@pytest.fixture(scope="module")
def child():
    # The timeout only stops a hang; an empty input that walked its long
    # dimension would take minutes.
    out = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout)


@pytest.mark.parametrize("name", EXPECTED)
def test_outcome_under_an_address_space_limit(child, name):
    assert child["results"][name] == EXPECTED[name]


def test_refused_calls_touched_no_memory(child):
    # Without the guard, center_points and lookback_block would fill their
    # first workspaces (8 MB each) before a later allocation failed.
    assert child["grown"] < 4 << 20
