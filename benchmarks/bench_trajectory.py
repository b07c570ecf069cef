"""trajectory curves (fit_poly, evaluation, distances) against NumPy/SciPy.

The distances are timed twice: the core's 32-point rule against SciPy's
fixed_quad, and vexa's integration, split where the curves meet, against
SciPy's adaptive quad given the same meeting points (and the core's single
rule beside it, for the price of the accuracy).
"""

import numpy as np
import numpy.polynomial.polynomial as npoly
from _vexa import trajectory as tr
from compare import Case
from scipy import integrate

from vexa import trajectory as vt


def np_fit_poly(pts, t, keeps, max_degree=3):
    """Degree selection by leave-one-out with polyfit: refit without each
    point (both coordinates in one polyfit call) and sum the squared
    prediction errors; the lowest sum wins, ties to the lower degree."""
    n = len(t)
    best = None
    for d in range(1, min(max(n - 2, 1), max_degree) + 1):
        press = 0.0
        for i, keep in enumerate(keeps):
            c = npoly.polyfit(t[keep], pts[keep], d)
            press += np.sum((pts[i] - npoly.polyval(t[i], c)) ** 2)
        if best is None or press < best[0]:
            best = (press, d)
    press, d = best
    c = npoly.polyfit(t, pts, d)
    return {"degree": d, "coeffs_x": c[:, 0], "coeffs_y": c[:, 1], "cv_error": press}


def fit_check(a, b):
    assert a["degree"] == b["degree"]
    for k in ("coeffs_x", "coeffs_y", "cv_error"):
        np.testing.assert_allclose(a[k], b[k], rtol=1e-8, atol=1e-10, err_msg=k)


def np_eval_derivatives(cx, cy, t):
    vx, vy = npoly.polyval(t, npoly.polyder(cx)), npoly.polyval(t, npoly.polyder(cy))
    ax, ay = npoly.polyval(t, npoly.polyder(cx, 2)), npoly.polyval(t, npoly.polyder(cy, 2))
    speed = np.hypot(vx, vy)
    h = ay * vx - ax * vy
    s3 = speed**3
    curv = np.divide(h, s3, out=np.zeros_like(h), where=s3 > 1e-12)
    return {
        "t": t.copy(),
        "vx": vx,
        "vy": vy,
        "speed": speed,
        "ax": ax,
        "ay": ay,
        "heading_rate": h,
        "curvature": curv,
    }


def dict_check(a, b):
    assert list(a) == list(b)
    for k in a:
        np.testing.assert_allclose(a[k], b[k], rtol=1e-9, atol=1e-12, err_msg=k)


def distance_fn(a, b, lag=0.0):
    """The distance between curve a at t and curve b at t - lag, vectorised in t."""

    def f(t):
        u = t - lag
        return np.hypot(
            npoly.polyval(t, a[0]) - npoly.polyval(u, b[0]),
            npoly.polyval(t, a[1]) - npoly.polyval(u, b[1]),
        )

    return f


def cases(quick):
    rng = np.random.default_rng(0)

    # fit_poly: 50 noisy points on a cubic-ish path, default selection (degrees 1-3).
    n = 50
    t = np.linspace(0, 1, n)
    pts = np.c_[
        np.sin(3 * t) + 0.02 * rng.standard_normal(n), t**2 - t + 0.02 * rng.standard_normal(n)
    ]
    keeps = [np.arange(n) != i for i in range(n)]
    yield Case(
        "fit_poly",
        "small",
        lambda: tr.fit_poly(pts),
        lambda: np_fit_poly(pts, t, keeps),
        "polyfit LOO",
        check=fit_check,
    )

    # Curves as fit_poly returns them: cubic coefficient vectors in t on [0, 1].
    cx, cy = rng.standard_normal(4), rng.standard_normal(4)
    for size, m in (("small", 100), ("large", 100_000 if quick else 1_000_000)):
        te = rng.uniform(0, 1, m)
        yield Case(
            "eval_curve",
            size,
            lambda te=te: tr.eval_curve(cx, cy, te),
            lambda te=te: np.stack([npoly.polyval(te, cx), npoly.polyval(te, cy)], 1),
            "polyval",
            rtol=1e-12,
            atol=1e-13,
        )
        yield Case(
            "eval_derivatives",
            size,
            lambda te=te: tr.eval_derivatives(cx, cy, te),
            lambda te=te: np_eval_derivatives(cx, cy, te),
            "polyder+polyval",
            check=dict_check,
        )

    a = (rng.standard_normal(4), rng.standard_normal(4))
    b = (rng.standard_normal(4) + 3.0, rng.standard_normal(4))
    f = distance_fn(a, b)
    yield Case(
        "integrated_distance",
        "small",
        lambda: tr.integrated_distance(a[0], a[1], b[0], b[1], -0.5, 2.0),
        lambda: integrate.fixed_quad(f, -0.5, 2.0, n=32)[0],
        "fixed_quad(n=32)",
        rtol=1e-12,
    )
    lag = 0.3
    g = distance_fn(a, b, lag)
    yield Case(
        "lagged_distance",
        "small",
        lambda: tr.lagged_distance(a[0], a[1], b[0], b[1], lag),
        lambda: integrate.fixed_quad(g, lag, 1.0, n=32)[0] / (1.0 - lag),
        "fixed_quad(n=32)",
        rtol=1e-12,
    )

    # Curves that meet (the distance has a kink at t = 0.5), and curves that
    # pass 1e-6 apart at t = 0.3: vexa's integral against quad told where.
    meeting = {
        "crossing": ((np.array([0.0, 1.0]), np.array([0.0, 0.0, 1.0])),
                     (np.array([1.0, -1.0]), np.array([0.25])), 0.5),
        "near miss": ((np.array([0.0, 1.0]), np.array([1e-6])),
                      (np.array([0.3]), np.array([0.0])), 0.3),
        "no meeting": (a, b, None),
    }  # fmt: skip
    for label, (p, q, kink) in meeting.items():
        h = distance_fn(p, q)
        where = None if kink is None else [kink]
        yield Case(
            f"vexa integrated_distance ({label})",
            "small",
            lambda p=p, q=q: vt.integrated_distance(p[0], p[1], q[0], q[1]),
            lambda h=h, where=where: integrate.quad(
                h, 0.0, 1.0, points=where, epsabs=0.0, epsrel=1e-13, limit=200
            )[0],
            "quad(points=kinks)",
            # quad misses the near miss by 2e-11 relative (mpmath at 40
            # digits agrees with vexa there to 1e-16).
            rtol=2e-10 if label == "near miss" else 1e-12,
        )
        yield Case(
            f"vexa integrated_distance ({label})",
            "vs core",
            lambda p=p, q=q: vt.integrated_distance(p[0], p[1], q[0], q[1]),
            lambda p=p, q=q: tr.integrated_distance(p[0], p[1], q[0], q[1]),
            "_vexa 32-point",
            rtol=1e-3,
        )
    g = distance_fn(*meeting["crossing"][:2], lag)
    p, q = meeting["crossing"][:2]
    yield Case(
        "vexa lagged_distance (crossing)",
        "small",
        lambda: vt.lagged_distance(p[0], p[1], q[0], q[1], lag),
        lambda: integrate.quad(g, lag, 1.0, epsabs=0.0, epsrel=1e-13, limit=200)[0] / (1.0 - lag),
        "quad",
        rtol=1e-12,
    )
