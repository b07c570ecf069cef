#!/usr/bin/env bash
# Prepares a fresh Debian/Ubuntu machine for building and testing vexa:
# system libraries (Armadillo, OpenBLAS/LAPACK) when missing, a virtualenv in
# .venv with the pinned Python dependencies, and the extension built and
# installed into it. Safe to run again; each step is skipped when done.
set -euo pipefail
cd "$(dirname "$0")/.."

apt_packages=(g++ cmake ninja-build libarmadillo-dev libopenblas-dev python3-venv python3-dev)
missing=()
for p in "${apt_packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# A toolchain that is already on PATH (cmake, ninja, g++ from elsewhere) is enough.
if [ ${#missing[@]} -gt 0 ]; then
    need=()
    for p in "${missing[@]}"; do
        case "$p" in
            cmake) command -v cmake >/dev/null || need+=("$p") ;;
            ninja-build) command -v ninja >/dev/null || need+=("$p") ;;
            g++) command -v g++ >/dev/null || need+=("$p") ;;
            python3-venv|python3-dev) python3 -c 'import venv, sysconfig, os; assert os.path.exists(sysconfig.get_paths()["include"] + "/Python.h")' 2>/dev/null || need+=("$p") ;;
            *) need+=("$p") ;;
        esac
    done
    if [ ${#need[@]} -gt 0 ]; then
        sudo=""; [ "$(id -u)" -ne 0 ] && sudo="sudo"
        echo "Installing Debian packages: ${need[*]}"
        $sudo apt-get update -qq
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${need[@]}" >/dev/null
    fi
fi

if [ ! -x .venv/bin/python ]; then
    python3 -m venv .venv
fi
.venv/bin/pip install -q --disable-pip-version-check -r requirements-dev.txt "$@"
.venv/bin/pip install -q --disable-pip-version-check --no-build-isolation .
