"""Turn-lag sweep and distance-distance correlation against NumPy/SciPy."""

import numpy as np
from _vexa import trajectory as tr
from compare import Case
from scipy.spatial.distance import pdist

MAX_LAG = 15


def trajectories(n, seed):
    """Two random walks stamped with ascending turn numbers (with ties)."""
    rng = np.random.default_rng(seed)
    pa = np.cumsum(rng.normal(size=(n, 2)), axis=0)
    pb = np.cumsum(rng.normal(size=(n, 2)), axis=0)
    ta = np.sort(rng.integers(0, n, n)).astype(float)
    tb = np.sort(rng.integers(0, n, n)).astype(float)
    return pa, pb, ta, tb


def summarize(lags, sums, counts):
    """best_lag, min_mean_distance, lags, mean distances, counts, as the sweep reports them."""
    means = np.divide(sums, counts, out=np.zeros_like(sums), where=counts > 0)
    valid = np.flatnonzero(counts > 0)
    if valid.size == 0:
        return 0, 0.0, lags, means, counts
    i = valid[np.argmin(means[valid])]  # first minimum: the most negative lag
    return int(lags[i]), means[i], lags, means, counts


def sweep_searchsorted(pa, pb, ta, tb, max_lag):
    """All lags at once for ascending B times: partner = searchsorted(right) - 1."""
    lags = np.arange(-max_lag, max_lag + 1, dtype=float)
    k = np.searchsorted(tb, ta[None, :] - lags[:, None], side="right") - 1
    ok = k >= 0
    kk = np.where(ok, k, 0)
    d = np.hypot(pa[None, :, 0] - pb[kk, 0], pa[None, :, 1] - pb[kk, 1])
    sums = np.where(ok, d, 0.0).sum(axis=1)
    return summarize(lags, sums, ok.sum(axis=1).astype(float))


def sweep_literal(pa, pb, ta, tb, max_lag):
    """The partner scan as stated, any time order: the scan stops at the first
    B time for which target >= time fails; the partner is the entry before."""
    lags = np.arange(-max_lag, max_lag + 1, dtype=float)
    sums, counts = np.zeros(lags.size), np.zeros(lags.size)
    for i, lag in enumerate(lags):
        passes = (ta - lag)[:, None] >= tb[None, :]
        stop = np.where(passes.all(axis=1), tb.size, np.argmin(passes, axis=1))
        ok = stop > 0
        k = stop[ok] - 1
        d = np.hypot(pa[ok, 0] - pb[k, 0], pa[ok, 1] - pb[k, 1])
        sums[i], counts[i] = d.sum(), ok.sum()
    return summarize(lags, sums, counts)


def check_sweep(got, want):
    best_lag, best, lags, means, counts = want
    assert got["best_lag"] == best_lag, (got["best_lag"], best_lag)
    np.testing.assert_array_equal(got["lags"], lags)
    np.testing.assert_array_equal(got["valid_counts"], counts)
    # NumPy sums in another order (pairwise): a few ulps.
    np.testing.assert_allclose(got["mean_distances"], means, rtol=1e-12)
    np.testing.assert_allclose(got["min_mean_distance"], best, rtol=1e-12)


def cases(quick):
    large = 5_000 if quick else 20_000
    for n, peers in ((2_000, ("searchsorted", "literal")), (large, ("searchsorted",))):
        pa, pb, ta, tb = trajectories(n, seed=n)
        for peer in peers:
            fn = sweep_searchsorted if peer == "searchsorted" else sweep_literal
            yield Case(
                "sweep_signed_turn_lags",
                str(n),
                vexa=lambda a=(pa, pb, ta, tb): tr.sweep_signed_turn_lags(*a, MAX_LAG),
                peer=lambda a=(pa, pb, ta, tb), fn=fn: fn(*a, MAX_LAG),
                peer_name=f"numpy {peer}",
                check=check_sweep,
            )

    rng = np.random.default_rng(0)
    for n in (100, 1_000 if quick else 3_000):
        X = rng.normal(size=(n, 5))
        Y = X[:, :2] + 0.3 * rng.normal(size=(n, 2))
        yield Case(
            "dist_dist_correlation",
            str(n),
            vexa=lambda X=X, Y=Y: tr.dist_dist_correlation(X, Y),
            peer=lambda X=X, Y=Y: np.corrcoef(pdist(X), pdist(Y))[0, 1],
            peer_name="scipy pdist + corrcoef",
            rtol=0.0,
            atol=1e-13,
        )
