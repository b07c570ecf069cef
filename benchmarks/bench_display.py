"""Notebook displays and saved projections of a million units.

_repr_html_ reads only the first rows; its peer is pandas' own display of the
same table (``to_frame()._repr_html_()``, truncated by pandas), checked to show
the same first unit and value. Projection.save + vexa.load is timed against a
pickle round trip of the same projection through a file, checked equal.

    python benchmarks/bench_display.py [--quick]

prints, per case, the best time of each side, their ratio and the peak of
the memory each call allocates (tracemalloc); compare.py runs the same cases.
"""

import os
import pickle
import sys
import tempfile
import tracemalloc

import numpy as np
from compare import Case, fmt_time, time_pair

import vexa

CODES = [f"c{j}" for j in range(12)]
CONNECTIONS = vexa.adjacency.connection_names(CODES)
SIZES = {"small": 1_000, "large": 1_000_000}


def networks(n, rng):
    line_units = np.arange(n, dtype=np.int64)
    return vexa.Networks(
        layout=vexa.Layout(tuple(CODES)),
        units=[f"speaker {i}" for i in range(n)],
        unit_networks=rng.poisson(0.6, (n, len(CONNECTIONS))).astype(float),
        presence=np.zeros((n, len(CODES)), dtype=bool),
        line_units=line_units,
        line_segments=line_units // 20,
        window=4,
    )


def shows_the_first_unit(net):
    def check(ours, theirs):
        for markup in (ours, theirs):
            assert net.units[0] in markup and f"{net.unit_networks[0, 0]:g}" in markup

    return check


def same_projection(a, b):
    for name in ("points", "loadings", "centre", "node_positions", "variance_explained"):
        assert getattr(a, name).tobytes() == getattr(b, name).tobytes()
    assert a.units == b.units


def cases(quick):
    rng = np.random.default_rng(0)
    sizes = dict(SIZES, large=SIZES["large"] // 10) if quick else SIZES
    where = tempfile.mkdtemp()
    for size, n in sizes.items():
        net = networks(n, rng)
        yield Case(
            "Networks._repr_html_",
            size,
            net._repr_html_,
            lambda net=net: net.to_frame()._repr_html_(),
            "DataFrame._repr_html_",
            check=shows_the_first_unit(net),
        )
        proj = vexa.project(net.unit_networks[:2000], 2)
        proj = vexa.Projection(
            points=rng.standard_normal((n, 2)),
            variance_explained=proj.variance_explained,
            loadings=proj.loadings,
            units=net.units,
            connection_names=CONNECTIONS,
            centre=proj.centre,
            layout=vexa.Layout(tuple(CODES)),
            node_positions=proj.node_positions,
            fit_quality=proj.fit_quality,
        )
        ours, theirs = os.path.join(where, "p.npz"), os.path.join(where, "p.pickle")

        def save_load(proj=proj, path=ours):
            proj.save(path)
            return vexa.load(path)

        def pickle_round_trip(proj=proj, path=theirs):
            with open(path, "wb") as f:
                pickle.dump(proj, f, protocol=pickle.HIGHEST_PROTOCOL)
            with open(path, "rb") as f:
                return pickle.load(f)

        yield Case(
            "Projection.save + vexa.load",
            size,
            save_load,
            pickle_round_trip,
            "pickle dump + load",
            check=same_projection,
        )


def main(quick):
    print(f"{'function':<28} {'size':<6} {'vexa':>10} {'peer':>10}  peer/vexa  peak vexa, peer")
    for case in cases(quick):
        case.check(case.vexa(), case.peer())
        peaks = []
        for call in (case.vexa, case.peer):
            tracemalloc.start()
            call()
            peaks.append(tracemalloc.get_traced_memory()[1] / 2**20)
            tracemalloc.stop()
        tv, tp = time_pair(case.vexa, case.peer, 3 if quick else 7)
        print(
            f"{case.function:<28} {case.size:<6} {fmt_time(tv)} {fmt_time(tp)}  {tp / tv:8.2f}x  "
            f"{peaks[0]:7.1f} MB, {peaks[1]:.1f} MB  {case.peer_name}",
            flush=True,
        )


if __name__ == "__main__":
    main("--quick" in sys.argv[1:])
