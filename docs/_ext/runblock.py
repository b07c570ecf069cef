"""The ``runblock`` directive: Python that runs when the page is built, shown with its output.

A page's blocks run in order, in one namespace per page, as a reader who
copies them into a fresh interpreter would run them: nothing is imported
beforehand, so every name a block uses is imported on the page. Under each
block come what it printed and the figures it left open (PNG, closed after
saving). A block that raises, warns, or draws text outside its figure fails
the build. ``scripts/run-doc-blocks.py`` runs the same blocks outside Sphinx.

.. runblock::
   :hide-code:

   (code; ``:hide-code:`` shows only the output and the figures)
"""

from __future__ import annotations

import contextlib
import io
import os
import tempfile
import traceback
import warnings
from pathlib import Path
from typing import Any

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt
from docutils import nodes
from docutils.parsers.rst import directives
from matplotlib.figure import Figure
from matplotlib.text import Text
from sphinx.util.docutils import SphinxDirective

# Images go under the source folder (excluded from the build, ignored by git),
# from where Sphinx copies them to _images like any other.
IMAGE_DIR = "_runblock"
DPI = 150
# A text may reach this many pixels past the figure's edge (anti-aliasing).
SLACK = 1.0


def texts_outside(fig: Figure) -> list[str]:
    """What of `fig` is drawn past its edges: its texts and axes (empty when all fit).

    The figure is drawn once (constrained layout runs then) and every part
    of it (axes with their tick labels, axis labels, titles, legends and
    annotations; the figure's own texts and legends) is measured by the
    renderer that drew it, as only the drawn parts are.
    """
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()  # type: ignore[attr-defined]
    box = fig.bbox
    out = []
    for part in fig.get_children():
        if part is fig.patch or not part.get_visible():
            continue
        e = part.get_tightbbox(renderer)
        if e is None or not (
            e.x0 < box.x0 - SLACK
            or e.y0 < box.y0 - SLACK
            or e.x1 > box.x1 + SLACK
            or e.y1 > box.y1 + SLACK
        ):
            continue
        if isinstance(part, Text):
            out.append(repr(part.get_text()))
        else:
            names = [t.get_text() for t in part.findobj(Text) if t.get_text().strip()]
            out.append(f"{type(part).__name__} with {', '.join(map(repr, names[:4]))}")
    return out


def gallery_scraper(block: Any, block_vars: Any, gallery_conf: Any) -> str:
    """The gallery's figures, as matplotlib's scraper saves them, once all their text fits.

    A title, label or legend drawn past a figure's edge fails the build, as
    on the pages.
    """
    from sphinx_gallery.scrapers import matplotlib_scraper

    for number in plt.get_fignums():
        outside = texts_outside(plt.figure(number))
        if outside:
            where = block_vars.get("src_file", "a gallery example")
            raise RuntimeError(f"{where}: text drawn outside the figure: {', '.join(outside)}")
    return str(matplotlib_scraper(block, block_vars, gallery_conf))


class _Page:
    """One page's namespace, working folder and count of figures."""

    def __init__(self) -> None:
        self.namespace: dict[str, Any] = {"__name__": "__main__"}
        self.folder = tempfile.mkdtemp(prefix="runblock-")
        self.figures = 0


_pages: dict[str, _Page] = {}


def _reset(app: Any, docname: str, source: list[str]) -> None:
    """A page read afresh starts from an empty namespace and default matplotlib settings."""
    _pages[docname] = _Page()


class RunBlock(SphinxDirective):
    has_content = True
    option_spec = {"hide-code": directives.flag}

    def run(self) -> list[nodes.Node]:
        docname = self.env.docname
        page = _pages.setdefault(docname, _Page())
        code = "\n".join(self.content)
        out = io.StringIO()
        plt.close("all")
        matplotlib.rcdefaults()
        matplotlib.use("Agg")
        where = f"{self.env.doc2path(docname)}:{self.lineno}"
        try:
            with (
                contextlib.chdir(page.folder),
                contextlib.redirect_stdout(out),
                warnings.catch_warnings(record=True) as caught,
            ):
                warnings.simplefilter("always")
                exec(compile(code, where, "exec"), page.namespace)
        except Exception:
            plt.close("all")
            raise self.error(f"the block raised:\n{traceback.format_exc(limit=-3)}") from None
        result: list[nodes.Node] = []
        if "hide-code" not in self.options:
            block = nodes.literal_block(code, code, language="python")
            result.append(block)
        for w in caught:
            self.reporter.warning(f"the block warned: {w.category.__name__}: {w.message}")
        text = out.getvalue().rstrip()
        if text:
            shown = nodes.literal_block(text, text, language="none", classes=["runblock-output"])
            result.append(shown)
        result += self._figures(page, docname)
        return result

    def _figures(self, page: _Page, docname: str) -> list[nodes.Node]:
        folder = Path(self.env.srcdir) / IMAGE_DIR
        folder.mkdir(exist_ok=True)
        images: list[nodes.Node] = []
        for number in plt.get_fignums():
            fig = plt.figure(number)
            fig.set_dpi(DPI)
            outside = texts_outside(fig)
            if outside:
                plt.close("all")
                raise self.error(f"text drawn outside the figure: {', '.join(outside)}")
            page.figures += 1
            name = f"{docname.replace('/', '-')}-{page.figures}.png"
            fig.savefig(folder / name, dpi=DPI)
            width = round(fig.get_figwidth() * 96)
            images.append(nodes.image(uri=f"/{IMAGE_DIR}/{name}", width=f"{width}px"))
        plt.close("all")
        return images


def setup(app: Any) -> dict[str, Any]:
    app.add_directive("runblock", RunBlock)
    app.connect("source-read", _reset)
    os.makedirs(Path(app.srcdir) / IMAGE_DIR, exist_ok=True)
    return {"version": "1", "parallel_read_safe": False, "parallel_write_safe": True}
