"""Argument and result conversion, error translation and the result classes."""

import numpy as np
import pytest
from _vexa import adjacency, modeling, nesting, normalization

# network_to_vector(x) with full=True returns x column-major: a direct view of
# how the input matrix was read, which makes it the probe for array input.
flatten = adjacency.network_to_vector


def colmajor(x):
    return np.asarray(x, dtype=float).ravel(order="F")


@pytest.mark.parametrize(
    "make",
    [
        lambda a: a,  # exact float64, C order
        lambda a: a.astype(np.int64),  # other dtypes: converted
        lambda a: a.astype(np.float32),
        lambda a: a.astype(bool),
        lambda a: np.asfortranarray(a),  # other memory order
        lambda a: np.hstack([a, a])[:, ::2],  # non-contiguous view
        lambda a: a.T.copy().T,  # transposed storage
    ],
    ids=["float64", "int64", "float32", "bool", "fortran", "strided", "transposed"],
)
def test_array_arguments_keep_row_column_indexing(make):
    a = np.array([[1, 0, 2], [3, 1, 0]], dtype=float)
    x = make(a)
    np.testing.assert_array_equal(flatten(x), colmajor(np.asarray(x, dtype=float)))


def test_large_array_round_trip_is_exact():
    # Bigger than one copy tile in both directions, odd sizes.
    rng = np.random.default_rng(1)
    x = rng.standard_normal((301, 517))
    np.testing.assert_array_equal(flatten(x), colmajor(x))
    y = normalization.scale_networks(x)
    assert y.shape == x.shape and y.flags.c_contiguous
    assert np.array_equal(y * np.max(np.linalg.norm(x, axis=1)), x) or np.allclose(
        y * np.max(np.linalg.norm(x, axis=1)), x, rtol=1e-15, atol=0
    )


@pytest.mark.parametrize("shape", [(0, 3), (3, 0), (0, 0)])
def test_empty_matrices_keep_their_shape(shape):
    x = np.zeros(shape)
    out = normalization.normalize_networks(x)
    assert out.shape == shape and out.dtype == np.float64
    assert flatten(x).shape == (0,)


def test_results_are_fresh_owned_writable_arrays():
    x = np.array([[3.0, 4.0], [0.0, 1.0]])
    before = x.copy()
    out = normalization.normalize_networks(x)
    np.testing.assert_array_equal(x, before)  # input untouched
    assert out.flags.c_contiguous and out.flags.writeable and out.flags.owndata is False
    assert not np.shares_memory(out, x)
    out[:] = 7.0  # writing changes nothing else
    np.testing.assert_array_equal(x, before)
    again = normalization.normalize_networks(x)
    assert again[0, 0] == 0.6
    x[0, 0] = 30.0  # earlier result unaffected
    assert again[0, 0] == 0.6
    idx = adjacency.connection_indices(3)
    assert idx.dtype == np.int64 and idx.flags.c_contiguous and idx.flags.writeable


@pytest.mark.parametrize(
    "call",
    [
        lambda: flatten([[1.0, 2.0], [3.0, 4.0]]),  # nested list
        lambda: flatten(np.zeros(4)),  # 1-D where 2-D expected
        lambda: flatten(np.zeros((2, 2, 2))),
        lambda: adjacency.code_connections(np.zeros((2, 2))),  # 2-D where 1-D expected
        lambda: adjacency.code_connections([1.0, 2.0]),
        lambda: adjacency.code_connections(None),
        lambda: adjacency.n_connections(5, 1),  # bool takes only True/False
        lambda: adjacency.n_connections(5, np.bool_(True)),
        lambda: adjacency.choose_two(3.0),  # int takes no float
        lambda: adjacency.choose_two("3"),
        lambda: adjacency.choose_two(2**31),  # outside 32 bits
        lambda: adjacency.choose_two(-(2**31) - 1),
        lambda: adjacency.connection_names("XYZ"),  # a single str is no sequence
        lambda: adjacency.connection_names(["X", 1]),
        lambda: adjacency.connection_names([b"X"]),
        lambda: flatten(np.zeros((2, 2)), full=None),
    ],
)
def test_unmatched_arguments_raise_type_error(call):
    with pytest.raises(TypeError, match=r"incompatible function arguments"):
        call()


def test_type_error_message_lists_the_signature():
    with pytest.raises(TypeError) as e:
        adjacency.choose_two("x")
    assert str(e.value) == (
        "choose_two(): incompatible function arguments. The following argument types are "
        "supported:\n    1. choose_two(n: int) -> int\n\nInvoked with types: str"
    )


class Index:
    def __index__(self):
        return 3


# n_connections(n, diagonal=True) is n(n+1)/2: distinct for n = 0 and n = 1,
# so True must count as 1.
@pytest.mark.parametrize(
    "value,expected",
    [(True, 1), (False, 0), (np.int32(4), 10), (np.int64(5), 15), (Index(), 6), (2**31 - 1, None)],
)
def test_int_parameter_accepts_int_likes(value, expected):
    if expected is None:
        with pytest.raises(OverflowError):
            adjacency.n_connections(value, True)
    else:
        assert adjacency.n_connections(value, True) == expected


def test_float_parameter_accepts_int():
    points = np.array([[1.0, 2.0], [3.0, 5.0], [4.0, 9.0], [10.0, 1.0]])
    np.testing.assert_array_equal(modeling.outlier_ci(points, 2), modeling.outlier_ci(points, 2.0))
    np.testing.assert_array_equal(
        modeling.outlier_ci(points, iqr_factor=True), modeling.outlier_ci(points, 1.0)
    )


def test_sequence_of_str_accepts_any_sequence():
    expected = adjacency.connection_names(["X", "Y"])
    assert adjacency.connection_names(("X", "Y")) == expected
    assert adjacency.connection_names(np.array(["X", "Y"])) == expected


@pytest.mark.parametrize(
    "call,exc,message",
    [
        (
            lambda: adjacency.fold_directed_network(np.array([7.0])),
            IndexError,
            "trimatu_ind(): requested diagonal is out of bounds",
        ),
        (
            lambda: flatten(np.zeros((2, 3)), full=False),
            RuntimeError,
            "trimatu(): given matrix must be square sized",
        ),
        (
            lambda: flatten(np.zeros((1, 1)), full=False),
            IndexError,
            "trimatu(): requested diagonal is out of bounds",
        ),
    ],
)
def test_library_errors_keep_type_and_message(call, exc, message, capfd):
    with pytest.raises(exc) as e:
        call()
    assert str(e.value) == message
    assert capfd.readouterr() == ("", "")  # nothing printed, ever


def test_failed_call_leaves_input_unchanged():
    x = np.array([[1.0, -0.0, 2.0], [3.0, 4.0, 5.0]])
    before = x.copy()
    with pytest.raises(RuntimeError):
        flatten(x, full=False)
    np.testing.assert_array_equal(x, before)


@pytest.mark.parametrize(
    "cls,name,module",
    [
        (modeling.GroupStatsResult, "GroupStatsResult", "_vexa.modeling"),
        (nesting.NestingCandidatesResult, "NestingCandidatesResult", "_vexa.nesting"),
    ],
)
def test_result_classes_are_read_only_without_constructor(cls, name, module):
    assert cls.__name__ == name and cls.__module__ == module
    assert cls.__doc__.startswith("Two-group" if "Group" in name else "Nested-code")
    with pytest.raises(TypeError):
        cls()
    for prop in [p for p in vars(cls) if isinstance(vars(cls)[p], property)]:
        assert vars(cls)[prop].fset is None


def test_result_class_properties_in_order():
    def props(cls):
        return [k for k, v in vars(cls).items() if isinstance(v, property)]

    assert props(modeling.GroupStatsResult) == [
        "n1",
        "n2",
        "t",
        "df",
        "pvalue_t",
        "cohens_d",
        "means",
        "sds",
        "U",
        "pvalue_u",
        "effect_r",
        "medians",
    ]
    assert props(nesting.NestingCandidatesResult) == [
        "cooccurrence",
        "pairs",
        "containment",
        "duplicates",
    ]
    assert modeling.GroupStatsResult.n1.fget.__doc__ == "(self) -> int"
    assert modeling.GroupStatsResult.t.fget.__doc__ == "(self) -> object"
    assert nesting.NestingCandidatesResult.pairs.fget.__doc__ == "(self) -> object"
    assert modeling.GroupStatsResult.__repr__.__doc__ == "__repr__(self) -> str"


@pytest.mark.parametrize("shape", [(3, 5), (1, 4), (4, 1), (6,)])
def test_unaligned_memory_is_read_safely(shape):
    # A float64 view one byte into a buffer: not 8-byte aligned.
    n = int(np.prod(shape))
    x = np.zeros(n * 8 + 1, np.uint8)[1:].view(np.float64).reshape(shape)
    x[...] = np.arange(n, dtype=float).reshape(shape)
    assert not x.flags.aligned
    if x.ndim == 2:
        np.testing.assert_array_equal(flatten(x), x.ravel(order="F"))
    else:
        np.testing.assert_array_equal(
            adjacency.code_connections(x), adjacency.code_connections(x.copy())
        )
