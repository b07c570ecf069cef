"""adjacency and normalization against their NumPy formulations."""

import math

import numpy as np
from _vexa import adjacency as adj
from _vexa import normalization as nrm
from compare import Case

# Small: a handful of codes (call overhead dominates). Large: tens of MB.
SIZES = {"small": 6, "large": 3000}


def upper(n, diagonal=False):
    cols, rows = np.tril_indices(n, 0 if diagonal else -1)
    return rows, cols


def exact_check(a, b):
    np.testing.assert_array_equal(np.asarray(a), np.asarray(b))


def cases(quick):
    rng = np.random.default_rng(0)
    sizes = dict(SIZES, large=1000) if quick else SIZES
    yield Case(
        "choose_two",
        "small",
        lambda: adj.choose_two(46341),
        lambda: math.comb(46341, 2),
        "math.comb",
        check=exact_check,
    )
    yield Case(
        "n_connections",
        "small",
        lambda: adj.n_connections(300, True),
        lambda: math.comb(301, 2),
        "math.comb",
        check=exact_check,
    )
    for size, n in sizes.items():
        rows, cols = upper(n)
        v = rng.standard_normal(n)
        flat = rng.standard_normal(n * n)
        x = flat.reshape(n, n)

        def np_indices(n=n):
            c, r = np.tril_indices(n, -1)
            return np.stack([r, c])

        yield Case(
            "connection_indices",
            size,
            lambda n=n: adj.connection_indices(n),
            np_indices,
            "np.tril_indices",
            check=exact_check,
        )
        yield Case(
            "code_connections",
            size,
            lambda v=v: adj.code_connections(v),
            lambda v=v, r=rows, c=cols: v[r] * v[c],
            "fancy index",
            check=exact_check,
        )

        def np_fold(flat=flat, n=n, r=rows, c=cols):
            m = flat.reshape(n, n).T
            return (m + m.T)[r, c]

        yield Case(
            "fold_directed_network",
            size,
            lambda f=flat: adj.fold_directed_network(f),
            np_fold,
            "numpy",
            check=exact_check,
        )
        yield Case(
            "network_to_vector",
            size,
            lambda x=x: adj.network_to_vector(x),
            lambda x=x: x.ravel(order="F"),
            "ravel('F')",
            check=exact_check,
        )
        yield Case(
            "network_to_vector(upper)",
            size,
            lambda x=x: adj.network_to_vector(x, False),
            lambda x=x, r=rows, c=cols: x[r, c] + 0.0,
            "fancy index",
            check=exact_check,
        )

    for size, n in (("small", 6), ("large", 300 if quick else 1000)):
        names = [f"code{i}" for i in range(n)]
        r, c = upper(n)
        pairs = list(zip(r.tolist(), c.tolist()))
        yield Case(
            "connection_names",
            size,
            lambda names=names: adj.connection_names(names),
            lambda names=names, pairs=pairs: [f"{names[i]} & {names[j]}" for i, j in pairs],
            "list comp",
            check=lambda a, b: a == b or (_ for _ in ()).throw(AssertionError("names differ")),
        )

    for size, shape in (("small", (8, 15)), ("large", (2000, 1000) if quick else (4000, 2500))):
        m = rng.random(shape)
        m[1] = 0.0

        def np_normalize(m=m):
            norms = np.linalg.norm(m, axis=1)
            ok = np.isfinite(norms) & (norms > 0)
            out = np.zeros_like(m)
            np.divide(m, norms[:, None], out=out, where=ok[:, None])
            return out

        def np_scale(m=m):
            norms = np.linalg.norm(m, axis=1)
            largest = norms[np.isfinite(norms)].max(initial=0.0)
            return m / largest if largest > 0 else m.copy()

        yield Case(
            "normalize_networks",
            size,
            lambda m=m: nrm.normalize_networks(m),
            np_normalize,
            "linalg.norm",
            rtol=4e-15,
        )  # summation order differs
        yield Case(
            "scale_networks",
            size,
            lambda m=m: nrm.scale_networks(m),
            np_scale,
            "linalg.norm",
            rtol=4e-15,
        )
