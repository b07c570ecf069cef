"""The vexa package on valid input: every wrapper returns what the core
returns, for every kind of array-like and label the wrappers accept."""

import copy
import dataclasses
import importlib.metadata
import inspect
import math
import pickle
import re
import tomllib
from pathlib import Path

import _vexa
import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import vexa
from vexa import adjacency, door, modeling, nesting, normalization, trajectory

pd = pytest.importorskip("pandas")
# The package warns about nothing: a warning from a check is a fault.
pytestmark = pytest.mark.filterwarnings("error")

FAMILIES = [adjacency, normalization, modeling, door, trajectory, nesting]


# Fields of the wrappers' result records that the core's records lack.
WRAPPER_NAMES = {"code_names"}


def same(a, b):
    """Bit-for-bit equality of core results: arrays (dtype, shape, values,
    NaN in the same places), dicts (keys in order), scalars, result objects."""
    if isinstance(a, dict):
        assert isinstance(b, dict) and list(a) == list(b)
        for k in a:
            same(a[k], b[k])
    elif isinstance(a, np.ndarray):
        assert isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape
        assert np.array_equal(a.view(np.uint8), b.view(np.uint8))
    elif dataclasses.is_dataclass(a):
        for f in dataclasses.fields(a):
            if f.name in WRAPPER_NAMES and not dataclasses.is_dataclass(b):
                continue  # names the wrapper adds to the core's record
            same(getattr(a, f.name), getattr(b, f.name))
    elif isinstance(a, float):
        assert type(b) is float and (a == b or (a != a and b != b))
    else:
        assert type(a) is type(b) and a == b


# ---------------------------------------------------------------------------
# Strategies for valid input
finite = st.floats(-1e6, 1e6, allow_nan=False, allow_infinity=False)
nonan = st.floats(allow_nan=False, allow_infinity=True, width=32)
flags = st.booleans()


def matrices(elements=finite, min_rows=0, max_rows=6, min_cols=0, max_cols=5, cols=None):
    if cols is not None:
        min_cols = max_cols = cols
    shape = st.tuples(st.integers(min_rows, max_rows), st.integers(min_cols, max_cols))
    return hnp.arrays(np.float64, shape, elements=elements)


def vectors(elements=finite, min_size=0, max_size=8):
    return hnp.arrays(np.float64, st.integers(min_size, max_size), elements=elements)


@st.composite
def square_flat(draw):
    diagonal = draw(flags)
    n = draw(st.integers(0 if diagonal else 2, 5))
    return draw(hnp.arrays(np.float64, n * n, elements=finite)), diagonal


@st.composite
def upper_input(draw):
    full = draw(flags)
    diagonal = draw(flags)
    if full:
        return draw(matrices()), full, diagonal
    n = draw(st.integers(0 if diagonal else 2, 5))
    return draw(hnp.arrays(np.float64, (n, n), elements=finite)), full, diagonal


@st.composite
def two_groups(draw):
    d = draw(st.integers(0, 3))
    g1 = draw(matrices(cols=d, max_rows=5))
    g2 = draw(matrices(cols=d, max_rows=5))
    return g1, g2


@st.composite
def labels(draw, n):
    """Run labels of mixed hashable types, or None; returns (labels, int ids)
    where the int ids are what the core takes."""
    if draw(st.booleans()):
        return None, []
    alphabet = [0, 1, "a", ("t", 2), 2.5]
    picks = draw(st.lists(st.integers(0, len(alphabet) - 1), min_size=n, max_size=n))
    return [alphabet[i] for i in picks], picks


@st.composite
def door_input(draw):
    block = draw(matrices(max_rows=8, max_cols=3))
    lab, ids = draw(labels(block.shape[0]))
    return block, lab, ids


@st.composite
def fit_input(draw):
    n = draw(st.integers(2, 8))
    points = draw(hnp.arrays(np.float64, (n, 2), elements=st.floats(-100, 100)))
    basis = draw(st.sampled_from(["orthogonal", "raw"]))
    criterion = draw(st.sampled_from(["loocv", "aic"]))
    fixed = draw(st.integers(0, n - 1))
    max_degree = draw(st.integers(1, 4))
    t = None
    if draw(st.booleans()):
        # Well-separated distinct values keep the orthogonal basis buildable.
        t = np.array(draw(st.permutations(range(n))), dtype=float) * draw(st.floats(0.1, 10))
    return points, t, max_degree, fixed, criterion, basis


@st.composite
def lag_input(draw):
    def track():
        n = draw(st.integers(0, 6))
        pts = draw(hnp.arrays(np.float64, (n, 2), elements=finite))
        times = draw(hnp.arrays(np.float64, n, elements=st.integers(0, 10).map(float)))
        return pts, times

    # A's times in any order; B's ascending.
    (a, ta), (b, tb) = track(), track()
    tb = np.sort(tb)
    return a, b, ta, tb


@st.composite
def ddc_input(draw):
    n = draw(st.integers(0, 6))
    return (draw(matrices(min_rows=n, max_rows=n)), draw(matrices(min_rows=n, max_rows=n)))


codes_values = st.sampled_from([0.0, 1.0, 2.0, 0.5, -1.0, np.nan, np.inf])

# (name, strategy of call arguments, wrapper call, core call); each strategy
# draws one tuple of arguments valid for the wrapper and the core alike.
CASES = [
    (
        "choose_two",
        st.tuples(st.integers(0, adjacency._MAX_CODES)),
        adjacency.choose_two,
        _vexa.adjacency.choose_two,
    ),
    (
        "n_connections",
        st.tuples(st.integers(0, adjacency._MAX_CODES_DIAGONAL), flags),
        adjacency.n_connections,
        _vexa.adjacency.n_connections,
    ),
    (
        "connection_indices",
        st.tuples(st.integers(0, 40), st.sampled_from([-1, 0, 1]), flags),
        adjacency.connection_indices,
        _vexa.adjacency.connection_indices,
    ),
    (
        "code_connections",
        st.tuples(vectors(nonan)),
        adjacency.code_connections,
        _vexa.adjacency.code_connections,
    ),
    (
        "fold_directed_network",
        square_flat(),
        adjacency.fold_directed_network,
        _vexa.adjacency.fold_directed_network,
    ),
    (
        "network_to_vector",
        upper_input(),
        adjacency.network_to_vector,
        _vexa.adjacency.network_to_vector,
    ),
    (
        "connection_names",
        st.tuples(st.lists(st.text(max_size=3), max_size=6), flags),
        adjacency.connection_names,
        _vexa.adjacency.connection_names,
    ),
    (
        "normalize_networks",
        st.tuples(matrices(nonan)),
        normalization.normalize_networks,
        _vexa.normalization.normalize_networks,
    ),
    (
        "scale_networks",
        st.tuples(matrices(nonan)),
        normalization.scale_networks,
        _vexa.normalization.scale_networks,
    ),
    (
        "center_points",
        st.tuples(matrices(nonan, min_rows=1)),
        modeling.center_points,
        _vexa.modeling.center_points,
    ),
    (
        "mean_ci",
        st.tuples(matrices(nonan), st.floats(0.01, 0.99)),
        modeling.mean_ci,
        _vexa.modeling.mean_ci,
    ),
    (
        "outlier_ci",
        st.tuples(matrices(nonan), st.floats(0, 10)),
        modeling.outlier_ci,
        _vexa.modeling.outlier_ci,
    ),
    ("group_stats", two_groups(), modeling.group_stats, _vexa.modeling.group_stats),
    ("fit_poly", fit_input(), trajectory.fit_poly, _vexa.trajectory.fit_poly),
    (
        "eval_curve",
        st.tuples(vectors(), vectors(), vectors(nonan)),
        trajectory.eval_curve,
        _vexa.trajectory.eval_curve,
    ),
    (
        "eval_derivatives",
        st.tuples(vectors(), vectors(), vectors(nonan)),
        trajectory.eval_derivatives,
        _vexa.trajectory.eval_derivatives,
    ),
    (
        "signed_turn_lag",
        st.tuples(lag_input(), st.integers(-4, 4)).map(lambda a: (*a[0], a[1])),
        trajectory.signed_turn_lag,
        _vexa.trajectory.signed_turn_lag,
    ),
    (
        "sweep_signed_turn_lags",
        st.tuples(lag_input(), st.integers(1, 4)).map(lambda a: (*a[0], a[1])),
        trajectory.sweep_signed_turn_lags,
        lambda *a: core_sweep_without_empty_lags(_vexa.trajectory.sweep_signed_turn_lags(*a)),
    ),
    (
        "dist_dist_correlation",
        ddc_input(),
        trajectory.dist_dist_correlation,
        _vexa.trajectory.dist_dist_correlation,
    ),
    (
        "nesting_candidates",
        st.tuples(
            matrices(codes_values, max_rows=12, max_cols=4), st.floats(0.01, 1.0), st.integers(0, 4)
        ),
        nesting.nesting_candidates,
        _vexa.nesting.nesting_candidates,
    ),
]


def core_sweep_without_empty_lags(result):
    """The core's sweep as the wrapper reports it: no mean where nothing was compared."""
    empty = result["valid_counts"] == 0
    result["mean_distances"][empty] = np.nan
    if empty.all():
        result["min_mean_distance"] = float("nan")
    return result


@pytest.mark.parametrize("name, args, wrapper, core", CASES, ids=[c[0] for c in CASES])
@given(data=st.data())
def test_wrapper_equals_core(name, args, wrapper, core, data):
    drawn = data.draw(args)
    same(wrapper(*drawn), core(*drawn))


@given(door_input(), st.integers(1, 5), flags, flags)
def test_lookback_block_labels_of_any_type(args, size, mean, linear):
    block, lab, ids = args
    same(
        door.lookback_block(block, size, mean, linear, lab),
        _vexa.door.lookback_block(block, size, mean, linear, ids),
    )


@given(door_input(), st.floats(1e-7, 1.0))
def test_ema_block_labels_of_any_type(args, alpha):
    block, lab, ids = args
    same(door.ema_block(block, alpha, lab), _vexa.door.ema_block(block, alpha, ids))


def core_module(family):
    return getattr(_vexa, family.__name__.rsplit(".", 1)[1])


def test_every_core_function_is_wrapped_and_tested():
    core = {
        (fam, n)
        for fam in FAMILIES
        for n, obj in vars(core_module(fam)).items()
        if callable(obj) and not isinstance(obj, type) and not n.startswith("_")
    }
    assert len(core) == 24
    # The distances between curves are vexa's own integration, held to
    # mpmath in test_vexa_trajectory.py rather than to the core.
    own = {"integrated_distance", "lagged_distance"}
    assert {n for _, n in core} == {c[0] for c in CASES} | {"lookback_block", "ema_block"} | own
    assert all(n in fam.__all__ and callable(getattr(fam, n)) for fam, n in core)


# ---------------------------------------------------------------------------
# Array-likes: every form gives the core's result on the float64 C array.
BASE = np.array([[3.0, 4.0, 0.0], [1.0, -2.0, 2.0], [0.0, 0.0, 0.0], [5.0, 1.0, 7.0]])


def _readonly(a):
    a = a.copy()
    a.setflags(write=False)
    return a


ARRAY_FORMS = {
    "nested list": lambda a: a.tolist(),
    "tuple of tuples": lambda a: tuple(map(tuple, a.tolist())),
    "int64": lambda a: a.astype(np.int64),
    "int8": lambda a: a.astype(np.int8),
    "uint16": lambda a: np.abs(a).astype(np.uint16),
    "float32": lambda a: a.astype(np.float32),
    "bool": lambda a: a != 0,
    "fortran order": np.asfortranarray,
    "strided view": lambda a: np.repeat(a, 2, axis=1)[:, ::2],
    "read-only": _readonly,
    "broadcast": lambda a: np.broadcast_to(a[:1], a.shape),
    "big-endian": lambda a: a.astype(">f8"),
    "DataFrame": lambda a: pd.DataFrame(a, columns=list("xyz")),
    "DataFrame of ints": lambda a: pd.DataFrame(a.astype(int)),
    "nullable DataFrame": lambda a: pd.DataFrame(a.astype(int)).astype("Int64"),
}


@pytest.mark.parametrize("form", ARRAY_FORMS.values(), ids=ARRAY_FORMS.keys())
def test_array_likes_2d(form):
    x, y = form(BASE), form(BASE[::-1])
    ref_x, ref_y = (np.array(np.asarray(a), dtype=np.float64, order="C") for a in (x, y))
    same(normalization.normalize_networks(x), _vexa.normalization.normalize_networks(ref_x))
    same(modeling.group_stats(x, y), _vexa.modeling.group_stats(ref_x, ref_y))
    if isinstance(x, np.ndarray):
        assert x.shape == BASE.shape  # the caller's array is untouched


VECTOR_FORMS = {
    "list": list,
    "Series": pd.Series,
    "int Series": lambda v: pd.Series(v.astype(int)),
    "read-only": _readonly,
    "big-endian": lambda v: v.astype(">f8"),
    "strided": lambda v: np.repeat(v, 3)[::3],
    "broadcast": lambda v: np.broadcast_to(v[:1], v.shape),
    "range": lambda v: range(len(v)),
}


@pytest.mark.parametrize("form", VECTOR_FORMS.values(), ids=VECTOR_FORMS.keys())
def test_array_likes_1d(form):
    v = form(np.array([2.0, 3.0, 5.0, -1.0]))
    reference = np.array(np.asarray(v), dtype=np.float64)
    same(adjacency.code_connections(v), _vexa.adjacency.code_connections(reference))
    same(
        trajectory.eval_curve(v, v, v), _vexa.trajectory.eval_curve(reference, reference, reference)
    )


TRACK_FORMS = {
    "read-only": _readonly,
    "broadcast": lambda a: np.broadcast_to(a, a.shape),
    "fortran order": np.asfortranarray,
    "strided": lambda a: np.repeat(a, 2, axis=0)[::2],
    "nested list": lambda a: a.tolist(),
}


@pytest.mark.parametrize("form", TRACK_FORMS.values(), ids=TRACK_FORMS.keys())
def test_turn_lags_take_array_likes(form):
    # The turn-lag wrappers test float64 arrays on their own and leave
    # read-only memory to the core's binding.
    pts = np.array([[0.0, 0.0], [1.0, 2.0], [3.0, 1.0], [4.0, 4.0]])
    times = np.array([0.0, 1.0, 2.0, 4.0])
    args = (pts, pts[::-1] * 2.0, times, times + 0.5)
    given_args = [form(x) for x in args]
    same(trajectory.signed_turn_lag(*given_args, 1), _vexa.trajectory.signed_turn_lag(*args, 1))
    same(
        trajectory.sweep_signed_turn_lags(*given_args, 2),
        core_sweep_without_empty_lags(_vexa.trajectory.sweep_signed_turn_lags(*args, 2)),
    )


@pytest.mark.parametrize("n, diagonal", [(65536, False), (65535, True)])
def test_largest_code_counts_are_exact(n, diagonal):
    # The core's counts are 32-bit, its products 64-bit: every count up to
    # 2**31 - 1 is exact, and the next code is refused.
    assert adjacency.n_connections(n, diagonal) == math.comb(n + diagonal, 2) <= 2**31 - 1
    assert adjacency.choose_two(65536) == math.comb(65536, 2)
    with pytest.raises(ValueError, match=f"got {n + 1}"):
        adjacency.n_connections(n + 1, diagonal)


def test_dataframe_segment_labels_and_code_names():
    frame = pd.DataFrame(
        {"speaker": ["ann", "ann", "bo", "bo", "ann"], "A": [1, 0, 1, 1, 0], "B": [0, 1, 1, 0, 1]}
    )
    codes = frame[["A", "B"]]
    expected = _vexa.door.lookback_block(np.array(codes, float), 3, False, False, [0, 0, 1, 1, 2])
    same(door.lookback_block(codes, 3, segment_ids=frame["speaker"]), expected)
    same(door.lookback_block(codes, 3, segment_ids=pd.Categorical(frame["speaker"])), expected)
    same(door.lookback_block(codes, 3, segment_ids=frame["speaker"].to_numpy(str)), expected)
    assert adjacency.connection_names(codes.columns) == ["A & B"]


@pytest.mark.parametrize(
    "ids, runs",
    [
        ([7, 7, 8, 8, 7], [0, 0, 1, 1, 2]),  # a label that comes back starts a new segment
        (np.array([5, 5, 5]), [0, 0, 0]),
        (["b", "a", "a"], [0, 1, 1]),
        ([1, 1.0, True], [0, 0, 0]),  # Python equality: 1 == 1.0 == True
        ([(1, 2), (1, 2), None], [0, 0, 1]),
        ([2**31, 2**31, 5], [0, 0, 1]),  # beyond 32 bits: relabelled, not refused
        ([True, True, False], [0, 0, 1]),
        (["a", 1, 1], [0, 1, 1]),
        ([np.int64(4), 4, 3], [0, 0, 1]),
        ([], []),
    ],
)
def test_segment_labels_become_runs(ids, runs):
    block = np.arange(len(runs) * 2, dtype=float).reshape(len(runs), 2)
    same(door.ema_block(block, 0.5, ids), _vexa.door.ema_block(block, 0.5, runs))
    same(
        door.lookback_block(block, 4, True, True, ids),
        _vexa.door.lookback_block(block, 4, True, True, runs),
    )


# ---------------------------------------------------------------------------
# NaN: opt-in keyword gives the core's rule.
NAN_BLOCK = np.array([[1.0, np.nan], [2.0, 3.0], [np.nan, 4.0]])
NAN_CALLS = [
    (normalization.normalize_networks, _vexa.normalization.normalize_networks, (NAN_BLOCK,)),
    (normalization.scale_networks, _vexa.normalization.scale_networks, (NAN_BLOCK,)),
    (door.lookback_block, _vexa.door.lookback_block, (NAN_BLOCK, 2, True, True, [0, 0, 1])),
    (door.ema_block, _vexa.door.ema_block, (NAN_BLOCK, 0.3, [0, 0, 1])),
    (trajectory.fit_poly, _vexa.trajectory.fit_poly, (NAN_BLOCK,)),
    (
        trajectory.signed_turn_lag,
        _vexa.trajectory.signed_turn_lag,
        (NAN_BLOCK, NAN_BLOCK, np.array([0.0, np.nan, 2.0]), np.array([0.0, 1.0, 2.0]), 0),
    ),
    (
        trajectory.sweep_signed_turn_lags,
        _vexa.trajectory.sweep_signed_turn_lags,
        (NAN_BLOCK, NAN_BLOCK[::-1].copy(), np.arange(3.0), np.arange(3.0), 2),
    ),
]


@pytest.mark.parametrize("wrapper, core, args", NAN_CALLS, ids=[c[0].__name__ for c in NAN_CALLS])
def test_allow_nan_applies_the_core_rule(wrapper, core, args):
    with pytest.raises(ValueError, match="NaN"):
        wrapper(*args)
    same(wrapper(*args, allow_nan=True), core(*args))


# ---------------------------------------------------------------------------
# Results: pickle, copy, deepcopy; typed attributes; the core's repr.
RESULTS = {
    "group_stats": lambda: modeling.group_stats([[1.0], [2.0], [4.0]], [[3.0], [5.0]]),
    "nesting_candidates": lambda: nesting.nesting_candidates([[1, 1]] * 5 + [[1, 0]] * 5),
    "fit_poly": lambda: trajectory.fit_poly([[0, 0], [1, 2], [2, 3], [4, 4], [5, 9]]),
    "sweep": lambda: trajectory.sweep_signed_turn_lags(
        [[0, 0], [1, 1]], [[0, 0], [1, 1]], [0, 1], [0, 1]
    ),
}


@pytest.mark.parametrize("make", RESULTS.values(), ids=RESULTS.keys())
@pytest.mark.parametrize(
    "clone",
    [lambda r: pickle.loads(pickle.dumps(r)), copy.copy, copy.deepcopy],
    ids=["pickle", "copy", "deepcopy"],
)
def test_results_pickle_and_copy(make, clone):
    result = make()
    twin = clone(result)
    assert type(twin) is type(result) and repr(twin) == repr(result)
    same(twin, result)


def test_result_reprs_match_the_core():
    g = ([[1.0], [2.0], [3.0], [4.0]], [[1.0]] * 6)
    # group_stats shows its statistics (one column per dimension), not only the sizes.
    assert repr(modeling.group_stats(*g)).splitlines()[:2] == [
        "GroupStatsResult(n1=4, n2=6)",
        "          axis 1",
    ]
    codes = [[1, 1, 1]] * 5 + [[1, 0, 0]] * 5
    expected = "<NestingCandidatesResult pairs=2 duplicates=1>"
    assert repr(nesting.nesting_candidates(codes)) == expected


# ---------------------------------------------------------------------------
# The package: version, names, help.
def test_version_comes_from_the_project_metadata():
    pyproject = tomllib.loads((Path(__file__).parents[1] / "pyproject.toml").read_text())
    expected = pyproject["project"]["version"]
    assert vexa.__version__ == importlib.metadata.version("vexa") == expected


@pytest.mark.parametrize("family", FAMILIES, ids=lambda m: m.__name__)
def test_functions_keep_core_names_parameters_and_have_numpydoc(family):
    core = core_module(family)
    for name in family.__all__:
        obj = getattr(family, name)
        if not inspect.isfunction(obj):
            continue
        params = list(inspect.signature(obj).parameters.values())
        if name.endswith("_frame"):
            # The tidy form of a function's result: it has no core counterpart.
            assert name.removesuffix("_frame") in family.__all__
        else:
            # The core's signature line, "name(a: type, b: type = default) -> result".
            core_line = getattr(core, name).__doc__.splitlines()[0]
            core_params = re.findall(r"(\w+): ", core_line.split(") ->")[0])
            assert [p.name for p in params if p.kind is p.POSITIONAL_OR_KEYWORD] == core_params
            # Same defaults, except that no segment labels is None rather than [].
            core_defaults = [d.replace("[]", "None") for d in re.findall(r" = ([^,)]+)", core_line)]
            assert [
                repr(p.default)
                for p in params
                if p.kind is p.POSITIONAL_OR_KEYWORD and p.default is not p.empty
            ] == core_defaults
        assert all(p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY) for p in params)
        for section in ("Parameters\n", "Returns\n", "Raises\n", "Examples\n"):
            assert section in obj.__doc__, (name, section)
