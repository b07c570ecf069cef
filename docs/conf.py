"""Sphinx configuration of the vexa documentation site.

Built by ``make docs`` with warnings as errors and every cross-reference
resolved (nitpicky). The build needs no network: there is no intersphinx, so
names from NumPy, pandas and matplotlib are written as plain text.
"""

from __future__ import annotations

import inspect
import sys
from pathlib import Path
from typing import Any

import matplotlib

matplotlib.use("Agg")

import vexa

# The runblock directive and the gallery's figure check (docs/_ext/runblock.py).
sys.path.insert(0, str(Path(__file__).parent / "_ext"))

project = "vexa"
author = "the vexa developers"
copyright = "the vexa developers"
release = vexa.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "numpydoc",
    "sphinx_gallery.gen_gallery",
    "runblock",
]

exclude_patterns = ["_build", "_runblock", "gen_modules"]
templates_path: list[str] = []
nitpicky = True
# Type words in numpydoc sections are prose ("ndarray of float64, shape
# (n, 2)"), not references, and signatures carry no annotations: the
# docstrings say the types.
autodoc_typehints = "none"
autodoc_member_order = "bysource"
numpydoc_show_class_members = False
numpydoc_xref_param_type = False
numpydoc_validation_checks: set[str] = set()

html_theme = "furo"
html_title = f"vexa {release}"
html_static_path = ["_static"]
# What a block printed, set apart from the code above it.
html_css_files = ["runblock.css"]

# The gallery runs every example at build time and keeps its figures.
sphinx_gallery_conf = {
    "examples_dirs": "../examples/gallery",
    "gallery_dirs": "gallery",
    "filename_pattern": r"/plot_",
    "ignore_pattern": "__init__",
    "download_all_examples": False,
    "remove_config_comments": True,
    "within_subsection_order": "FileNameSortKey",
    # matplotlib's scraper, once the figure's text is checked to fit it.
    "image_scrapers": ("runblock.gallery_scraper",),
    "matplotlib_animations": False,
    "reset_modules": ("matplotlib",),
    "show_memory": False,
    "show_signature": False,
    # Names of vexa in the examples' code link to their API entries.
    "doc_module": ("vexa",),
    "reference_url": {"vexa": None},
    "backreferences_dir": "gen_modules/backreferences",
}


def _core_docstring(
    app: Any, what: str, name: str, obj: Any, options: Any, lines: list[str]
) -> None:
    """Show the core's docstrings as written (plain text in a literal block).

    The core documents itself for ``help()``, not in reStructuredText, so its
    text is shown verbatim rather than parsed. Runs after numpydoc and
    replaces what it made of the text.
    """
    if not name.startswith("_vexa.") or what == "module":
        return
    text = inspect.getdoc(obj) or ""
    if what in ("function", "method") and text.startswith(name.rsplit(".", 1)[-1] + "("):
        text = text.partition("\n")[2].lstrip("\n")  # the signature line: autodoc shows it
    body = [f"    {line}" if line else "" for line in text.splitlines()]
    lines[:] = [".. code-block:: text", "", *body, ""] if body else []


def _core_signature(
    app: Any,
    what: str,
    name: str,
    obj: Any,
    options: Any,
    signature: str | None,
    return_annotation: str | None,
) -> tuple[str | None, str | None] | None:
    """The core's signatures without types: its docstrings say them, in words."""
    if not name.startswith("_vexa.") or not signature:
        return None
    return "(" + ", ".join(_untyped(p) for p in _parameters(signature[1:-1])) + ")", None


def _parameters(text: str) -> list[str]:
    """The parameters of a signature, split at the commas outside brackets and quotes."""
    out, depth, quote, start = [], 0, "", 0
    for i, ch in enumerate(text):
        if quote:
            quote = "" if ch == quote else quote
        elif ch in "'\"":
            quote = ch
        elif ch in "([{":
            depth += 1
        elif ch in ")]}":
            depth -= 1
        elif ch == "," and depth == 0:
            out.append(text[start:i].strip())
            start = i + 1
    last = text[start:].strip()
    return [*out, last] if last else out


def _untyped(parameter: str) -> str:
    """``name: type = default`` as ``name=default``."""
    head, eq, default = parameter.partition(" = ")
    return head.partition(":")[0].strip() + (f"={default.strip()}" if eq else "")


def _core_members(app: Any) -> None:
    """Write the core page's list of members (api/core_members.inc), one section per submodule.

    autodoc does not list the core's functions by itself (they are nanobind
    functions, not Python ones), so each is named here, as the module holds it.
    """
    import _vexa

    out: list[str] = []
    for name in sorted(n for n in dir(_vexa) if not n.startswith("_")):
        module = getattr(_vexa, name)
        if not inspect.ismodule(module):
            continue
        title = f"``_vexa.{name}``"
        out += [title, "-" * len(title), "", f".. module:: _vexa.{name}", ""]
        out += [(inspect.getdoc(module) or "").strip(), ""]
        for member in sorted(m for m in dir(module) if not m.startswith("_")):
            kind = "autoclass" if inspect.isclass(getattr(module, member)) else "autofunction"
            out += [f".. {kind}:: _vexa.{name}.{member}", ""]
    target = Path(app.srcdir) / "api" / "core_members.inc"
    text = "\n".join(out)
    if not target.exists() or target.read_text() != text:
        target.write_text(text)


def setup(app: Any) -> None:
    app.connect("builder-inited", _core_members)
    app.connect("autodoc-process-docstring", _core_docstring, priority=900)
    app.connect("autodoc-process-signature", _core_signature)
