"""Projection.save and vexa.load: an open format (npz + JSON, no pickle) that gives
back every array to the last bit and every label with its type, and refuses
files it cannot read with a message that says why."""

import io
import json
import zipfile
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

import vexa

DATA = Path(__file__).parent / "data"
SAVED = DATA / "projection_v1.npz"
ARRAYS = ("points", "variance_explained", "loadings", "centre", "node_positions")
LABELS = ("units", "connection_names", "layout", "group_labels", "groups")


def reference_projection():
    """The projection saved in tests/data/projection_v1.npz (by an earlier vexa):
    a table made by arithmetic only, so that every NumPy makes the same one."""
    n = 48
    line = np.arange(n)
    codes = pd.DataFrame(
        {name: ((line * (j + 3) + j) % (j + 4) < 2).astype(int) for j, name in enumerate("PQRST")}
    )
    speakers = [f"s{(i * 7) % 9}" for i in line]
    net = vexa.windowed_networks(codes, speakers, line // 12, window=3)
    groups = ["low" if int(u[1:]) < 5 else "high" for u in net.units]
    return vexa.project(net, 3, groups=groups)


def assert_same(a, b):
    """Every field equal: arrays to the last bit, labels equal and of the same type."""
    for name in ARRAYS:
        x, y = getattr(a, name), getattr(b, name)
        assert (x is None) == (y is None), name
        if x is not None:
            assert x.dtype == y.dtype and x.shape == y.shape, name
            assert x.flags.f_contiguous == y.flags.f_contiguous, name
            assert x.tobytes() == y.tobytes(), name
    for name in LABELS:
        x, y = getattr(a, name), getattr(b, name)
        assert repr(x) == repr(y), name  # repr tells 1 from 1.0 and True, tuples from lists
    if a.fit_quality is None:
        assert b.fit_quality is None
    else:
        pd.testing.assert_frame_equal(a.fit_quality, b.fit_quality, check_exact=True)


@pytest.fixture
def path(tmp_path):
    return tmp_path / "p.npz"


def projections():
    x = np.array([[3.0, 1, 0], [2, 2, 1], [0, 1, 3], [1, 0, 2], [0, 0, 0], [1, 1, 1]])
    labelled = pd.DataFrame(
        x,
        index=[("a", 1), ("a", 2.5), ("b", float("nan")), "c", 7, True],
        columns=["X & Y", "X & Z", "Y & Z"],
    )
    return {
        "plain": lambda: vexa.project(x[:4], 2),
        "dropped-rows": lambda: vexa.project(x, 2, empty="drop"),
        "labels": lambda: vexa.project(labelled, 2, empty="keep"),
        "groups": lambda: vexa.project(labelled, 3, groups=[1, 1, 2, 2, 1, 2], empty="keep"),
        "no-codes": lambda: vexa.project(np.eye(4)[:, :2] + 0.5, 1),
        "ordered": lambda: vexa.project(
            vexa.windowed_networks(x, list("abcabc"), window=2, ordered=True), 2, empty="keep"
        ),
        "numpy-labels": lambda: vexa.project(
            pd.DataFrame(x[:4], index=np.array([10, 20, 30, 40])), 2
        ),
        "reference": reference_projection,
    }


@pytest.mark.parametrize("make", projections().values(), ids=projections().keys())
def test_round_trip_is_exact(make, path):
    proj = make()
    proj.save(path)
    again = vexa.load(path)
    assert_same(proj, again)
    k = proj.loadings.shape[0]
    probe = np.arange(2.0 * k).reshape(2, k) + 1.0
    assert again.transform(probe).tobytes() == proj.transform(probe).tobytes()
    # The file is a plain .npz of numbers and a JSON member: no pickle anywhere.
    with np.load(path, allow_pickle=False) as archive:
        assert all(archive[name].dtype.kind in "fu" for name in archive.files)
        header = json.loads(archive["vexa"].tobytes())
    assert (header["format"], header["version"], header["kind"]) == ("vexa", 1, "Projection")


def test_numpy_labels_come_back_as_python_labels(path):
    proj = vexa.project(pd.DataFrame(np.eye(3) + 1, index=np.array([4, 5, 6])), 2)
    proj.save(str(path))
    assert [type(u) for u in vexa.load(str(path)).units] == [int, int, int]


def test_the_saved_file_loads_equal_to_a_fresh_fit():
    # Written by an earlier vexa (possibly under another Python and NumPy); a
    # fresh fit may differ from it by rounding in the linear algebra only.
    saved, fresh = vexa.load(SAVED), reference_projection()
    for name in ARRAYS:
        np.testing.assert_allclose(
            getattr(saved, name), getattr(fresh, name), rtol=1e-12, atol=1e-13, err_msg=name
        )
    for name in LABELS:
        assert repr(getattr(saved, name)) == repr(getattr(fresh, name)), name
    pd.testing.assert_frame_equal(saved.fit_quality, fresh.fit_quality, rtol=1e-10)


def npy_bytes(array):
    buffer = io.BytesIO()
    np.save(buffer, array)
    return buffer.getvalue()


def write_archive(path, header, **arrays):
    if header is not None:
        arrays["vexa"] = np.frombuffer(json.dumps(header).encode(), dtype=np.uint8)
    with open(path, "wb") as f:
        np.savez(f, **arrays)


@pytest.mark.parametrize(
    "write, match",
    [
        (lambda p: p.write_text("unit,A\nx,1\n"), "is not"),
        (lambda p: p.write_bytes(npy_bytes(np.ones(3))), r"\.npy array, not a \.npz archive"),
        (lambda p: write_archive(p, None, points=np.ones(3)), "without vexa's header"),
        (lambda p: write_archive(p, {"format": "other"}), "no readable vexa header"),
        (
            lambda p: write_archive(p, {"format": "vexa", "version": 2, "kind": "Projection"}),
            r"format version 2; vexa .* reads versions 1 to 1\. Upgrade vexa",
        ),
        (
            lambda p: write_archive(p, {"format": "vexa", "version": "1", "kind": "Projection"}),
            "format version '1'",
        ),
        (
            lambda p: write_archive(p, {"format": "vexa", "version": 1, "kind": "Curve"}),
            "holds a 'Curve'",
        ),
        (
            lambda p: write_archive(p, {"format": "vexa", "version": 1, "kind": "Projection"}),
            r"lacks \['points'",
        ),
        (
            lambda p: write_archive(
                p,
                {"format": "vexa", "version": 1, "kind": "Projection"},
                **dict.fromkeys(["points", "variance_explained", "loadings", "centre"], np.eye(2)),
                node_positions=np.eye(2, dtype=np.int64),
            ),
            r"float64 arrays; .* has \['node_positions'\] not so",
        ),
        (
            lambda p: write_archive(
                p,
                {"format": "vexa", "version": 1, "kind": "Projection"},
                points=np.array([{}], dtype=object),
            ),
            "saved by vexa",
        ),
    ],
    ids=[
        "text",
        "npy",
        "no-header",
        "other-format",
        "newer",
        "bad-version",
        "other-kind",
        "incomplete",
        "integers",
        "pickled",
    ],
)
def test_load_refuses(path, write, match):
    write(path)
    with pytest.raises(ValueError, match=match):
        vexa.load(path)


def test_load_a_missing_file(tmp_path):
    with pytest.raises(FileNotFoundError):
        vexa.load(tmp_path / "nothing.npz")


def test_save_refuses_labels_the_format_cannot_hold(path):
    proj = vexa.project(pd.DataFrame(np.eye(3) + 1, index=pd.date_range("2020", periods=3)), 2)
    with pytest.raises(TypeError, match="units must hold labels of type str, .* got Timestamp"):
        proj.save(path)


def test_save_writes_the_path_as_given(tmp_path):
    vexa.project(np.eye(3) + 1, 2).save(tmp_path / "fit.vexa")
    assert [p.name for p in tmp_path.iterdir()] == ["fit.vexa"]
    assert zipfile.is_zipfile(tmp_path / "fit.vexa")
