#!/usr/bin/env bash
# Prepares a fresh Debian/Ubuntu machine for building and testing vexa: a C++
# toolchain when missing, a virtualenv in .venv with the pinned Python
# dependencies (build and test groups of pyproject.toml), and the extension
# built and installed into it. Armadillo's headers come with the source and
# BLAS/LAPACK from PyPI, so no system libraries are needed. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

need=()
command -v g++ >/dev/null || need+=(g++)
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
python3 -c 'import venv, sysconfig, os; assert os.path.exists(sysconfig.get_paths()["include"] + "/Python.h")' \
    2>/dev/null || need+=(python3-venv python3-dev)
if [ ${#need[@]} -gt 0 ]; then
    sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
    echo "Installing Debian packages: ${need[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
fi

if [ ! -x .venv/bin/python ]; then
    python3 -m venv .venv
fi
pip=(.venv/bin/pip install -q --disable-pip-version-check)
pins=$(python3 scripts/pins.py build test)
mapfile -t pins <<<"$pins"
"${pip[@]}" "${pins[@]}" "$@"
"${pip[@]}" --no-build-isolation .
