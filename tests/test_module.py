"""Module spine: import, submodules, the function registry and type stubs."""

import importlib
import subprocess
import sys
from pathlib import Path

import _vexa
import pytest

A2 = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']"
A1 = "ndarray[dtype=float64, shape=(*), order='C', device='cpu']"
R2 = "numpy.ndarray[dtype=float64, shape=(*, *)]"
R1 = "numpy.ndarray[dtype=float64, shape=(*)]"
I2 = "numpy.ndarray[dtype=int64, shape=(*, *)]"
INTS = "collections.abc.Sequence[int]"
STRS = "collections.abc.Sequence[str]"

SUBMODULES = {
    "adjacency": "Adjacency utilities: upper-triangle conversions, index helpers",
    "normalization": "Row-wise L2 normalization",
    "modeling": "Centering, confidence intervals and two-group statistics",
    "door": "Door temporal pooling and EMA smoothing",
    "trajectory": "Parametric curve fitting, derivatives, distance, and following",
    "nesting": "Nested-code candidates: which codes are coded on lines that also carry another",
}

# submodule -> [(name, [(param, type, default repr or None)], result, has docstring)],
# in registration order.
REGISTRY = {
    "adjacency": [
        ("choose_two", [("n", "int", None)], "int", True),
        ("n_connections", [("n", "int", None), ("diagonal", "bool", "False")], "int", True),
        (
            "connection_indices",
            [("len", "int", None), ("row", "int", "-1"), ("diagonal", "bool", "False")],
            I2,
            True,
        ),
        ("code_connections", [("v", A1, None)], R1, True),
        ("fold_directed_network", [("v", A1, None), ("diagonal", "bool", "False")], R1, True),
        (
            "network_to_vector",
            [("x", A2, None), ("full", "bool", "True"), ("diagonal", "bool", "False")],
            R1,
            True,
        ),
        ("connection_names", [("v", STRS, None), ("diagonal", "bool", "False")], "list[str]", True),
    ],
    "normalization": [
        ("normalize_networks", [("m", A2, None)], R2, True),
        ("scale_networks", [("m", A2, None)], R2, True),
    ],
    "modeling": [
        ("center_points", [("values", A2, None)], R2, True),
        ("mean_ci", [("points", A2, None), ("conf_level", "float", "0.95")], R2, True),
        ("outlier_ci", [("points", A2, None), ("iqr_factor", "float", "1.5")], R2, True),
        (
            "group_stats",
            [("g1", A2, None), ("g2", A2, None)],
            "_vexa.modeling.GroupStatsResult",
            True,
        ),
    ],
    "door": [
        (
            "lookback_block",
            [
                ("block", A2, None),
                ("lookback_size", "int", "20"),
                ("aggregate_mean", "bool", "False"),
                ("weighting_linear", "bool", "False"),
                ("segment_ids", INTS, "[]"),
            ],
            R2,
            True,
        ),
        (
            "ema_block",
            [("block", A2, None), ("alpha", "float", "0.1"), ("segment_ids", INTS, "[]")],
            R2,
            True,
        ),
    ],
    "trajectory": [
        (
            "fit_poly",
            [
                ("points", A2, None),
                ("t", A1 + " | None", "None"),
                ("max_degree", "int", "3"),
                ("fixed_degree", "int", "0"),
                ("criterion", "str", "'loocv'"),
                ("basis", "str", "'orthogonal'"),
            ],
            "dict",
            True,
        ),
        (
            "eval_curve",
            [("coeffs_x", A1, None), ("coeffs_y", A1, None), ("t_eval", A1, None)],
            R2,
            False,
        ),
        (
            "eval_derivatives",
            [("coeffs_x", A1, None), ("coeffs_y", A1, None), ("t_eval", A1, None)],
            "dict",
            False,
        ),
        (
            "integrated_distance",
            [
                ("coeffs_ax", A1, None),
                ("coeffs_ay", A1, None),
                ("coeffs_bx", A1, None),
                ("coeffs_by", A1, None),
                ("t_start", "float", "0.0"),
                ("t_end", "float", "1.0"),
            ],
            "float",
            False,
        ),
        (
            "lagged_distance",
            [
                ("coeffs_fol_x", A1, None),
                ("coeffs_fol_y", A1, None),
                ("coeffs_ldr_x", A1, None),
                ("coeffs_ldr_y", A1, None),
                ("lag", "float", "0.0"),
            ],
            "float",
            False,
        ),
        (
            "signed_turn_lag",
            [
                ("pts_a", A2, None),
                ("pts_b", A2, None),
                ("times_a", A1, None),
                ("times_b", A1, None),
                ("delta", "int", None),
            ],
            "dict",
            False,
        ),
        (
            "sweep_signed_turn_lags",
            [
                ("pts_a", A2, None),
                ("pts_b", A2, None),
                ("times_a", A1, None),
                ("times_b", A1, None),
                ("max_lag", "int", "15"),
            ],
            "dict",
            False,
        ),
        ("dist_dist_correlation", [("X", A2, None), ("Y", A2, None)], "float", False),
    ],
    "nesting": [
        (
            "nesting_candidates",
            [("codes", A2, None), ("threshold", "float", "0.95"), ("min_rows", "int", "5")],
            "_vexa.nesting.NestingCandidatesResult",
            True,
        ),
    ],
}

CLASSES = {"modeling": ["GroupStatsResult"], "nesting": ["NestingCandidatesResult"]}

FUNCTIONS = [(sub, *entry) for sub, entries in REGISTRY.items() for entry in entries]


def rendered(name, params, result):
    parts = [f"{p}: {t}" + (f" = {d}" if d is not None else "") for p, t, d in params]
    return f"{name}({', '.join(parts)}) -> {result}"


def test_module_doc_and_submodules_in_order():
    assert _vexa.__doc__ == "vexa — Python bindings for libvexa numerics"
    own = [k for k in vars(_vexa) if not k.startswith("__")]
    assert own == list(SUBMODULES)
    for name, doc in SUBMODULES.items():
        sub = importlib.import_module(f"_vexa.{name}")  # registered under its full name
        assert sub is getattr(_vexa, name)
        assert sub.__name__ == f"_vexa.{name}"
        assert sub.__doc__ == doc


@pytest.mark.parametrize("sub", SUBMODULES)
def test_submodule_holds_exactly_the_registry(sub):
    public = [k for k in dir(getattr(_vexa, sub)) if not k.startswith("__")]
    expected = [e[0] for e in REGISTRY[sub]] + CLASSES.get(sub, [])
    assert sorted(public) == sorted(expected)


@pytest.mark.parametrize(
    "sub,name,params,result,has_doc", FUNCTIONS, ids=[f"{s}.{n}" for s, n, *_ in FUNCTIONS]
)
def test_rendered_signature(sub, name, params, result, has_doc):
    fn = getattr(getattr(_vexa, sub), name)
    first, _, rest = fn.__doc__.partition("\n")
    assert first == rendered(name, params, result)
    if has_doc:
        assert rest.startswith("\n") and rest.strip()
    else:
        assert rest == ""


def test_adjacency_and_normalization_docstrings():
    a, n = _vexa.adjacency, _vexa.normalization
    docs = {
        a.choose_two: "Return n*(n-1)/2 (number of unique pairs in a set of n elements).",
        a.n_connections: "Number of undirected connection columns: n*(n-1)/2, or n*(n+1)/2 "
        "with diagonal.",
        a.connection_indices: "Upper-triangle index pairs for an len×len matrix.\nrow=-1: 2×k "
        "array of [row_idx; col_idx]  row=0: row indices only  row=1: col "
        "indices only\ndiagonal=True includes (i, i): (0,0), (0,1), (1,1), "
        "(0,2), ...",
        a.code_connections: "Compute pairwise products v[j]*v[i] for all j < i "
        "(upper-triangle vector).",
        a.fold_directed_network: "Fold a directed n*n flat vector to upper-triangle by summing "
        "A→B + B→A.\ndiagonal=True keeps each self-connection (A→A) "
        "once: A & A, A & B, B & B, ...",
        a.network_to_vector: "Flatten an adjacency matrix to a vector.\nfull=True: full n*n "
        "vector (directed)  full=False: upper-triangle only (undirected); "
        "diagonal=True includes A & A",
        a.connection_names: "Return 'A & B' pair names for every upper-triangle position.\n"
        "Example: ['X','Y','Z'] → ['X & Y', 'X & Z', 'Y & Z']; with "
        "diagonal=True\n['X & X', 'X & Y', 'Y & Y', 'X & Z', 'Y & Z', "
        "'Z & Z']",
        n.normalize_networks: "Divide each row by its own L2 norm (project onto unit "
        "hypersphere). Zero rows are left unchanged.",
        n.scale_networks: "Divide all entries by the *largest* row L2 norm. Preserves "
        "relative magnitudes across rows.",
    }
    for fn, doc in docs.items():
        assert fn.__doc__.split("\n\n", 1)[1] == doc


def test_keyword_names_and_defaults():
    a = _vexa.adjacency
    assert a.connection_indices(len=4).shape == (2, 6)
    assert a.connection_indices(4, diagonal=True).shape == (2, 10)  # row keeps its default
    assert a.n_connections(n=4, diagonal=True) == 10


def test_none_is_rejected():
    with pytest.raises(TypeError):
        _vexa.adjacency.choose_two(None)
    with pytest.raises(TypeError):
        _vexa.normalization.normalize_networks(None)


def test_import_in_fresh_interpreter_by_full_name():
    code = (
        "import _vexa.nesting, _vexa.adjacency as a, sys; "
        "print(sorted(k for k in sys.modules if k.startswith('_vexa')))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == str(sorted(["_vexa"] + [f"_vexa.{s}" for s in SUBMODULES]))
    assert out.stderr == ""


def stub_dir():
    """The generated stubs: installed beside the module, or in the build tree."""
    here = Path(_vexa.__file__).resolve().parent
    for d in (here / "_vexa-stubs", here / "stubs" / "_vexa"):
        if (d / "__init__.pyi").exists():
            return d
    pytest.skip("this build generates no stubs")


def test_stubs_name_every_function_and_default():
    d = stub_dir()
    assert (d / "py.typed").exists()
    init = (d / "__init__.pyi").read_text()
    for sub, name, params, _result, _doc in FUNCTIONS:
        assert f"import {sub}" in init or f"{sub} as {sub}" in init
        text = (d / f"{sub}.pyi").read_text()
        head = f"def {name}({params[0][0]}: "
        assert head in text, f"{sub}.{name} missing from the stubs"
        for p, _t, default in params:
            if default is not None:
                assert f"{p}: " in text and f"= {default}" in text
    for sub, classes in CLASSES.items():
        for cls in classes:
            assert f"class {cls}" in (d / f"{sub}.pyi").read_text()


def test_nothing_is_written_at_exit_even_for_leaked_objects():
    # An instance kept alive past interpreter shutdown (here by an extra
    # reference the caller never drops) is not reported on stderr.
    code = (
        "import ctypes, numpy as np, _vexa; "
        "r = _vexa.modeling.group_stats(np.ones((3, 2)), np.ones((4, 2))); "
        "ctypes.pythonapi.Py_IncRef(ctypes.py_object(r))"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert (out.stdout, out.stderr) == ("", "")
