"""The scale-out example on a real cluster: a `dask scheduler` and a `dask
worker` started as processes on localhost. The example connects to the
scheduler's address, gives the single-process networks and draws its
figure; the processes are torn down afterwards."""

import importlib
import os
import shutil
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

pytest.importorskip("dask.dataframe")
pytest.importorskip("distributed")
from dask_cluster import stop  # noqa: E402
from distributed import Client  # noqa: E402

import vexa  # noqa: E402

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def scheduler_address():
    """A scheduler and one worker (no nanny), started from the command line
    on 127.0.0.1; the worker imports vexa and the example as this process
    does."""
    dask_cli = shutil.which("dask", path=str(Path(sys.executable).parent))
    if dask_cli is None:
        pytest.skip("the dask command is not installed beside this Python")
    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    path = [str(Path(vexa.__file__).resolve().parents[1]), str(EXAMPLES)]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(path))
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "env": env}
    processes = [
        subprocess.Popen(
            [dask_cli, "scheduler", "--host", "127.0.0.1", "--port", str(port)]
            + ["--no-dashboard"],
            **quiet,
        )
    ]
    try:
        processes.append(
            subprocess.Popen(
                [dask_cli, "worker", address, "--host", "127.0.0.1", "--nthreads", "1"]
                + ["--no-nanny", "--no-dashboard", "--death-timeout", "60"],
                **quiet,
            )
        )
        deadline = time.monotonic() + 60
        while True:
            try:
                with Client(address, timeout=5) as c:
                    c.wait_for_workers(1, timeout=60)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)
        yield address
    finally:
        stop(processes)
    assert all(p.returncode is not None for p in processes)


@pytest.fixture
def scale_out():
    sys.path.insert(0, str(EXAMPLES))
    yield importlib.import_module("scale_out")
    sys.path.remove(str(EXAMPLES))
    del sys.modules["scale_out"]


def test_example_on_a_scheduler_and_worker_started_as_processes(
    scheduler_address, scale_out, tmp_path, capsys
):
    figure = tmp_path / "speakers.png"
    args = ["--lines", "4000", "--partitions", "4", "--speakers", "40", "--meetings", "30"]
    args += ["--scheduler", scheduler_address, "--check", "--figure", str(figure)]
    assert scale_out.main(args) == 0
    out = capsys.readouterr().out
    assert "equal to one process: True" in out and scheduler_address in out
    assert figure.stat().st_size > 0
