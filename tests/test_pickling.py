"""Result objects leave the process: pickle (every protocol), copy and
deepcopy, and a round trip through a spawned process, keep every field."""

import copy
import multiprocessing
import pickle

import numpy as np
import pytest
from _vexa import modeling, nesting


def _group_stats():
    rng = np.random.default_rng(3)
    g1 = rng.normal(size=(12, 4))
    g1[:, 3] = 1.0  # constant columns: NaN statistics
    g2 = rng.normal(1.0, 2.0, size=(9, 4))
    g2[:, 3] = 1.0
    return modeling.group_stats(g1, g2)


def _nesting():
    rng = np.random.default_rng(4)
    codes = (rng.random((60, 6)) < 0.5).astype(float)
    codes[:, 1] = codes[:, 0] * codes[:, 2]  # nested in 0 and in 2
    codes[:, 5] = codes[:, 4]  # duplicates
    return nesting.nesting_candidates(codes, 0.9, 3)


def _empty_nesting():
    return nesting.nesting_candidates(np.zeros((0, 3)))


RESULTS = {"group_stats": _group_stats, "nesting": _nesting, "empty_nesting": _empty_nesting}


def _fields(r):
    return {n: getattr(r, n) for n in dir(type(r)) if not n.startswith("_")}


def _assert_equal_results(a, b):
    assert type(a) is type(b)
    assert repr(a) == repr(b)
    fa, fb = _fields(a), _fields(b)
    assert fa.keys() == fb.keys()
    for name, x in fa.items():
        y = fb[name]
        if isinstance(x, np.ndarray):
            assert isinstance(y, np.ndarray) and x.dtype == y.dtype and x.shape == y.shape, name
            np.testing.assert_array_equal(x, y, err_msg=name)
        else:
            assert x == y, name


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("make", RESULTS.values(), ids=RESULTS.keys())
def test_pickle_round_trip(make, protocol):
    r = make()
    back = pickle.loads(pickle.dumps(r, protocol=protocol))
    _assert_equal_results(r, back)
    # The copy is independent of the original.
    back_fields = _fields(back)
    for name, x in _fields(r).items():
        if isinstance(x, np.ndarray):
            assert not np.shares_memory(x, back_fields[name])


@pytest.mark.parametrize("make", RESULTS.values(), ids=RESULTS.keys())
def test_copy_and_deepcopy(make):
    r = make()
    shallow, deep = copy.copy(r), copy.deepcopy(r)
    _assert_equal_results(r, shallow)
    _assert_equal_results(r, deep)
    for name, x in _fields(r).items():
        if isinstance(x, np.ndarray) and x.size:
            assert not np.shares_memory(x, _fields(deep)[name]), name
    # Copies are as read-only as the original.
    with pytest.raises(AttributeError):
        deep.pairs = None if isinstance(deep, nesting.NestingCandidatesResult) else deep.n1


def test_setstate_rejects_a_malformed_state():
    r = _group_stats()
    fn, args, state = r.__reduce__()
    with pytest.raises(TypeError):
        fn(*args).__setstate__(state[:-1])
    with pytest.raises(TypeError):
        fn(*args).__setstate__(("one",) + state[1:])
    # A result once made cannot be refilled.
    with pytest.raises(TypeError), pytest.warns(RuntimeWarning, match="already-initialized"):
        r.__setstate__(state)


def _compute_in_child():
    return _group_stats(), _nesting()


def _fields_in_child(results):
    return [_fields(r) for r in results]


def test_round_trip_through_a_spawned_process():
    ctx = multiprocessing.get_context("spawn")
    mine = [_group_stats(), _nesting()]
    with ctx.Pool(1) as pool:
        theirs = pool.apply(_compute_in_child)
        seen_there = pool.apply(_fields_in_child, (mine,))
    for a, b in zip(mine, theirs):
        _assert_equal_results(a, b)
    for r, fields in zip(mine, seen_there):
        for name, x in _fields(r).items():
            if isinstance(x, np.ndarray):
                np.testing.assert_array_equal(x, fields[name], err_msg=name)
            else:
                assert x == fields[name]
