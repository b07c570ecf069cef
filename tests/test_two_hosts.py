"""The scale-out example across a network: a `dask scheduler` in one network
namespace and two `dask worker`s in another, joined by a veth pair with a
private /30 that exists only inside the two namespaces. The example runs in
the scheduler's namespace with ``--scheduler tcp://ADDR:PORT --check``, so
the table's partitions are made on the workers' host and the networks are
checked equal to those of one process. Everything is torn down afterwards.

Needs root and ``ip netns``; it runs once per CI run, not in the reruns of
the suite against other builds (sanitizers, wheels)."""

import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

pytest.importorskip("dask.dataframe")
pytest.importorskip("distributed")
from dask_cluster import stop  # noqa: E402

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
SCHEDULER_ADDRESS, WORKER_ADDRESS, PORT = "10.231.0.1", "10.231.0.2", 8786

if os.environ.get("VEXA_EXPECT_BUILD") or os.environ.get("VEXA_HYPOTHESIS_PROFILE") == "quick":
    pytest.skip(
        "run once per CI run, not in the reruns against other builds", allow_module_level=True
    )


def ip(*args, check=True):
    return subprocess.run(["ip", *args], capture_output=True, text=True, check=check, timeout=30)


def netns_exec(ns, argv, **kwargs):
    return subprocess.Popen(["ip", "netns", "exec", ns, *argv], **kwargs)


@pytest.fixture
def namespaces():
    """Two network namespaces joined by a veth pair: (scheduler's, workers')."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        pytest.skip("making network namespaces needs root")
    if shutil.which("ip") is None:
        pytest.skip("the ip command (iproute2) is not installed")
    tag = f"{os.getpid()}"
    a, b = f"vexa-{tag}-sched", f"vexa-{tag}-work"
    made = []
    try:
        for ns in (a, b):
            result = ip("netns", "add", ns, check=False)
            if result.returncode != 0:
                pytest.skip(f"ip netns is not allowed here: {result.stderr.strip()}")
            made.append(ns)
        veth_a, veth_b = f"vx{tag}a", f"vx{tag}b"
        ip("link", "add", veth_a, "netns", a, "type", "veth", "peer", "name", veth_b, "netns", b)
        for ns, dev, address in ((a, veth_a, SCHEDULER_ADDRESS), (b, veth_b, WORKER_ADDRESS)):
            ip("-n", ns, "addr", "add", f"{address}/30", "dev", dev)
            ip("-n", ns, "link", "set", dev, "up")
            ip("-n", ns, "link", "set", "lo", "up")
        yield a, b
    finally:
        # Deleting a namespace deletes its end of the veth pair, and so the pair.
        for ns in made:
            ip("netns", "del", ns, check=False)


@pytest.fixture
def cluster(namespaces):
    """A scheduler in the first namespace and two workers (one thread, no
    nanny) in the second; yields the scheduler's address."""
    a, b = namespaces
    python = sys.executable
    env = dict(os.environ, PYTHONPATH=str(EXAMPLES))
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "env": env}
    address = f"tcp://{SCHEDULER_ADDRESS}:{PORT}"
    processes = [
        netns_exec(
            a,
            [python, "-m", "distributed.cli.dask_scheduler", "--host", SCHEDULER_ADDRESS]
            + ["--port", str(PORT), "--no-dashboard"],
            **quiet,
        )
    ]
    try:
        for _ in range(2):
            processes.append(
                netns_exec(
                    b,
                    [python, "-m", "distributed.cli.dask_worker", address, "--host", WORKER_ADDRESS]
                    + ["--nthreads", "1", "--no-nanny", "--no-dashboard", "--death-timeout", "60"],
                    **quiet,
                )
            )
        # Wait, from the scheduler's namespace, until both workers have joined.
        wait = (
            "import sys; from distributed import Client\n"
            "with Client(sys.argv[1], timeout=60) as c: c.wait_for_workers(2, timeout=60)\n"
        )
        deadline = time.monotonic() + 90
        while netns_exec(a, [python, "-c", wait, address], env=env, stderr=subprocess.DEVNULL).wait(
            timeout=150
        ):
            if time.monotonic() > deadline:
                pytest.fail("the two workers did not join the scheduler across the veth pair")
            time.sleep(1)
        yield a, address
    finally:
        stop(processes)


def test_example_across_two_network_namespaces(cluster, tmp_path):
    ns, address = cluster
    figure = tmp_path / "speakers.png"
    args = ["--lines", "4000", "--partitions", "4", "--speakers", "40", "--meetings", "30"]
    args += ["--scheduler", address, "--check", "--figure", str(figure)]
    run = netns_exec(
        ns,
        [sys.executable, str(EXAMPLES / "scale_out.py"), *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    out, err = run.communicate(timeout=120)
    assert run.returncode == 0, err[-2000:]
    assert "equal to one process: True" in out and address in out
    # The client saw both workers, which live only in the other namespace.
    assert "processes=2" in out
    assert figure.stat().st_size > 0
