#!/usr/bin/env python3
"""Check release artefacts: what each wheel and the sdist must carry.

    check-wheel-contents.py [--max-mb N] WHEEL... SDIST...

A wheel: the extension (named _vexa.abi3.so in an abi3 wheel), the bundled
OpenBLAS in _vexa.libs/ reached through the extension's RUNPATH, the type
stubs, the license texts of vexa, Armadillo and OpenBLAS, the license
declared in the metadata, and at most --max-mb megabytes. An sdist: the
sources, the vendored Armadillo headers and the same license texts.
Exits non-zero and names every missing piece.
"""

import argparse
import subprocess
import sys
import tarfile
import tempfile
import zipfile
from pathlib import Path

LICENSES = [
    "LICENSE",
    "third_party/armadillo/LICENSE.txt",
    "third_party/armadillo/NOTICE.txt",
    "third_party/openblas/LICENSE.txt",
]
STUBS = ["__init__", "adjacency", "normalization", "modeling", "door", "trajectory", "nesting"]


def runpath(data):
    with tempfile.NamedTemporaryFile(suffix=".so") as f:
        f.write(data)
        f.flush()
        out = subprocess.run(
            ["readelf", "-d", f.name], capture_output=True, text=True, check=True
        ).stdout
    return [
        line.split("[", 1)[1].rstrip("]")
        for line in out.splitlines()
        if "(RUNPATH)" in line or "(RPATH)" in line
    ]


def check_wheel(path, max_mb):
    problems = []
    names = zipfile.ZipFile(path).namelist()
    abi3 = "-abi3-" in path.name
    ext = [n for n in names if "/" not in n and n.startswith("_vexa.") and n.endswith(".so")]
    if len(ext) != 1:
        problems.append(f"one extension module _vexa.*.so expected, found {ext}")
    elif abi3 and ext[0] != "_vexa.abi3.so":
        problems.append(f"abi3 wheel holds {ext[0]}, not _vexa.abi3.so")
    elif not abi3 and ext[0] == "_vexa.abi3.so":
        problems.append("version-specific wheel holds an abi3 module")
    if not any(n.startswith("_vexa.libs/libscipy_openblas") for n in names):
        problems.append("no bundled OpenBLAS in _vexa.libs/")
    if len(ext) == 1 and "$ORIGIN/_vexa.libs" not in runpath(zipfile.ZipFile(path).read(ext[0])):
        problems.append("extension RUNPATH does not name $ORIGIN/_vexa.libs")
    for stub in STUBS:
        if f"_vexa-stubs/{stub}.pyi" not in names:
            problems.append(f"missing stub _vexa-stubs/{stub}.pyi")
    if "_vexa-stubs/py.typed" not in names:
        problems.append("missing _vexa-stubs/py.typed")
    dist_info = next((n.split("/")[0] for n in names if n.endswith(".dist-info/METADATA")), None)
    if dist_info is None:
        return problems + ["no METADATA"]
    for lic in LICENSES:
        if f"{dist_info}/licenses/{lic}" not in names:
            problems.append(f"missing license text {lic}")
    metadata = zipfile.ZipFile(path).read(f"{dist_info}/METADATA").decode()
    if "License-Expression: BSD-3-Clause" not in metadata.splitlines():
        problems.append("metadata does not declare License-Expression: BSD-3-Clause")
    size = path.stat().st_size / 1e6
    if size > max_mb:
        problems.append(f"{size:.1f} MB, above the {max_mb} MB limit")
    print(f"{path.name}: {size:.2f} MB, {len(names)} files")
    return problems


def check_sdist(path):
    with tarfile.open(path) as tar:
        top, *_ = tar.getnames()
        prefix = top.split("/")[0] + "/"
        names = {n[len(prefix) :] for n in tar.getnames() if n.startswith(prefix)}
    need = [
        "pyproject.toml",
        "CMakeLists.txt",
        "README.md",
        "numerics/linalg.hpp",
        "bindings/module.cpp",
        "third_party/armadillo/include/armadillo",
        *LICENSES,
    ]
    print(f"{path.name}: {path.stat().st_size / 1e6:.2f} MB, {len(names)} files")
    return [f"missing {n}" for n in need if n not in names]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--max-mb", type=float, default=10.0)
    parser.add_argument("paths", nargs="+", type=Path)
    args = parser.parse_args()
    failed = False
    for path in args.paths:
        if path.suffix == ".whl":
            problems = check_wheel(path, args.max_mb)
        else:
            problems = check_sdist(path)
        for p in problems:
            print(f"  {path.name}: {p}", file=sys.stderr)
        failed |= bool(problems)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
