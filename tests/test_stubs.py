"""The Python-visible API, frozen: type stubs generated from the imported
module must equal the reviewed reference under tests/reference/_vexa.

After an intended API change, regenerate the reference with
    python -m nanobind.stubgen -m _vexa -r -O tests/reference
and review the diff.
"""

import difflib
from pathlib import Path

import _vexa
import pytest

stubgen = pytest.importorskip("nanobind.stubgen")

REFERENCE = Path(__file__).parent / "reference" / "_vexa"
MODULES = ["__init__", "adjacency", "normalization", "modeling", "door", "trajectory", "nesting"]


@pytest.mark.parametrize("name", MODULES)
def test_stub_matches_reference(name):
    module = _vexa if name == "__init__" else getattr(_vexa, name)
    gen = stubgen.StubGen(module, recursive=name == "__init__")
    gen.put(module)
    generated = gen.get()
    expected = (REFERENCE / f"{name}.pyi").read_text()
    diff = "".join(
        difflib.unified_diff(
            expected.splitlines(True), generated.splitlines(True), "reference", "generated"
        )
    )
    assert not diff, diff
