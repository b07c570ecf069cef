"""The Examples in the vexa docstrings run and print what they say; the
package's namespace and its sample data set are what the documentation says."""

import doctest
import importlib
import pkgutil
import re
import types
from pathlib import Path

import pytest

import vexa
from vexa import datasets

ROOT = Path(__file__).resolve().parents[1]
PUBLIC_MODULES = sorted(
    m.name for m in pkgutil.iter_modules(vexa.__path__, "vexa.") if not m.name[5:].startswith("_")
)


@pytest.mark.parametrize("name", PUBLIC_MODULES)
def test_docstring_examples(name):
    module = importlib.import_module(name)
    result = doctest.testmod(module, optionflags=doctest.ELLIPSIS)
    assert result.attempted > 0 and result.failed == 0


def test_namespace_is_the_api():
    # Only the names in __all__ and the package's own submodules; no helpers
    # imported for the package's internal use.
    stray = [
        n
        for n in dir(vexa)
        if not n.startswith("_")
        and n not in vexa.__all__
        and not (
            isinstance(getattr(vexa, n), types.ModuleType)
            and getattr(vexa, n).__name__.startswith("vexa.")
        )
    ]
    assert stray == []
    assert isinstance(vexa.__version__, str)


def test_sample_is_the_documented_table():
    data = datasets.sample()
    codes = ["Data", "Constraints", "Performance", "Requests", "Reasoning", "Collaboration"]
    assert list(data.columns) == ["unit", "group", "conversation", "line", *codes]
    assert data.shape == (292, 10)
    assert sorted(data["unit"].unique()) == [f"{g}{i}" for g in "AB" for i in range(1, 5)]
    assert (data["group"] == data["unit"].str[0]).all()
    assert data[codes].isin([0, 1]).all().all()
    # Lines and conversations are numbered from 1 within each speaker, in order.
    for column in ("line", "conversation"):
        for _, values in data.groupby("unit")[column]:
            assert values.iloc[0] == 1 and values.is_monotonic_increasing
    assert (data.groupby("unit")["line"].diff().dropna() == 1).all()


def test_sample_is_fresh_on_each_call():
    data = datasets.sample()
    data.loc[0, "Data"] = 99
    assert datasets.sample().loc[0, "Data"] != 99


def test_readme_example_runs(tmp_path, monkeypatch):
    # The README's example, as a reader would paste it: it draws and saves its figure.
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    blocks = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    assert len(blocks) == 1
    monkeypatch.chdir(tmp_path)
    exec(blocks[0], {"__name__": "__main__"})
    assert (tmp_path / "groups.png").stat().st_size > 0
    matplotlib.pyplot.close("all")
