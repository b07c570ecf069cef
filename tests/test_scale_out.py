"""The scale-out example on worker processes gives the single-process results,
value for value."""

import importlib
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("dask")
pytest.importorskip("distributed")
import psutil  # noqa: E402  (a dependency of distributed)
from distributed import Client, LocalCluster  # noqa: E402

EXAMPLES = str(Path(__file__).resolve().parents[1] / "examples")


@pytest.fixture(scope="module")
def scale_out():
    # Worker processes are spawned with this process's sys.path, so they
    # import the example by name too.
    sys.path.insert(0, EXAMPLES)
    yield importlib.import_module("scale_out")
    sys.path.remove(EXAMPLES)
    del sys.modules["scale_out"]


@pytest.fixture(scope="module")
def client(scale_out):
    with (
        LocalCluster(
            n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None
        ) as cluster,
        Client(cluster) as c,
    ):
        yield c
    workers = [
        p
        for p in psutil.Process().children(recursive=True)
        if "spawn_main" in " ".join(p.cmdline())
    ]
    _, alive = psutil.wait_procs(workers, timeout=10)
    assert not alive, f"worker processes left running: {alive}"


@pytest.fixture(scope="module")
def corpus(scale_out):
    corpus = scale_out.make_corpus(6000, 60, 120, 5, seed=7)
    # The fixture must exercise the combining step: speakers in several
    # partitions, and conversations interleaved in the table.
    parts = scale_out.partition(corpus, 3)
    assert len(set.intersection(*(set(p.units.tolist()) for p in parts))) > 10
    assert np.count_nonzero(np.diff(corpus.conversations)) > 1000
    return corpus


@pytest.mark.parametrize("window, n_parts", [(4, 3), (1, 2), (50, 5)])
def test_cluster_equals_single_process(scale_out, client, corpus, window, n_parts):
    reference, _ = scale_out.run_single(corpus, window, 6)
    result, _ = scale_out.run_dask(corpus, n_parts, window, 6, scale_out.on(client), client)
    assert scale_out.differences(reference, result) == []
    # Non-trivial results: every unit has a network, pairs were swept.
    assert len(reference.units) == 60 and reference.unit_networks.sum() > 0
    assert len(reference.follows) > 300


def test_threads_equal_single_process(scale_out, corpus):
    reference, _ = scale_out.run_single(corpus, 4, 6)
    result, _ = scale_out.run_dask(corpus, 4, 4, 6, scale_out.on("threads", num_workers=2))
    assert scale_out.differences(reference, result) == []


def test_differences_finds_a_changed_field(scale_out, corpus):
    # The check itself must see a difference in one unit's network.
    reference, _ = scale_out.run_single(corpus, 4, 6)
    changed = reference.unit_networks.copy()
    changed[5, 2] += 1.0
    other = scale_out.replace(reference, unit_networks=changed, follows=reference.follows[:-1])
    assert scale_out.differences(reference, other) == ["unit_networks", "follows"]
