"""A fitted projection against the plain NumPy formulation of the same steps.

transform places networks in the fitted space (normalize, centre, multiply
by the loadings); centroids puts each network's centroid on the fitted code
positions; fit_positions is the least-squares fit of the code positions
made by project (timed on its own: the SVD around it is the same for both).
"""

import numpy as np
from compare import Case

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
