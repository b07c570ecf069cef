"""A fitted projection against the plain NumPy formulation of the same steps.

transform places networks in the fitted space (normalize, centre, multiply
by the loadings); centroids puts each network's centroid on the fitted code
positions; fit_positions is the least-squares fit of the code positions
made by project (timed on its own: the SVD around it is the same for both).

project with groups is timed against its NumPy formulation (axis 1 along
the difference of the group means, axes 2, ... by the SVD of what axis 1
leaves). Run as a script, this module also prints project with groups
beside project without them at 90 codes (4,005 connections): time, ratio
and the peak resident growth of one call, each in a fresh process.

    python benchmarks/bench_projection.py [--units N] [--blas-threads N]
"""

import argparse
import os
import subprocess
import sys
import time

import numpy as np
from compare import Case, vm_hwm

import vexa
from vexa import projection

CODES = 12
CONNECTIONS = CODES * (CODES - 1) // 2  # 66
# Units of each size; quick runs take a tenth of the large one.
SIZES = {"small": 1_000, "large": 1_000_000}


def incidence():
    """(connections, codes): 1/2 at both codes of each connection, in connection order."""
    m = np.zeros((CONNECTIONS, CODES))
    pairs = [(a, b) for b in range(CODES) for a in range(b)]
    for k, (a, b) in enumerate(pairs):
        m[k, [a, b]] = 0.5
    return m


def np_transform(x, centre, loadings):
    norms = np.linalg.norm(x, axis=1, keepdims=True)
    z = np.divide(x, norms, out=np.zeros_like(x), where=norms > 0)
    return (z - centre) @ loadings


def np_weights(x, m):
    return (x @ m) / x.sum(axis=1, keepdims=True)


def cases(quick):
    rng = np.random.default_rng(0)
    m = incidence()
    # The fit itself: a projection of a few thousand units (its SVD is not timed).
    fitted = vexa.project(rng.poisson(0.6, (5_000, CONNECTIONS)).astype(float), 2, empty="drop")
    sizes = dict(SIZES, large=SIZES["large"] // 10) if quick else SIZES
    for size, n in sizes.items():
        # Sparse counts, as coded talk gives; every unit has a connection.
        x = rng.poisson(0.6, (n, CONNECTIONS)).astype(float)
        x[:, 0] += 1.0
        pts = np_transform(x, fitted.centre, fitted.loadings)
        yield Case(
            "Projection.transform",
            size,
            lambda x=x: fitted.transform(x),
            lambda x=x: np_transform(x, fitted.centre, fitted.loadings),
            "normalize, centre, @",
            rtol=1e-10,
            atol=1e-12,
        )
        yield Case(
            "Projection.centroids",
            size,
            lambda x=x: fitted.centroids(x),
            lambda x=x: np_weights(x, m) @ fitted.node_positions,
            "x @ incidence / sum @ P",
            rtol=1e-10,
            atol=1e-12,
        )
        yield Case(
            "project: position fit",
            size,
            lambda x=x, pts=pts: projection._fit_positions(projection._centroid_weights(x)[0], pts),
            lambda x=x, pts=pts: np.linalg.lstsq(np_weights(x, m), pts, rcond=None)[0],
            "np.linalg.lstsq",
            rtol=1e-10,
            atol=1e-12,
        )
    yield from grouped_cases(quick)


# project with groups against project without them.
GROUP_CODES = 90
GROUP_CONNECTIONS = GROUP_CODES * (GROUP_CODES - 1) // 2  # 4,005
GROUP_UNITS = {"small": 200, "large": 1_000}


def grouped_networks(units, seed=0):
    """Sparse counts over 90 codes, two groups that differ in a few connections."""
    rng = np.random.default_rng(seed)
    x = rng.poisson(0.05, (units, GROUP_CONNECTIONS)).astype(float)
    half = units // 2
    x[:half, :40] += rng.poisson(0.5, (half, 40))
    x[:, 0] += 1.0
    return x, ["a"] * half + ["b"] * (units - half)


def np_grouped(x, groups, k):
    """Points and loadings of a grouped projection in plain NumPy: the unit
    vector d along the difference of the group means of the centred rows,
    then the leading right singular vectors of the rows less their d part,
    made orthogonal to d, each signed by its largest entry."""
    norms = np.linalg.norm(x, axis=1, keepdims=True)
    z = np.divide(x, norms, out=np.zeros_like(x), where=norms > 0)
    zc = z - z.mean(axis=0)
    second = np.array(groups) == "b"
    d = zc[second].mean(axis=0) - zc[~second].mean(axis=0)
    d /= np.linalg.norm(d)
    rest = zc - np.outer(zc @ d, d)
    vt = np.linalg.svd(rest, full_matrices=False)[2][: k - 1]
    axes = np.linalg.qr(np.column_stack([d, vt.T]))[0][:, 1:]
    lead = np.argmax(np.abs(axes) >= (1 - 1e-9) * np.abs(axes).max(axis=0), axis=0)
    axes *= np.sign(axes[lead, np.arange(k - 1)])
    loadings = np.column_stack([d, axes])
    return np.concatenate([zc @ loadings, loadings])


def grouped_cases(quick):
    for size, units in GROUP_UNITS.items():
        x, groups = grouped_networks(units // 2 if quick and size == "large" else units)
        yield Case(
            "project: groups, 90 codes",
            size,
            lambda x=x, g=groups: _stacked(vexa.project(x, 3, groups=g, empty="keep")),
            lambda x=x, g=groups: np_grouped(x, g, 3),
            "difference of means, SVD",
            rtol=1e-9,
            atol=1e-11,
        )


def _stacked(p):
    return np.concatenate([p.points, p.loadings])


def _peak_growth(units, grouped):
    """In a fresh process: the peak resident growth of one call, inputs made."""
    x, groups = grouped_networks(units)
    kwargs = {"groups": groups} if grouped else {}
    vexa.project(x, 3, empty="keep", **kwargs)  # lazy imports, first touches
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = vm_hwm()
    vexa.project(x, 3, empty="keep", **kwargs)
    print(vm_hwm() - before)


def groups_against_none(units, threads):
    """Times interleaved in this process (best of 3 each; the BLAS threads
    are fixed by the caller's environment), peak growth in fresh processes."""
    mb = 1 << 20
    x, groups = grouped_networks(units)
    calls = {
        False: lambda: vexa.project(x, 3, empty="keep"),
        True: lambda: vexa.project(x, 3, empty="keep", groups=groups),
    }
    np.testing.assert_allclose(
        _stacked(calls[True]()), np_grouped(x, groups, 3), rtol=1e-9, atol=1e-11
    )
    best = {False: float("inf"), True: float("inf")}
    for _ in range(3):
        for grouped, call in calls.items():
            t0 = time.perf_counter()
            call()
            best[grouped] = min(best[grouped], time.perf_counter() - t0)
    grown = {}
    for grouped in calls:
        out = subprocess.run(
            [sys.executable, __file__, "--child", str(units), str(int(grouped))],
            capture_output=True,
            text=True,
            check=True,
            # Large blocks go back to the system when freed: the warm-up call
            # leaves no resident memory for the measured one to reuse.
            env=dict(os.environ, MALLOC_MMAP_THRESHOLD_="131072", OPENBLAS_NUM_THREADS=threads),
        )
        grown[grouped] = int(out.stdout)
    print(
        f"project, {units} units x {GROUP_CONNECTIONS} connections ({GROUP_CODES} codes), "
        f"3 axes, {threads} BLAS thread(s); results checked against NumPy first"
    )
    print(f"{'':<16} {'time':>10} {'peak growth':>12}")
    for grouped, name in ((False, "without groups"), (True, "with groups")):
        print(f"{name:<16} {best[grouped]:9.3f}s {grown[grouped] / mb:10.1f}MB")
    ratio_t, ratio_m = best[True] / best[False], grown[True] / max(grown[False], 1)
    print(f"{'ratio':<16} {ratio_t:9.2f}x {ratio_m:10.2f}x")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="project with groups beside project without")
    parser.add_argument("--units", type=int, default=GROUP_UNITS["large"])
    # One BLAS thread by default: on a shared machine, contention between
    # BLAS threads would dominate the times.
    parser.add_argument("--blas-threads", default="1")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        _peak_growth(int(args.child[0]), bool(int(args.child[1])))
    elif os.environ.get("OPENBLAS_NUM_THREADS") != args.blas_threads:
        # NumPy has loaded its BLAS already: start again with the thread count set.
        env = dict(os.environ, OPENBLAS_NUM_THREADS=args.blas_threads)
        os.execve(sys.executable, [sys.executable, *sys.argv], env)
    else:
        groups_against_none(args.units, args.blas_threads)
