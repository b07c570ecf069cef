#!/usr/bin/env python3
"""Draw the README's figure by running the README's Python example.

The example saves groups.png in the working directory; it is run in a
temporary one and the figure copied to docs/images/readme-groups.png.

    .venv/bin/python scripts/readme-figure.py
"""

import os
import re
import shutil
import tempfile
from pathlib import Path

import matplotlib

ROOT = Path(__file__).resolve().parent.parent
TARGET = ROOT / "docs" / "images" / "readme-groups.png"


def readme_example() -> str:
    """The README's (only) Python code block."""
    (code,) = re.findall(r"```python\n(.*?)```", (ROOT / "README.md").read_text(), re.S)
    return str(code)


def main() -> None:
    matplotlib.use("Agg")
    matplotlib.rcParams.update({"figure.figsize": (5.0, 3.6), "figure.dpi": 100})
    here = os.getcwd()
    with tempfile.TemporaryDirectory() as tmp:
        os.chdir(tmp)
        try:
            exec(readme_example(), {"__name__": "__main__"})
        finally:
            os.chdir(here)
        TARGET.parent.mkdir(exist_ok=True)
        shutil.copyfile(Path(tmp) / "groups.png", TARGET)
    print(f"{TARGET.relative_to(ROOT)}: {TARGET.stat().st_size} bytes")


if __name__ == "__main__":
    main()
