"""door.lookback_block and door.ema_block against their NumPy formulations."""

import numpy as np
from _vexa import door
from compare import Case

# (rows T, connections N, lookback k, mean segment length)
SIZES = {"small": (200, 20, 5, 25), "large": (10_000, 300, 20, 200)}


def make_block(rng, T, N, seg_len, integer=True):
    """Connection counts (or real-valued weights) with 5% NaN and segments."""
    x = rng.poisson(1.0, (T, N)).astype(float) if integer else rng.gamma(1.0, 1.0, (T, N))
    x[rng.random((T, N)) < 0.05] = np.nan
    ids = np.cumsum(rng.random(T) < 1.0 / seg_len).astype(np.int32)
    return x, ids


def window_starts(ids, k):
    """First row of each row's window: the later of i - k + 1 and its segment start."""
    T = len(ids)
    idx = np.arange(T)
    change = np.r_[True, ids[1:] != ids[:-1]]
    seg_start = np.maximum.accumulate(np.where(change, idx, 0))
    return np.maximum(idx - k + 1, seg_start)


def np_lookback_sum(x, ids, k):
    """Windowed sums as differences of one cumulative sum over the NaN-free block."""
    start = window_starts(ids, k)
    c = np.zeros((x.shape[0] + 1, x.shape[1]))
    np.cumsum(np.nan_to_num(x, nan=0.0), axis=0, out=c[1:])
    return c[np.arange(1, x.shape[0] + 1)] - c[start]


def np_lookback_linear_mean(x, ids, k):
    """Linear-weight means from cumulative sums of x, j*x, valid and j*valid:
    sum over the window of (j - s + 1) y_j = sum j*y_j - (s - 1) * sum y_j."""
    T = x.shape[0]
    start = window_starts(ids, k)
    valid = ~np.isnan(x)
    x0 = np.where(valid, x, 0.0)
    j = np.arange(T, dtype=float)[:, None]
    end = np.arange(1, T + 1)

    def window(y):
        c = np.zeros((T + 1, y.shape[1]))
        np.cumsum(y, axis=0, out=c[1:])
        return c[end] - c[start]

    sm1 = (start - 1.0)[:, None]
    num = window(j * x0) - sm1 * window(x0)
    den = window(j * valid) - sm1 * window(valid.astype(float))
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(den > 0, num / np.where(den > 0, den, 1.0), np.nan)


def np_ema(x, alpha, ids):
    """A loop over rows, vectorised across columns."""
    out = np.empty_like(x)
    out[0] = x[0]
    restart = np.r_[True, ids[1:] != ids[:-1]]
    b = 1.0 - alpha
    for i in range(1, x.shape[0]):
        if restart[i]:
            out[i] = x[i]
            continue
        prev = out[i - 1]
        xi = x[i]
        out[i] = alpha * np.where(np.isnan(xi), prev, xi) + b * prev
    return out


def cases(quick):
    rng = np.random.default_rng(0)
    sizes = dict(SIZES, large=(2000, 300, 20, 200)) if quick else SIZES
    for size, (T, N, k, seg_len) in sizes.items():
        for integer in (True, False):
            x, ids = make_block(rng, T, N, seg_len, integer)
            seg = ids.tolist()
            tag = "" if integer else ",real"
            # Counts: the cumulative sums are exact integers, so the peer agrees
            # to the last bit. Real values: a difference of two cumulative sums
            # over T rows (times row numbers up to T for the weights) cancels
            # about log10(T * T) digits, hence the looser tolerance.
            tol = 0.0 if integer else 1e-6
            yield Case(
                f"lookback_block(sum{tag})",
                size,
                lambda x=x, s=seg, k=k: door.lookback_block(x, k, segment_ids=s),
                lambda x=x, i=ids, k=k: np_lookback_sum(x, i, k),
                "cumsum",
                rtol=tol,
                atol=tol,
            )
            yield Case(
                f"lookback_block(mean,lin{tag})",
                size,
                lambda x=x, s=seg, k=k: door.lookback_block(x, k, True, True, s),
                lambda x=x, i=ids, k=k: np_lookback_linear_mean(x, i, k),
                "cumsum",
                rtol=tol,
                atol=tol,
            )
        x, ids = make_block(rng, T, N, seg_len, integer=True)
        seg = ids.tolist()
        yield Case(
            "ema_block",
            size,
            lambda x=x, s=seg: door.ema_block(x, 0.1, s),
            lambda x=x, i=ids: np_ema(x, 0.1, i),
            "numpy row loop",
            rtol=1e-12,
        )
