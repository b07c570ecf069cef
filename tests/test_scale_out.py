"""The scale-out example runs on a LocalCluster of worker processes, gives
the single-process networks, draws its figure and leaves no worker behind."""

import importlib
import sys
from pathlib import Path

import pytest

pytest.importorskip("dask.dataframe")
pytest.importorskip("distributed")
import psutil  # noqa: E402  (a dependency of distributed)

EXAMPLES = str(Path(__file__).resolve().parents[1] / "examples")


@pytest.fixture
def scale_out():
    # Worker processes are spawned with this process's sys.path, so they
    # import the example by name too.
    sys.path.insert(0, EXAMPLES)
    yield importlib.import_module("scale_out")
    sys.path.remove(EXAMPLES)
    del sys.modules["scale_out"]


def test_example_equals_one_process(scale_out, tmp_path, capsys):
    figure = tmp_path / "speakers.png"
    args = ["--lines", "20000", "--partitions", "4", "--speakers", "40", "--meetings", "50"]
    assert scale_out.main([*args, "--check", "--figure", str(figure)]) == 0
    assert "equal to one process: True" in capsys.readouterr().out
    assert figure.stat().st_size > 0
    workers = [
        p
        for p in psutil.Process().children(recursive=True)
        if "spawn_main" in " ".join(p.cmdline())
    ]
    _, alive = psutil.wait_procs(workers, timeout=10)
    assert not alive, f"worker processes left running: {alive}"
