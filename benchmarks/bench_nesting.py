"""nesting.nesting_candidates against NumPy (P.T @ P and vectorised selection)."""

import numpy as np
from _vexa import nesting
from compare import Case

# (lines, codes), 10% of the entries present.
SIZES = {"small": (200, 10), "large": (20_000, 100)}


def np_candidates(codes, threshold=0.95, min_rows=5):
    # float32 BLAS: the fastest product here, exact while counts stay below 2^24.
    assert codes.shape[0] < 2**24
    p = (np.isfinite(codes) & (codes > 0)).astype(np.float32)
    co = (p.T @ p).astype(np.int64)
    diag = np.diag(co)
    n = co.shape[0]
    dup = (co == diag[:, None]) & (co == diag[None, :]) & (diag[:, None] > 0)
    np.fill_diagonal(dup, False)
    duplicates = np.argwhere(np.triu(dup))
    with np.errstate(invalid="ignore", divide="ignore"):
        f = co / diag[:, None]
    keep = (
        (diag[:, None] >= max(min_rows, 1))
        & (f >= threshold)
        & (diag[None, :] > co)
        & ~dup
        & ~np.eye(n, dtype=bool)
    )
    pairs = np.argwhere(keep)  # row-major: by sub, then parent
    return co, pairs, f[keep], duplicates


def check(a, b):
    for got, want in zip((a.cooccurrence, a.pairs, a.containment, a.duplicates), b):
        np.testing.assert_array_equal(got, np.asarray(want).reshape(got.shape))


def cases(quick):
    rng = np.random.default_rng(0)
    sizes = dict(SIZES, large=(5000, 100)) if quick else SIZES
    for size, (L, n) in sizes.items():
        codes = (rng.random((L, n)) < 0.1).astype(float)
        # A few nested and duplicate codes, as in real codebooks.
        codes[:, 1] = codes[:, 0] * (rng.random(L) < 0.8)
        codes[:, 3] = codes[:, 2]
        yield Case(
            "nesting_candidates",
            size,
            lambda c=codes: nesting.nesting_candidates(c),
            lambda c=codes: np_candidates(c),
            "P.T @ P",
            check=check,
        )
