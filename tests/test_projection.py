"""project: principal axes of centred, normalized networks."""

import pickle
import tracemalloc
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st
from scipy import stats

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
    p = vexa.project(x, n_components=k, empty="keep")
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
    p = vexa.project(x, 2, allow_nan=True, empty="keep")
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
        (
            (np.ones((0, 4)), 1),
            ValueError,
            "networks must have at least one unit and one connection; got shape (0, 4)",
        ),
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


# ------------------------------------------------ fitted space, groups, codes


def normalized(x):
    x = np.asarray(x, dtype=float)
    norms = np.linalg.norm(x, axis=1, keepdims=True)
    return np.divide(x, norms, out=np.zeros_like(x), where=norms > 0)


def centroid_system(x, c):
    """Row u: the weight of each code's position in the centroid of network u, from the
    definition sum w_ab (P_a + P_b) / 2 / sum w_ab, pair by pair in connection order."""
    pairs = [(a, b) for b in range(c) for a in range(b)]
    out = np.zeros((len(x), c))
    for u, w in enumerate(np.asarray(x, dtype=float)):
        for (a, b), wab in zip(pairs, w):
            out[u, a] += wab / 2
            out[u, b] += wab / 2
        out[u] /= w.sum()
    return out


@pytest.fixture
def coded():
    """20 units over 5 codes (10 connections), sparse counts, two groups that differ."""
    rng = np.random.default_rng(11)
    x = rng.poisson(1.0, (20, 10)).astype(float)
    x[:8, :3] += rng.poisson(3.0, (8, 3))
    x[x.sum(axis=1) == 0, 0] = 1.0
    return x, ["b"] * 8 + ["a"] * 12


@pytest.mark.parametrize("grouped", [False, True])
def test_transform_and_centroids_follow_their_formulas(coded, grouped):
    x, groups = coded
    p = vexa.project(x, 3, groups=groups if grouped else None)
    np.testing.assert_allclose(p.transform(x), p.points, atol=TOL)
    # More rows than one block of the placement, and some of them all zero.
    new = np.random.default_rng(3).poisson(0.3, (2 * 8192 + 5, 10)).astype(float)
    expected = (normalized(new) - normalized(x).mean(axis=0)) @ p.loadings
    np.testing.assert_allclose(p.transform(new), expected, atol=TOL)
    with np.errstate(invalid="ignore"):  # all-zero rows: 0 / 0
        expected = centroid_system(new, 5) @ p.node_positions
    np.testing.assert_allclose(p.centroids(new), expected, rtol=1e-12)
    # Scale does not move a centroid; a network with no weight has none.
    np.testing.assert_allclose(p.centroids(new * 7.0), p.centroids(new), rtol=1e-12)
    assert np.isnan(p.centroids(np.zeros((1, 10)))).all()


def test_group_axis_separates_the_means_only(coded):
    x, groups = coded
    p = vexa.project(x, 4, groups=groups)
    assert p.group_labels == ("a", "b")
    first = np.array(groups) == "a"
    gap = p.points[~first].mean(axis=0) - p.points[first].mean(axis=0)
    assert gap[0] > 0  # axis 1 points from group "a" to group "b"
    np.testing.assert_allclose(gap[1:], 0.0, atol=1e-12)
    np.testing.assert_allclose(p.loadings.T @ p.loadings, np.eye(4), atol=1e-12)
    # Axis 1 is along the difference of the mean normalized networks.
    z = normalized(x)
    diff = z[~first].mean(axis=0) - z[first].mean(axis=0)
    np.testing.assert_allclose(p.loadings[:, 0], diff / np.linalg.norm(diff), atol=1e-12)
    # Axes 2.. are the principal axes of what axis 1 leaves (eigen oracle).
    zc = z - z.mean(axis=0)
    rest = zc - np.outer(zc @ p.loadings[:, 0], p.loadings[:, 0])
    evals, evecs = np.linalg.eigh(rest.T @ rest)
    top = evecs[:, np.argsort(evals)[::-1][:3]]
    np.testing.assert_allclose(np.abs(p.loadings[:, 1:].T @ top), np.eye(3), atol=1e-9)
    total = np.sum(zc**2)
    np.testing.assert_allclose(p.variance_explained, np.sum((zc @ p.loadings) ** 2, 0) / total)


def test_transform_of_a_frame_keeps_its_row_labels(coded):
    x, _ = coded
    p = vexa.project(x, 2)
    rows = [9, 0, 4, 17, 2]
    index = pd.Index([7, "b", (1, 2), 2.5, pd.Timestamp("2020-01-01")], name="who")
    frame = pd.DataFrame(x[rows], index=index)
    out = p.transform(frame)
    assert isinstance(out, pd.DataFrame)
    assert out.index.equals(index) and out.index.name == "who"
    assert list(out.columns) == ["axis 1", "axis 2"]
    np.testing.assert_array_equal(out.to_numpy(), p.transform(x[rows]))
    np.testing.assert_allclose(out.to_numpy(), p.points[rows], atol=TOL)
    assert isinstance(p.transform(x), np.ndarray)


def test_group_axis_takes_no_connections_by_connections_memory():
    # 990 connections (45 codes): a dense basis of them would be 8 MB, the
    # networks themselves are 0.3 MB.
    rng = np.random.default_rng(5)
    x = rng.poisson(0.05, (40, 990)).astype(float)
    x[:, 0] += 1.0
    groups = ["a"] * 20 + ["b"] * 20

    def peak(**kwargs):
        tracemalloc.start()
        try:
            vexa.project(x, 3, **kwargs)
            return tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()

    assert peak(groups=groups) <= 1.5 * peak() + (1 << 20)


@pytest.mark.parametrize("missing", [np.nan, None])
def test_a_missing_group_label_is_the_second_in_any_row_order(coded, missing):
    x, _ = coded
    groups = [missing if i % 3 == 0 else 1.0 for i in range(20)]
    rows = np.arange(20)[::-1]
    p = vexa.project(x, 2, groups=groups)
    q = vexa.project(x[rows], 2, groups=[groups[i] for i in rows])
    for r in (p, q):
        assert r.group_labels[0] == 1.0 and r.group_labels[1] is missing
    np.testing.assert_allclose(q.points, p.points[rows], atol=TOL)


@pytest.mark.parametrize(
    "groups,text",
    [
        (["a"] * 20, "groups must hold exactly two distinct labels; got 1: ['a']"),
        (list("abc") * 6 + ["a", "b"], "got 3: ['a', 'b', 'c']"),
        (["a", "b"] * 5, "groups must have one label per unit (20); got 10"),
    ],
)
def test_invalid_groups(coded, groups, text):
    with pytest.raises(ValueError) as info:
        vexa.project(coded[0], groups=groups)
    assert text in str(info.value)


def test_groups_with_equal_means_have_no_axis():
    x = np.array([[1.0, 2, 0], [1, 2, 0], [0, 1, 1], [0, 1, 1]])
    with pytest.raises(ValueError, match="groups must have different mean networks"):
        vexa.project(x, groups=["p", "q", "q", "p"])


def test_empty_networks_warn_drop_or_keep(coded):
    x, groups = coded
    x = x.copy()
    x[[2, 5, 17]] = 0.0
    frame = pd.DataFrame(x, index=[f"u{i}" for i in range(20)])
    with pytest.warns(UserWarning, match=r"3 of 20 units have an all-zero network \('u2', 'u5', "):
        warned = vexa.project(frame, groups=groups)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kept = vexa.project(frame, groups=groups, empty="keep")
        dropped = vexa.project(frame, groups=groups, empty="drop")
    np.testing.assert_array_equal(kept.points, warned.points)
    rest = [i for i in range(20) if i not in (2, 5, 17)]
    assert dropped.units == [f"u{i}" for i in rest]
    assert dropped.groups == [groups[i] for i in rest]
    alone = vexa.project(x[rest], groups=[groups[i] for i in rest])
    np.testing.assert_allclose(dropped.points, alone.points, atol=TOL)
    assert vexa.project(x, empty="drop").units == rest  # row numbers for a plain array
    # Units with no network take no part in the position fit.
    system = centroid_system(x[rest], 5)
    expected = np.linalg.lstsq(system, kept.points[rest], rcond=None)[0]
    np.testing.assert_allclose(kept.node_positions, expected, atol=1e-10)
    with pytest.raises(ValueError, match="empty must be 'warn' or 'drop' or 'keep'; got 'skip'"):
        vexa.project(x, empty="skip")


def test_node_positions_are_the_least_squares_solution(coded):
    x, groups = coded
    p = vexa.project(x, 3, groups=groups)
    system = centroid_system(x, 5)
    expected = np.linalg.lstsq(system, p.points, rcond=None)[0]
    scale = np.abs(expected).max()
    np.testing.assert_allclose(p.node_positions, expected, rtol=0, atol=1e-10 * scale)
    cents = system @ p.node_positions
    for j in range(3):
        assert p.fit_quality.loc[f"axis {j + 1}", "pearson"] == pytest.approx(
            stats.pearsonr(p.points[:, j], cents[:, j])[0], abs=1e-12
        )
        assert p.fit_quality.loc[f"axis {j + 1}", "spearman"] == pytest.approx(
            stats.spearmanr(p.points[:, j], cents[:, j])[0], abs=1e-12
        )


def test_planted_positions_fit_exactly():
    # 5 units over 6 codes: the 5 x 6 centroid system has full row rank, so
    # positions that put every centroid on its point exist.
    x = np.random.default_rng(5).gamma(1.0, 1.0, (5, 15))
    p = vexa.project(x, 2)
    np.testing.assert_allclose(p.centroids(x), p.points, atol=1e-12)
    np.testing.assert_allclose(p.fit_quality.to_numpy(), 1.0, atol=1e-12)
    # Several positions fit exactly: the one chosen has the minimum norm.
    np.testing.assert_allclose(
        p.node_positions, np.linalg.pinv(centroid_system(x, 6)) @ p.points, atol=1e-10
    )


def test_code_names_and_frames():
    net = vexa.windowed_networks(
        np.eye(4)[[0, 1, 2, 3, 0, 2, 1, 3, 3, 0, 1, 1]],
        list("xyzxyzxyzxyz"),
        window=3,
        code_names=["A & Co", "B", "C", "D"],
    )
    p = vexa.project(net)
    assert p.code_names == ["A & Co", "B", "C", "D"]
    assert vexa.project(net.to_frame()).code_names == p.code_names
    assert vexa.project(net.unit_networks).code_names == ["0", "1", "2", "3"]
    frame = p.to_frame()
    assert frame.index.tolist() == ["x", "y", "z"] and frame.columns.tolist() == [
        "axis 1",
        "axis 2",
    ]
    np.testing.assert_array_equal(frame.to_numpy(), p.points)
    text = str(p)
    assert "variance explained" in text and "fit pearson" in text and "axis 2" in text
    odd = vexa.project(np.random.default_rng(0).random((5, 4)))  # 4 is no c(c-1)/2
    assert odd.code_names is None and odd.node_positions is None
    with pytest.raises(ValueError, match="4 connections are not the pairs of some number of codes"):
        odd.centroids(np.ones((1, 4)))


def test_group_stats_frame_keeps_every_statistic():
    rng = np.random.default_rng(4)
    r = vexa.modeling.group_stats(rng.random((6, 3)), rng.random((9, 3)) + 0.5)
    frame = r.to_frame(["x", "y", "z"])
    assert frame.index.tolist() == ["x", "y", "z"]
    np.testing.assert_array_equal(frame["mean_2"], r.means[1])
    np.testing.assert_array_equal(frame["median_1"], r.medians[0])
    np.testing.assert_array_equal(frame["pvalue_u"], r.pvalue_u)
    assert r.to_frame().index.tolist() == ["axis 1", "axis 2", "axis 3"]
    assert repr(r).startswith("GroupStatsResult(n1=6, n2=9)\n") and "pvalue_t" in repr(r)
    with pytest.raises(ValueError, match=r"names must have one name per dimension \(3\); got 2"):
        r.to_frame(["x", "y"])


# ------------------------------------------------ robustness on any input

# Entries as coded data gives them (zeros most of all) and what it should not:
# negatives, the extremes of float64, NaN and infinities.
ENTRY = st.one_of(
    st.just(0.0),
    st.sampled_from([1.0, 2.0, 3.0, -1.0, 1e-300, 5e-324, 1e300, 1.7e308, -1e300]),
    st.floats(-1e6, 1e6),
    st.sampled_from([np.nan, np.inf, -np.inf]),
)
ARGUMENTS = ("networks", "n_components", "groups", "empty", "allow_nan")


@st.composite
def any_projection_call(draw):
    units = draw(st.integers(0, 6))
    connections = draw(st.sampled_from([0, 1, 2, 3, 4, 6, 10]))
    x = np.array(
        draw(
            st.lists(
                st.lists(ENTRY, min_size=connections, max_size=connections),
                min_size=units,
                max_size=units,
            )
        ),
        dtype=float,
    ).reshape(units, connections)
    labels = draw(st.sampled_from([None, "ab", "abc", "aab"]))
    groups = None
    if labels is not None:
        size = draw(st.sampled_from([units, units + 1]))
        groups = [draw(st.sampled_from(labels)) for _ in range(size)]
    return x, dict(
        n_components=draw(st.integers(-1, 7)),
        groups=groups,
        empty=draw(st.sampled_from(["warn", "drop", "keep"])),
        allow_nan=draw(st.booleans()),
    )


@given(any_projection_call())
def test_any_input_gives_a_finite_fit_or_names_the_argument(call):
    x, kwargs = call
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a RuntimeWarning fails; ours is let through below
        warnings.filterwarnings("ignore", "[0-9]+ of [0-9]+ units have an all-zero network")
        try:
            p = vexa.project(x, **kwargs)
        except (ValueError, TypeError) as e:
            assert any(str(e).startswith(name) for name in ARGUMENTS), e
            return
        k = p.points.shape[1]
        assert 1 <= k == kwargs["n_components"]
        for a in (p.points, p.loadings, p.centre):
            assert np.isfinite(a).all()
        np.testing.assert_allclose(p.loadings.T @ p.loadings, np.eye(k), atol=1e-9)
        shares = p.variance_explained
        assert np.isnan(shares).all() or (
            np.isfinite(shares).all() and shares.sum() <= 1 + 1e-9 and (shares >= -1e-12).all()
        )
        if p.node_positions is not None:
            assert np.isfinite(p.node_positions).all()
            q = p.fit_quality.to_numpy()
            assert (np.isnan(q) | (np.abs(q) <= 1 + 1e-9)).all()
        frame = p.to_frame()
        assert frame.shape == p.points.shape
        str(p), repr(p)
        fitted = x[np.asarray(p.units)] if kwargs["empty"] == "drop" and p.units else x
        if kwargs["allow_nan"] or not np.isfinite(x).all():
            fitted = np.where(np.isfinite(fitted).all(axis=1, keepdims=True), fitted, 0.0)
        np.testing.assert_allclose(p.transform(fitted), p.points, atol=1e-9)
        if p.node_positions is not None:
            cents = p.centroids(fitted)
            assert cents.shape == p.points.shape
            assert (np.isfinite(cents) | np.isnan(cents)).all()  # no infinity


def test_group_axes_of_no_variance_stay_orthogonal_to_axis_1():
    # 3 units over 6 connections: axis 3 holds no variance, so the SVD alone
    # may return any direction for it, axis 1's included.
    x = np.array([[1.0, 0, 0, 2, 0, 0], [0, 1, 0, 0, 0, 1], [0, 0, 1, 0, 3, 0]])
    p = vexa.project(x, 3, groups=["a", "b", "b"])
    np.testing.assert_allclose(p.loadings.T @ p.loadings, np.eye(3), atol=1e-12)
    np.testing.assert_allclose(p.points[:, 2], 0.0, atol=1e-12)


@pytest.mark.parametrize(
    "groups,text",
    [
        # The only unit of group "b" has no network: dropped, one label is left.
        (["a", "a", "b", "a"], "groups must keep two distinct labels among the units with"),
        (["a", "a", np.nan, np.nan], None),  # NaN is one label (the second), matched by identity
    ],
)
def test_groups_after_dropping_empty_units(groups, text):
    x = np.array([[1.0, 2, 0], [2, 1, 0], [0, 0, 0], [0, 1, 3]])
    if text is None:
        p = vexa.project(x, 1, groups=groups, empty="drop")
        assert p.groups == [groups[i] for i in (0, 1, 3)] and np.isfinite(p.points).all()
        return
    with pytest.raises(ValueError, match=text):
        vexa.project(x, 1, groups=groups, empty="drop")


def test_centroids_at_the_ends_of_float64(coded):
    x, _ = coded
    p = vexa.project(x, 2)
    # Near float64's top the weights overflow their sum; the centroid is
    # that of the same network at any scale.
    huge = x * (1e307 / x.max())
    np.testing.assert_allclose(p.centroids(huge), p.centroids(x), rtol=1e-12)
    # Signed weights that cancel have no centroid.
    cancel = np.zeros((1, 10))
    cancel[0, :2] = [1.0, -1.0]
    assert np.isnan(p.centroids(cancel)).all()
    # A NaN in a later block is reported at its row in the whole input.
    many = np.tile(x, (4000, 1))
    many[70_001, 3] = np.nan
    with pytest.raises(ValueError, match=r"networks must be finite; got 1 .* \(70001, 3\)"):
        p.centroids(many)
