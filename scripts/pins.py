#!/usr/bin/env python3
"""Print the pinned requirements of the named groups, one a line.

pyproject.toml is the only place that holds versions: "build" is its
[build-system] requires, every other name a table of [dependency-groups]
(include-group entries are followed). Duplicates are printed once.

    python3 scripts/pins.py build test    # -> scikit-build-core==..., pytest==..., ...
"""

import sys
import tomllib
from pathlib import Path

PYPROJECT = Path(__file__).resolve().parent.parent / "pyproject.toml"


def group(project, name, seen=()):
    if name == "build":
        return list(project["build-system"]["requires"])
    groups = project.get("dependency-groups", {})
    if name not in groups:
        known = ", ".join(["build", *groups])
        raise SystemExit(f"pins.py: no group {name!r} in pyproject.toml (known: {known})")
    if name in seen:
        raise SystemExit(f"pins.py: group {name!r} includes itself")
    out = []
    for entry in groups[name]:
        if isinstance(entry, dict):
            out += group(project, entry["include-group"], (*seen, name))
        else:
            out.append(entry)
    return out


def main(names):
    if not names:
        raise SystemExit(__doc__)
    project = tomllib.loads(PYPROJECT.read_text())
    lines = []
    for name in names:
        lines += [r for r in group(project, name) if r not in lines]
    print("\n".join(lines))


if __name__ == "__main__":
    main(sys.argv[1:])
