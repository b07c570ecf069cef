"""The vexa package on invalid input: one table per family of bad input ->
exception type and the argument the message must start with."""

import inspect
import math
import warnings

import numpy as np
import pytest

import vexa
from vexa import _validation, adjacency, door, modeling, nesting, normalization, trajectory

pd = pytest.importorskip("pandas")
# The package warns about nothing: a warning from a check is a fault.
pytestmark = pytest.mark.filterwarnings("error")

nan = math.nan
X = np.arange(12.0).reshape(4, 3)
PTS = np.array([[0.0, 0.0], [1.0, 1.0], [2.0, 4.0], [3.0, 9.0], [4.0, 16.0]])
T5 = np.arange(5.0)
C = np.array([1.0, 2.0])
BLOCK = np.ones((3, 2))

ADJACENCY = [
    (lambda: adjacency.choose_two("3"), TypeError, "n"),
    (lambda: adjacency.choose_two(True), TypeError, "n"),
    (lambda: adjacency.choose_two(-1), ValueError, "n"),
    (lambda: adjacency.choose_two(65537), ValueError, "n"),
    (lambda: adjacency.choose_two(2.5), ValueError, "n"),
    (lambda: adjacency.n_connections(3, diagonal=1), TypeError, "diagonal"),
    (lambda: adjacency.n_connections(65536, True), ValueError, "n"),
    (lambda: adjacency.connection_indices(4, row=2), ValueError, "row"),
    (lambda: adjacency.connection_indices(-1), ValueError, "len"),
    (lambda: adjacency.code_connections([[1.0, 2.0]]), ValueError, "v"),
    (lambda: adjacency.code_connections(np.zeros(65537)), ValueError, "v"),
    (lambda: adjacency.code_connections("abc"), TypeError, "v"),
    (lambda: adjacency.code_connections(None), TypeError, "v"),
    (lambda: adjacency.code_connections([1 + 2j]), TypeError, "v"),
    (lambda: adjacency.code_connections(np.array(["1", "2"])), TypeError, "v"),
    (lambda: adjacency.fold_directed_network([1.0, 2.0, 3.0]), ValueError, "v"),
    (lambda: adjacency.fold_directed_network([7.0]), ValueError, "v"),
    (lambda: adjacency.network_to_vector(np.ones((2, 3)), full=False), ValueError, "x"),
    (lambda: adjacency.network_to_vector([[1.0]], full=False), ValueError, "x"),
    (lambda: adjacency.network_to_vector([1.0, 2.0]), ValueError, "x"),
    (lambda: adjacency.network_to_vector([[1.0], [2.0, 3.0]]), ValueError, "x"),
    (lambda: adjacency.connection_names("XYZ"), TypeError, "v"),
    (lambda: adjacency.connection_names(["a", 1]), TypeError, "v"),
    (lambda: adjacency.connection_names(["a"], diagonal="yes"), TypeError, "diagonal"),
]

NORMALIZATION = [
    (lambda: normalization.normalize_networks([[1.0, nan]]), ValueError, "m"),
    (lambda: normalization.scale_networks([[nan, 1.0]]), ValueError, "m"),
    (lambda: normalization.scale_networks([1.0, 2.0]), ValueError, "m"),
    (lambda: normalization.normalize_networks(np.array([["a"]])), TypeError, "m"),
    (lambda: normalization.normalize_networks(pd.DataFrame({"a": ["x"]})), TypeError, "m"),
    (lambda: normalization.normalize_networks([[1.0]], allow_nan=1), TypeError, "allow_nan"),
    # Every DataFrame column must be real-valued: pandas would turn these into numbers.
    (lambda: normalization.normalize_networks(pd.DataFrame({"a": ["1.5"]})), TypeError, "m"),
    (
        lambda: normalization.normalize_networks(pd.DataFrame({"a": pd.to_datetime(["2020"])})),
        TypeError,
        "m",
    ),
    (
        lambda: normalization.normalize_networks(pd.DataFrame({"a": pd.Categorical([1.0])})),
        TypeError,
        "m",
    ),
    (lambda: normalization.normalize_networks(pd.DataFrame({"a": [1.0 + 1j]})), TypeError, "m"),
]

MODELING = [
    (lambda: modeling.center_points(np.empty((0, 3))), ValueError, "values"),
    (lambda: modeling.center_points(np.ones(3)), ValueError, "values"),
    (lambda: modeling.mean_ci(X, conf_level=95), ValueError, "conf_level"),
    (lambda: modeling.mean_ci(X, conf_level=0.0), ValueError, "conf_level"),
    (lambda: modeling.mean_ci(X, conf_level=nan), ValueError, "conf_level"),
    (lambda: modeling.mean_ci(X, conf_level="0.9"), TypeError, "conf_level"),
    (lambda: modeling.outlier_ci(X, iqr_factor=-1.0), ValueError, "iqr_factor"),
    (lambda: modeling.outlier_ci(X, iqr_factor=math.inf), ValueError, "iqr_factor"),
    (lambda: modeling.outlier_ci([[1.0], [nan]]), ValueError, "points"),
    (lambda: modeling.group_stats(X, X[:, :2]), ValueError, "g1"),
    (lambda: modeling.group_stats(X[:, :2], X), ValueError, "g1"),
    (lambda: modeling.group_stats(X, np.where(X > 10, nan, X)), ValueError, "g2"),
    (lambda: modeling.group_stats([[nan]], [[1.0]]), ValueError, "g1"),
    (lambda: modeling.group_stats(X, None), TypeError, "g2"),
]

DOOR = [
    (lambda: door.lookback_block(BLOCK, segment_ids=[1, 2]), ValueError, "segment_ids"),
    (lambda: door.lookback_block(BLOCK, segment_ids=[1, 2, 3, 4]), ValueError, "segment_ids"),
    (lambda: door.lookback_block(BLOCK, segment_ids="abc"), TypeError, "segment_ids"),
    (lambda: door.lookback_block(BLOCK, segment_ids=[[1], [2], [3]]), TypeError, "segment_ids"),
    (lambda: door.lookback_block(BLOCK, segment_ids=np.zeros((3, 1))), ValueError, "segment_ids"),
    (lambda: door.lookback_block(BLOCK, lookback_size=0), ValueError, "lookback_size"),
    (lambda: door.lookback_block(BLOCK, lookback_size=2**31), ValueError, "lookback_size"),
    (lambda: door.lookback_block(BLOCK, lookback_size=2.5), ValueError, "lookback_size"),
    (lambda: door.lookback_block(BLOCK, aggregate_mean=1), TypeError, "aggregate_mean"),
    (lambda: door.lookback_block(BLOCK, weighting_linear=None), TypeError, "weighting_linear"),
    (lambda: door.lookback_block([[1.0], [nan]]), ValueError, "block"),
    (lambda: door.lookback_block(np.ones(3)), ValueError, "block"),
    (lambda: door.ema_block(BLOCK, alpha=0.0), ValueError, "alpha"),
    (lambda: door.ema_block(BLOCK, alpha=1.5), ValueError, "alpha"),
    (lambda: door.ema_block(BLOCK, alpha=nan), ValueError, "alpha"),
    (lambda: door.ema_block(BLOCK, segment_ids=[nan, 1.0, 2.0]), ValueError, "segment_ids"),
    (
        lambda: door.ema_block(BLOCK, segment_ids=np.array([nan, 1.0, 2.0])),
        ValueError,
        "segment_ids",
    ),
    (lambda: door.ema_block([[nan]]), ValueError, "block"),
]

TRAJECTORY = [
    (lambda: trajectory.fit_poly(np.zeros((300, 8))), ValueError, "points"),
    (lambda: trajectory.fit_poly(PTS[:1]), ValueError, "points"),
    (lambda: trajectory.fit_poly(np.where(PTS > 8, nan, PTS)), ValueError, "points"),
    (lambda: trajectory.fit_poly(PTS, t=[0.0, 1.0, 2.0]), ValueError, "t"),
    (lambda: trajectory.fit_poly(PTS, t=[0.0, 1.0, nan, 3.0, 4.0]), ValueError, "t"),
    (lambda: trajectory.fit_poly(PTS, t=[0.0, 1.0, nan, 3.0, 4.0], basis="raw"), ValueError, "t"),
    (lambda: trajectory.fit_poly(PTS, t=[0.0, 1.0, 2.0, 3.0, math.inf]), ValueError, "t"),
    (lambda: trajectory.fit_poly(PTS, t=[0, 1, 2, 3, math.inf], basis="raw"), ValueError, "t"),
    (lambda: trajectory.fit_poly(PTS * 1e200, basis="raw"), ValueError, "points"),
    (lambda: trajectory.fit_poly(PTS * 1e200), ValueError, "points"),
    (
        lambda: trajectory.fit_poly(PTS * [1, nan], basis="raw", criterion="aic"),
        ValueError,
        "points",
    ),
    (lambda: trajectory.fit_poly(PTS, criterion="bic"), ValueError, "criterion"),
    (lambda: trajectory.fit_poly(PTS, criterion=None), TypeError, "criterion"),
    (lambda: trajectory.fit_poly(PTS, basis="Raw"), ValueError, "basis"),
    (lambda: trajectory.fit_poly(PTS[:3], fixed_degree=3), ValueError, "fixed_degree"),
    (lambda: trajectory.fit_poly(PTS, fixed_degree=-1), ValueError, "fixed_degree"),
    (lambda: trajectory.fit_poly(PTS, max_degree=0), ValueError, "max_degree"),
    (lambda: trajectory.fit_poly(np.ones((6, 2)), t=[0, 0, 1, 1, 2, 2]), ValueError, "t"),
    # Distinct, but too tightly packed to carry an orthogonal basis.
    (lambda: trajectory.fit_poly(PTS[:3], t=[0, 1e-13, 2e-13], fixed_degree=1), ValueError, "t"),
    (lambda: trajectory.eval_curve([[1.0]], C, T5), ValueError, "coeffs_x"),
    (lambda: trajectory.eval_derivatives(C, C, "t"), TypeError, "t_eval"),
    (lambda: trajectory.eval_curve(C, C, pd.Series(["a", "b"])), TypeError, "t_eval"),
    (lambda: trajectory.eval_curve(C, C, pd.Series(["0.5"])), TypeError, "t_eval"),
    (
        lambda: trajectory.integrated_distance(C, C, C, C, t_start=1.0, t_end=0.0),
        ValueError,
        "t_start",
    ),
    (lambda: trajectory.integrated_distance(C, C, C, C, t_end=math.inf), ValueError, "t_end"),
    (lambda: trajectory.integrated_distance(C, C, C, [[1.0]]), ValueError, "coeffs_by"),
    (lambda: trajectory.lagged_distance(C, C, C, C, lag=1.0), ValueError, "lag"),
    (lambda: trajectory.lagged_distance(C, C, C, C, lag=-0.1), ValueError, "lag"),
    (lambda: trajectory.lagged_distance(C, C, C, C, lag=nan), ValueError, "lag"),
    (lambda: trajectory.signed_turn_lag(np.ones((5, 8)), PTS, T5, T5, 1), ValueError, "pts_a"),
    (lambda: trajectory.signed_turn_lag(PTS, PTS[:, :1], T5, T5, 1), ValueError, "pts_b"),
    (lambda: trajectory.signed_turn_lag(PTS, PTS, T5, T5, 1.5), ValueError, "delta"),
    (lambda: trajectory.signed_turn_lag(PTS, PTS, T5, T5, "1"), TypeError, "delta"),
    (lambda: trajectory.signed_turn_lag(PTS, PTS, T5, T5[:3], 1), ValueError, "times_b"),
    (lambda: trajectory.signed_turn_lag(PTS, PTS, T5, T5[::-1], 1), ValueError, "times_b"),
    (
        lambda: trajectory.sweep_signed_turn_lags(PTS, PTS, T5, [0, 1, nan, 3, 4]),
        ValueError,
        "times_b",
    ),
    (lambda: trajectory.signed_turn_lag(PTS, PTS, [0, nan, 2, 3, 4], T5, 1), ValueError, "times_a"),
    # A NaN in times_a is told before times_b's order, and by the sweep too.
    (
        lambda: trajectory.signed_turn_lag(PTS, PTS, [0, nan, 2, 3, 4], T5[::-1], 1),
        ValueError,
        "times_a",
    ),
    (
        lambda: trajectory.sweep_signed_turn_lags(PTS, PTS, [0, 1, 2, nan, 4], T5),
        ValueError,
        "times_a",
    ),
    (lambda: trajectory.signed_turn_lag(PTS[:1], PTS[:1], T5[:1], [nan], 0), ValueError, "times_b"),
    (lambda: trajectory.sweep_signed_turn_lags(PTS, PTS, T5, T5, max_lag=0), ValueError, "max_lag"),
    (
        lambda: trajectory.sweep_signed_turn_lags(PTS, PTS[:, ::-1] * nan, T5, T5),
        ValueError,
        "pts_b",
    ),
    (lambda: trajectory.dist_dist_correlation(X, X[:3]), ValueError, "X"),
    (lambda: trajectory.dist_dist_correlation(X, X[0]), ValueError, "Y"),
]

NESTING = [
    (lambda: nesting.nesting_candidates(X, threshold=0.0), ValueError, "threshold"),
    (lambda: nesting.nesting_candidates(X, threshold=1.5), ValueError, "threshold"),
    (lambda: nesting.nesting_candidates(X, threshold=nan), ValueError, "threshold"),
    (lambda: nesting.nesting_candidates(X, min_rows=-1), ValueError, "min_rows"),
    (lambda: nesting.nesting_candidates(X, min_rows=2.5), ValueError, "min_rows"),
    (lambda: nesting.nesting_candidates([1.0, 0.0]), ValueError, "codes"),
    (lambda: nesting.nesting_candidates(pd.DataFrame({"a": ["x", "y"]})), TypeError, "codes"),
]

TABLES = {
    "adjacency": ADJACENCY,
    "normalization": NORMALIZATION,
    "modeling": MODELING,
    "door": DOOR,
    "trajectory": TRAJECTORY,
    "nesting": NESTING,
}
CASES = [
    pytest.param(call, exc, arg, id=f"{family}-{i}-{arg}")
    for family, table in TABLES.items()
    for i, (call, exc, arg) in enumerate(table)
]
# Texts of the core's own argument matching and of its matrix library.
CORE_TEXTS = ["incompatible function arguments", "Mat::", "out of bounds", "():", "detected NaN"]


@pytest.mark.parametrize("call, exc, arg", CASES)
def test_bad_input_raises_naming_the_argument(call, exc, arg):
    with pytest.raises(exc) as info:
        call()
    assert type(info.value) is exc
    message = str(info.value)
    assert message.startswith(f"{arg} "), message
    assert "; got " in message or ": " in message, message
    assert not any(text in message for text in CORE_TEXTS), message


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: trajectory.fit_poly(np.zeros((300, 8))),
            "points must have exactly 2 columns (x, y); got shape (300, 8)",
        ),
        (
            lambda: normalization.normalize_networks([[1.0, nan], [nan, 2.0], [3.0, 4.0]]),
            "m must not contain NaN; got 2 NaN values at position (0, 1), (1, 0); pass "
            "allow_nan=True to turn rows holding NaN into zero rows",
        ),
        (
            lambda: modeling.group_stats([[1.0]] * 3, [[2.0]] * 6 + [[nan]] * 7),
            "g2 must not contain NaN; got 7 NaN values at position (6, 0), (7, 0), (8, 0), "
            "(9, 0), (10, 0), ...",
        ),
        (
            lambda: trajectory.signed_turn_lag(PTS, PTS, T5, [0, 1, 3, 2, 4], 0),
            "times_b must be in ascending order; got 2.0 after 3.0 at index 3",
        ),
        (
            lambda: door.ema_block(BLOCK, segment_ids=[1, 2]),
            "segment_ids must have one label per row (3); got 2",
        ),
        (
            lambda: modeling.mean_ci(X, 95),
            "conf_level must be strictly between 0 and 1 (0.95 for 95%); got 95",
        ),
    ],
)
def test_messages_say_what_was_expected_and_got(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("n", [3, 31, 32, 100])  # times tested on lists, then by NumPy
@pytest.mark.parametrize(
    "fault, arg",
    [("nan_b", "times_b"), ("drop_b", "times_b"), ("nan_a", "times_a"), ("infinities", None)],
)
def test_time_faults_are_found_at_any_length(n, fault, arg):
    ta, tb = np.arange(float(n)), np.arange(float(n))
    if fault == "nan_b":
        tb[-1] = nan
    elif fault == "drop_b":
        tb[-1] = tb[-2] - 0.5
    elif fault == "nan_a":
        ta[-1] = nan  # the only point without a partner
    else:
        tb[0], tb[-1] = -math.inf, math.inf  # ascending: no fault
    pts = np.zeros((n, 2))
    for function, k in ((trajectory.signed_turn_lag, 0), (trajectory.sweep_signed_turn_lags, 2)):
        if arg is None:
            function(pts, pts, ta, tb, k)
            continue
        with pytest.raises(ValueError, match=f"^{arg} must"):
            function(pts, pts, ta, tb, k)


# ---------------------------------------------------------------------------
# Robustness: on arbitrary input every wrapper returns or raises ValueError or
# TypeError in its own words, never the core's.
from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402
from hypothesis.extra import numpy as hnp  # noqa: E402

ANY_FLOAT = st.floats(allow_nan=True, allow_infinity=True)
ANY_ARRAY = hnp.arrays(
    np.float64, hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=5), elements=ANY_FLOAT
)
# Small ints (big ones would ask for huge results), plus out-of-range ones.
ANY_INT = st.one_of(st.integers(-3, 40), st.sampled_from([-(2**31) - 1, 2**31, 2**40]))
ANY_ARG = st.one_of(
    ANY_ARRAY,
    ANY_ARRAY.map(lambda a: a.tolist()),
    ANY_INT,
    ANY_FLOAT,
    st.booleans(),
    st.none(),
    st.sampled_from(["loocv", "aic", "raw", "x"]),
    st.lists(st.sampled_from([0, 1, "a"]), max_size=6),
)
FUNCTIONS = [
    getattr(fam, name)
    for fam in (adjacency, normalization, modeling, door, trajectory, nesting)
    for name in fam.__all__
    if callable(getattr(fam, name)) and not isinstance(getattr(fam, name), type)
]


@given(
    hnp.arrays(
        np.float64,
        hnp.array_shapes(min_dims=1, max_dims=2, min_side=0, max_side=40),
        elements=ANY_FLOAT,
    ),
    st.booleans(),
)
def test_nan_search_agrees_with_numpy(x, strided):
    if strided:
        x = x[::2]
    assert _validation.holds_nan(x) == bool(np.isnan(x).any())


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.__name__)
@settings(max_examples=60)
@given(data=st.data())
def test_arbitrary_input_gives_a_result_or_a_clean_error(function, data):
    params = [
        p
        for p in inspect.signature(function).parameters.values()
        if p.kind is p.POSITIONAL_OR_KEYWORD
    ]
    required = sum(p.default is p.empty for p in params)
    args = data.draw(st.lists(ANY_ARG, min_size=required, max_size=len(params)))
    try:
        function(*args)
    except (ValueError, TypeError) as err:
        message = str(err)
        assert not any(text in message for text in CORE_TEXTS), message
        names = {p.name for p in params} | {"allow_nan"}
        assert message.split(" ")[0] in names, message


@pytest.mark.parametrize(
    "row", [[np.inf, -np.inf] + [0.0] * 40, [1e308] * 40 + [np.nan]], ids=["inf-inf", "overflow"]
)
def test_nonfinite_search_prints_nothing(row):
    # The cheap sum that looks for NaN and infinities overflows or meets
    # inf - inf on these; that must stay silent, and the error name the row.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="networks must be finite"):
            vexa.project(np.array([row, [1.0] * len(row)]), 1)
