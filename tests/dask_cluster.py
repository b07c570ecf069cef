"""A local Dask cluster of worker processes for the tests that run vexa on
one, and how such a test loses a worker in the middle of a call."""

import os
import subprocess
import threading
from contextlib import contextmanager

import psutil  # a dependency of distributed
from distributed import Client, LocalCluster

# Restarting a worker takes several seconds: run in the plain suite only, not
# again in the sanitizer and wheel reruns.
RERUN = os.environ.get("VEXA_HYPOTHESIS_PROFILE") == "quick" or "san.so" in os.environ.get(
    "LD_PRELOAD", ""
)


def worker_processes():
    return [
        p
        for p in psutil.Process().children(recursive=True)
        if "spawn_main" in " ".join(p.cmdline())
    ]


@contextmanager
def two_workers():
    """A client of a LocalCluster of 2 worker processes (1 thread each, with
    nannies); no worker process is left running afterwards."""
    with (
        LocalCluster(
            n_workers=2, processes=True, threads_per_worker=1, dashboard_address=None
        ) as cluster,
        Client(cluster) as c,
    ):
        yield c
    _, alive = psutil.wait_procs(worker_processes(), timeout=10)
    assert not alive, f"worker processes left running: {alive}"


def slow_piece(k, table, parts):
    """Partition k of `table`, made slowly where it runs (so that a worker
    can be lost while a call is under way)."""
    import time

    time.sleep(0.3)
    n = len(table)
    return table.iloc[k * n // parts : (k + 1) * n // parts]


@contextmanager
def worker_killed(client, monkeypatch, module, call, name="_compute", after=0.5):
    """Kill one worker process `after` seconds (0: at once) after `module`
    starts its `call`-th call (counting from 1) of its function `name`, which
    reaches the cluster; the nanny starts the worker again. Waits for both
    workers on leaving."""
    victim = next(iter(client.run(os.getpid).values()))
    calls = []
    real = getattr(module, name)

    def call_and_kill(*args, **kwargs):
        calls.append(1)
        if len(calls) == call:
            if after:
                threading.Timer(after, psutil.Process(victim).kill).start()
            else:
                psutil.Process(victim).kill()
        return real(*args, **kwargs)

    monkeypatch.setattr(module, name, call_and_kill)
    try:
        yield
    finally:
        client.wait_for_workers(2, timeout=60)
    assert len(calls) >= call
    assert not psutil.pid_exists(victim) or psutil.Process(victim).status() == "zombie"


def stop(processes):
    """Stop command-line cluster processes, the last started first (workers
    before their scheduler: a worker whose scheduler has gone first waits for
    it before closing); kill any that do not end."""
    for process in reversed(processes):
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait(timeout=10)
