#!/usr/bin/env python3
"""Run the Python blocks of every documentation page as a reader would copy them.

Each page's ``runblock`` (and ``plot``) blocks are joined in page order and
run in a fresh interpreter (the one running this script: the installed
package, not src/), in an empty temporary folder, with matplotlib's Agg
backend and warnings as errors (``-I``: no PYTHON* variables,
no user site). Pages run two at a time; any page that fails
fails the run, and its error is printed.

    .venv/bin/python scripts/run-doc-blocks.py [PAGE.rst ...]   # default: every page under docs/
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
SKIP = ("_build", "gallery", "_runblock", "_ext")
DIRECTIVE = re.compile(r"^(\s*)\.\. (runblock|plot)::\s*$")


def blocks(text: str) -> list[tuple[int, str]]:
    """The (line number, code) of each runnable block of an reStructuredText page."""
    lines = text.splitlines()
    found = []
    i = 0
    while i < len(lines):
        m = DIRECTIVE.match(lines[i])
        i += 1
        if not m:
            continue
        indent = len(m.group(1))
        while i < len(lines) and re.match(r"^\s+:[\w-]+:", lines[i]):  # options
            i += 1
        body: list[str] = []
        start = i + 1
        while i < len(lines) and (not lines[i].strip() or _indent(lines[i]) > indent):
            body.append(lines[i])
            i += 1
        code = list(body)
        while code and not code[-1].strip():
            code.pop()
        while code and not code[0].strip():
            code.pop(0)
            start += 1
        depth = min((_indent(line) for line in code if line.strip()), default=0)
        found.append((start, "\n".join(line[depth:] for line in code)))
    return found


def _indent(line: str) -> int:
    return len(line) - len(line.lstrip())


def script(page: Path) -> str:
    """The page's blocks as one script, each preceded by a comment naming its line."""
    parts = [f"# {page.name}, line {n}\n{code}\n" for n, code in blocks(page.read_text())]
    return "\n".join(parts)


def run(page: Path) -> tuple[Path, str | None]:
    """Run one page's script; the error output when it fails, else None."""
    with tempfile.TemporaryDirectory(prefix="vexa-doc-blocks-") as folder:
        env = {**os.environ, "MPLBACKEND": "Agg"}
        done = subprocess.run(
            [sys.executable, "-I", "-W", "error", "-"],
            input=script(page),
            text=True,
            capture_output=True,
            cwd=folder,
            env=env,
        )
    return page, None if done.returncode == 0 else done.stderr[-3000:]


def main(argv: list[str]) -> int:
    if argv:
        pages = [Path(a).resolve() for a in argv]
    else:
        pages = sorted(
            p for p in DOCS.rglob("*.rst") if not any(s in p.relative_to(DOCS).parts for s in SKIP)
        )
    pages = [p for p in pages if blocks(p.read_text())]
    failed = 0
    with ThreadPoolExecutor(2) as pool:
        for page, error in pool.map(run, pages):
            name = page.relative_to(DOCS) if page.is_relative_to(DOCS) else page
            if error is None:
                print(f"ok    {name}")
            else:
                failed += 1
                print(f"FAIL  {name}\n{error}")
    print(f"run-doc-blocks: {len(pages)} pages run, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
