"""nesting.nesting_candidates against P.T @ P and a direct check on sets of lines."""

import _vexa
import numpy as np
import pytest
from _vexa import nesting
from hypothesis import given
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

NAN = np.nan
INF = np.inf


def presence(codes):
    codes = np.asarray(codes, dtype=float)
    return np.isfinite(codes) & (codes > 0)


def ref_candidates(codes, threshold=0.95, min_rows=5):
    """Pairs and duplicates from each code's set of lines, by the stated rules."""
    p = presence(codes)
    lines = [frozenset(np.flatnonzero(p[:, j])) for j in range(p.shape[1])]
    n = len(lines)
    duplicates = [
        (i, j) for i in range(n) for j in range(i + 1, n) if lines[i] and lines[i] == lines[j]
    ]
    pairs, containment = [], []
    for s in range(n):
        if not lines[s] or len(lines[s]) < min_rows:
            continue
        for q in range(n):
            if q == s or lines[q] == lines[s]:
                continue
            shared = len(lines[s] & lines[q])
            # The parent must occur on a line without the sub.
            if shared / len(lines[s]) >= threshold and lines[q] - lines[s]:
                pairs.append((s, q))
                containment.append(shared / len(lines[s]))
    return pairs, containment, duplicates


def check_against_reference(codes, threshold=0.95, min_rows=5):
    r = nesting.nesting_candidates(codes, threshold, min_rows)
    p = presence(codes).astype(np.int64)
    np.testing.assert_array_equal(r.cooccurrence, p.T @ p)
    pairs, containment, duplicates = ref_candidates(codes, threshold, min_rows)
    np.testing.assert_array_equal(r.pairs, np.array(pairs, dtype=np.int64).reshape(-1, 2))
    # Both sides divide the same two integers.
    np.testing.assert_array_equal(r.containment, np.array(containment, dtype=float))
    np.testing.assert_array_equal(r.duplicates, np.array(duplicates, dtype=np.int64).reshape(-1, 2))
    return r


def table(n_lines, **codes):
    """Codes given as lists of the lines that carry them (one column each)."""
    out = np.zeros((n_lines, len(codes)))
    for j, lines in enumerate(codes.values()):
        out[list(lines), j] = 1.0
    return out


def pairs_of(r):
    return [tuple(p) for p in r.pairs.tolist()]


# ------------------------------------------------------------- fixed examples


def test_sub_inside_parent():
    codes = table(12, A=range(10), B=range(5))
    r = check_against_reference(codes)
    assert pairs_of(r) == [(1, 0)]  # (A, B) has containment 0.5
    np.testing.assert_array_equal(r.containment, [1.0])
    np.testing.assert_array_equal(r.cooccurrence, [[10, 5], [5, 5]])
    assert r.cooccurrence.dtype == r.pairs.dtype == r.duplicates.dtype == np.int64
    assert r.containment.dtype == np.float64


@pytest.mark.parametrize(
    "b_lines, min_rows, expected",
    [
        (range(5), 5, [(1, 0)]),
        (range(4), 5, []),  # B below min_rows
        (range(4), 4, [(1, 0)]),
        (range(1), 0, [(1, 0)]),  # min_rows 0 acts as 1 ...
        (range(1), 1, [(1, 0)]),
        ([], 0, []),  # ... so a code that never occurs is never a sub
    ],
)
def test_min_rows(b_lines, min_rows, expected):
    r = check_against_reference(table(12, A=range(10), B=b_lines), min_rows=min_rows)
    assert pairs_of(r) == expected


def test_threshold_is_inclusive_and_parent_must_occur_elsewhere():
    # sub on 20 lines, 19 shared with a parent that also occurs on lines 30-34.
    r = check_against_reference(table(40, sub=range(20), parent=list(range(1, 20)) + [30, 31]))
    assert pairs_of(r) == [(0, 1)]
    np.testing.assert_array_equal(r.containment, [0.95])
    # parent on 19 lines, all shared: not a parent of sub; the other direction is reported.
    r = check_against_reference(table(40, sub=range(20), parent=range(1, 20)))
    assert pairs_of(r) == [(1, 0)]
    np.testing.assert_array_equal(r.containment, [1.0])
    assert (
        pairs_of(
            nesting.nesting_candidates(table(40, sub=range(20), parent=range(1, 20)), 0.95, 20)
        )
        == []
    )


def test_both_directions_when_each_occurs_elsewhere():
    r = check_against_reference(table(30, a=range(20), b=range(1, 21)))
    assert pairs_of(r) == [(0, 1), (1, 0)]
    assert pairs_of(nesting.nesting_candidates(table(30, a=range(20), b=range(1, 21)), 1.0)) == []


def test_duplicates_are_never_pairs():
    codes = table(10, a=range(6), b=range(6), c=range(6), d=range(8), e=[], f=[])
    r = check_against_reference(codes)
    np.testing.assert_array_equal(r.duplicates, [[0, 1], [0, 2], [1, 2]])
    assert pairs_of(r) == [(0, 3), (1, 3), (2, 3)]
    assert repr(r) == "<NestingCandidatesResult pairs=3 duplicates=3>"


@pytest.mark.parametrize(
    "value, present",
    [
        (0.5, True),
        (3.0, True),
        (5e-324, True),
        (1e308, True),
        (0.0, False),
        (-0.0, False),
        (-1.0, False),
        (NAN, False),
        (INF, False),
        (-INF, False),
    ],
)
def test_presence_rule(value, present):
    codes = np.array([[value, 1.0]])
    r = nesting.nesting_candidates(codes, 0.95, 0)
    np.testing.assert_array_equal(r.cooccurrence, [[int(present), int(present)], [int(present), 1]])


@pytest.mark.parametrize("shape", [(0, 4), (7, 0), (0, 0)])
def test_empty_tables(shape):
    r = nesting.nesting_candidates(np.zeros(shape))
    n = shape[1]
    np.testing.assert_array_equal(r.cooccurrence, np.zeros((n, n), dtype=np.int64))
    assert r.cooccurrence.dtype == np.int64
    assert r.pairs.shape == (0, 2) and r.pairs.dtype == np.int64
    assert r.containment.shape == (0,) and r.containment.dtype == np.float64
    assert r.duplicates.shape == (0, 2) and r.duplicates.dtype == np.int64
    assert repr(r) == "<NestingCandidatesResult pairs=0 duplicates=0>"


@pytest.mark.parametrize(
    "n_codes",
    [
        200_000,  # a 320 GB count matrix
        2**32,  # n * n wraps to 0 elements
        2**32 + 1,  # n * n wraps to a small count
        3_037_000_500,  # n * n fits, its size in bytes does not
    ],
)
def test_count_matrix_beyond_memory_is_a_clean_error(n_codes, capfd):
    # No lines (the table itself holds nothing), but n x n counts are asked for.
    with pytest.raises(MemoryError):
        nesting.nesting_candidates(np.zeros((0, n_codes)))
    assert capfd.readouterr() == ("", "")


# ----------------------------------------------------------------- validation

THRESHOLD_ERROR = "nesting_candidates: threshold must be in (0, 1]"
MIN_ROWS_ERROR = "nesting_candidates: min_rows must be >= 0"


@pytest.mark.parametrize(
    "threshold, min_rows, message",
    [
        (0.0, 5, THRESHOLD_ERROR),
        (-0.0, 5, THRESHOLD_ERROR),
        (-0.5, 5, THRESHOLD_ERROR),
        (1.0000000000000002, 5, THRESHOLD_ERROR),
        (2.0, 5, THRESHOLD_ERROR),
        (NAN, 5, THRESHOLD_ERROR),
        (INF, 5, THRESHOLD_ERROR),
        (-INF, 5, THRESHOLD_ERROR),
        (0.5, -1, MIN_ROWS_ERROR),
        (0.5, -(2**31), MIN_ROWS_ERROR),
        (0.0, -1, THRESHOLD_ERROR),  # the threshold is checked first
    ],
)
@pytest.mark.parametrize("shape", [(3, 2), (0, 0)])
def test_invalid_parameters(threshold, min_rows, message, shape, capfd):
    codes = np.ones(shape)
    with pytest.raises(ValueError) as e:
        nesting.nesting_candidates(codes, threshold, min_rows)
    assert str(e.value) == message
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize("threshold", [5e-324, 1e-300, 1.0])
def test_threshold_bounds_accepted(threshold):
    check_against_reference(table(8, a=range(6), b=range(3, 8)), threshold, 1)


@pytest.mark.parametrize(
    "call",
    [
        lambda: nesting.nesting_candidates(np.ones(3)),
        lambda: nesting.nesting_candidates([[1.0]]),
        lambda: nesting.nesting_candidates(np.ones((2, 2)), "0.5"),
        lambda: nesting.nesting_candidates(np.ones((2, 2)), 0.5, 2.0),
        lambda: nesting.nesting_candidates(np.ones((2, 2)), 0.5, 2**31),
        lambda: nesting.nesting_candidates(np.ones((2, 2)), None),
    ],
)
def test_unconvertible_arguments(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


# -------------------------------------------------------------- result class


def test_result_class():
    r = nesting.nesting_candidates(table(12, A=range(10), B=range(5)))
    assert type(r) is _vexa.nesting.NestingCandidatesResult
    assert r.pairs is r.pairs
    r.pairs[0, 0] = 7  # the stored array itself is returned
    assert r.pairs[0, 0] == 7
    with pytest.raises(AttributeError):
        r.pairs = np.zeros((0, 2))
    with pytest.raises(TypeError):
        _vexa.nesting.NestingCandidatesResult()
    assert "NestingCandidatesResult" in nesting.nesting_candidates.__doc__.splitlines()[0]


# ------------------------------------------------------------ property tests

code_values = st.sampled_from([0.0, 0.0, 0.0, 1.0, 1.0, 2.5, -1.0, NAN, INF, -INF])
code_tables = hnp.arrays(
    np.float64,
    hnp.array_shapes(min_dims=2, max_dims=2, min_side=0, max_side=12),
    elements=code_values,
)
thresholds = st.sampled_from([0.5, 0.75, 0.95, 1.0]) | st.floats(1e-9, 1.0)


@given(code_tables, thresholds, st.integers(0, 4))
def test_matches_set_reference(codes, threshold, min_rows):
    before = codes.copy()
    r = check_against_reference(codes, threshold, min_rows)
    np.testing.assert_array_equal(codes, before)
    # Pairs and duplicates are disjoint, in either orientation.
    dup = {tuple(d) for d in r.duplicates.tolist()}
    assert not any((s, q) in dup or (q, s) in dup for s, q in r.pairs.tolist())


@given(code_tables, thresholds, st.integers(0, 4), st.randoms(use_true_random=False))
def test_permuting_codes_permutes_the_result(codes, threshold, min_rows, rnd):
    n = codes.shape[1]
    perm = list(range(n))
    rnd.shuffle(perm)
    a = nesting.nesting_candidates(codes, threshold, min_rows)
    b = nesting.nesting_candidates(codes[:, perm], threshold, min_rows)
    np.testing.assert_array_equal(b.cooccurrence, a.cooccurrence[np.ix_(perm, perm)])
    # Column j of the permuted table is code perm[j]: map back and compare as sets.
    back = np.array(perm, dtype=np.int64)
    assert {
        (int(back[s]), int(back[q]), f)
        for (s, q), f in zip(b.pairs.tolist(), b.containment.tolist())
    } == {(s, q, f) for (s, q), f in zip(a.pairs.tolist(), a.containment.tolist())}
    assert {tuple(sorted((int(back[i]), int(back[j])))) for i, j in b.duplicates.tolist()} == {
        tuple(d) for d in a.duplicates.tolist()
    }


@pytest.mark.parametrize("n_lines, n_codes", [(400, 25), (40_000, 23)])  # one block, several
@pytest.mark.parametrize("density", [0.05, 0.3, 0.8])
def test_random_tables_against_reference(n_lines, n_codes, density):
    rng = np.random.default_rng(4)
    codes = (rng.random((n_lines, n_codes)) < density) * rng.integers(1, 4, (n_lines, n_codes))
    # Build some nestings and duplicates into the table.
    codes[:, 1] = codes[:, 0] * (rng.random(n_lines) < 0.5)
    codes[:, 2] = codes[:, 3]
    codes[-1, 5] = 1  # a code whose only line comes last
    check_against_reference(codes.astype(float), 0.9, 3)
