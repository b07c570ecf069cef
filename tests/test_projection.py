"""project: principal axes of centred, normalized networks."""

import pickle

import numpy as np
import pandas as pd
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

import vexa

# Oracle and projection agree to rounding of a few hundred operations on
# values of order 1.
TOL = 1e-9


def oracle(x, k):
    """Eigen-decomposition of the scatter matrix of the centred, normalized rows
    (NumPy only): axes are its leading eigenvectors, signed so that the first
    entry of largest magnitude is positive; points are the centred rows on the
    axes; each axis explains its eigenvalue over the trace. Also returns the
    smallest gap between the k + 1 leading eigenvalues, relative to the trace:
    without a gap the axes are not unique."""
    x = np.asarray(x, dtype=float)
    norms = np.linalg.norm(x, axis=1, keepdims=True)
    z = np.where(norms > 0, x / np.where(norms > 0, norms, 1), 0.0)
    zc = z - z.mean(axis=0)
    evals, evecs = np.linalg.eigh(zc.T @ zc)
    order = np.argsort(evals)[::-1]
    top = order[:k]
    v = evecs[:, top]
    lead = np.argmax(np.abs(v) >= np.abs(v).max(axis=0) * (1 - 1e-9), axis=0)
    v *= np.sign(v[lead, np.arange(k)])
    trace = np.trace(zc.T @ zc)
    gap = np.min(-np.diff(np.r_[evals[order], 0.0][: k + 1])) / trace
    return zc @ v, evals[top] / trace, v, gap


@given(st.integers(0, 2**32 - 1), st.integers(3, 12), st.integers(3, 10))
def test_matches_eigen_oracle(seed, units, connections):
    rng = np.random.default_rng(seed)
    x = rng.poisson(2.0, (units, connections)) * rng.gamma(1.0, 10.0, (units, 1))
    k = min(units, connections) - 1
    pts, ratio, load, gap = oracle(x, k)
    assume(gap > 1e-6)
    p = vexa.project(x, n_components=k)
    np.testing.assert_allclose(p.loadings, load, atol=TOL)
    np.testing.assert_allclose(p.points, pts, atol=TOL)
    np.testing.assert_allclose(p.variance_explained, ratio, atol=TOL)


def test_closed_form_two_units():
    # Normalized rows e1 and e2, centred: +-(0.5, -0.5). One axis (1, -1)/sqrt2
    # holds all the variance; the tie in magnitude gives the first entry +.
    p = vexa.project([[2.0, 0.0], [0.0, 5.0]], n_components=2)
    h = np.sqrt(0.5)
    np.testing.assert_allclose(p.loadings[:, 0], [h, -h], atol=1e-15)
    np.testing.assert_allclose(p.points[:, 0], [h, -h], atol=1e-15)
    np.testing.assert_allclose(p.points[:, 1], [0, 0], atol=1e-15)
    np.testing.assert_allclose(p.variance_explained, [1.0, 0.0], atol=1e-15)


def test_signs_do_not_depend_on_row_order_or_scale():
    rng = np.random.default_rng(7)
    x = rng.random((9, 6))
    base = vexa.project(x, 3)
    perm = rng.permutation(9)
    scaled = x[perm] * rng.uniform(0.1, 10, (9, 1))  # normalization removes the scale
    other = vexa.project(scaled, 3)
    np.testing.assert_allclose(other.points, base.points[perm], atol=TOL)
    np.testing.assert_allclose(other.loadings, base.loadings, atol=TOL)
    lead = np.abs(base.loadings).argmax(axis=0)
    assert (base.loadings[lead, np.arange(3)] > 0).all()


def test_all_networks_equal_explain_nothing():
    p = vexa.project(np.ones((4, 3)), 2)
    np.testing.assert_array_equal(p.points, np.zeros((4, 2)))
    assert np.isnan(p.variance_explained).all()


def test_inputs_carry_labels():
    net = vexa.windowed_networks(
        np.eye(3)[[0, 1, 2, 0, 1, 1, 2, 2, 0]], list("abcabcabc"), window=2, code_names=list("XYZ")
    )
    from_net = vexa.project(net)
    from_frame = vexa.project(net.to_frame())
    from_array = vexa.project(net.unit_networks)
    assert from_net.units == from_frame.units == ["a", "b", "c"]
    assert from_net.connection_names == from_frame.connection_names == ["X & Y", "X & Z", "Y & Z"]
    assert from_array.units is None and from_array.connection_names is None
    for p in (from_frame, from_array):
        np.testing.assert_array_equal(p.points, from_net.points)
    back = pickle.loads(pickle.dumps(from_net))
    np.testing.assert_array_equal(back.loadings, from_net.loadings)
    assert repr(from_net).startswith("Projection(units=3, connections=3, variance_explained=[")


def test_read_only_input():
    x = np.random.default_rng(1).random((5, 4))
    ro = x.copy()
    ro.flags.writeable = False
    np.testing.assert_array_equal(vexa.project(ro).points, vexa.project(x).points)


def test_nonfinite_rows_follow_the_core_rule_only_on_request():
    x = np.random.default_rng(2).random((6, 4))
    x[2, 1] = np.nan
    x[4, 0] = np.inf
    with pytest.raises(
        ValueError,
        match=r"got 2 non-finite values at position \(2, 1\), "
        r"\(4, 0\); pass allow_nan=True",
    ):
        vexa.project(x)
    zeroed = x.copy()
    zeroed[[2, 4]] = 0.0
    p = vexa.project(x, 2, allow_nan=True)
    pts, ratio, _, _ = oracle(zeroed, 2)
    np.testing.assert_allclose(p.points, pts, atol=TOL)
    np.testing.assert_allclose(p.variance_explained, ratio, atol=TOL)


@pytest.mark.parametrize(
    "args,exc,text",
    [
        (
            (np.ones((3, 4)), 0),
            ValueError,
            "n_components must be an int from 1 to min(units, connections) = 3; got 0",
        ),
        ((np.ones((3, 4)), 4), ValueError, "= 3; got 4"),
        ((np.ones((0, 4)), 1), ValueError, "= 0; got 1"),
        (
            (np.ones((3, 4)), 1.0),
            TypeError,
            "n_components must be an int from 1 to min(units, connections) = 3; got float",
        ),
        ((np.ones((3, 4)), True), TypeError, "got bool"),
        (
            (np.ones(4), 1),
            ValueError,
            "networks must be a 2-D array (rows x columns); got 1-D with shape (4,)",
        ),
        (
            (np.ones((3, 4), complex), 1),
            TypeError,
            "networks must be an array-like of real numbers; got an array of dtype complex128",
        ),
        (
            (pd.DataFrame({"a": ["x", "y"]}), 1),
            TypeError,
            "networks must be an array-like of real numbers; got DataFrame column 'a'",
        ),
    ],
)
def test_invalid_input(args, exc, text):
    with pytest.raises(exc) as info:
        vexa.project(*args)
    assert text in str(info.value)


def test_allow_nan_is_a_flag():
    # A truthy non-bool (a string, say) must not switch the NaN check off.
    with pytest.raises(TypeError, match="allow_nan must be True or False; got str"):
        vexa.project(np.ones((3, 4)), 1, allow_nan="no")
