#!/usr/bin/env bash
# The whole test suite from each release artefact in wheelhouse/, installed as
# a user would: for Python 3.11, 3.12 and 3.13 a fresh virtualenv gets the
# matching wheel (cp311; the abi3 wheel for 3.12 and 3.13), and one more on
# 3.11 builds and installs the sdist. Installing and testing both happen with
# the system's Armadillo, BLAS/LAPACK, gfortran, ARPACK and SuperLU hidden
# (scripts/without-system-libs.sh, root only). Every run goes ahead; the
# script fails if any of them did.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
house=$root/wheelhouse
work=$root/build/check-wheels
rm -rf "$work"
mkdir -p "$work"

pins=$(python3 scripts/pins.py test)
mapfile -t pins <<<"$pins"
wheel() { ls "$house"/vexa-*-"$1"-*.whl; }

failed=()
check() { # name, Python minor version, artefact
    local name=$1 py venv=$work/$1 artefact=$3
    py=$(scripts/python-for.sh "$2")
    echo "== $name: $(basename "$artefact"), Python $2"
    "$py" -m venv "$venv"
    "$venv/bin/pip" install -q --disable-pip-version-check "${pins[@]}"
    # From a directory of its own, so that only the installed vexa can be
    # imported; VEXA_EXPECT_BUILD makes the suite check that it was.
    # The full suite, with fewer property-test examples than `make test` runs.
    if ! (cd "$venv" && VEXA_EXPECT_BUILD=$venv VEXA_HYPOTHESIS_PROFILE=quick \
          "$root/scripts/without-system-libs.sh" bash -c '
              "$1/bin/pip" install -q --disable-pip-version-check --no-cache-dir "$2" &&
              "$1/bin/python" -m pytest -q -p no:cacheprovider "$3/tests"' _ \
          "$venv" "$artefact" "$root"); then
        failed+=("$name")
    fi
}

check cp311 3.11 "$(wheel cp311)"
check abi3-py312 3.12 "$(wheel abi3)"
check abi3-py313 3.13 "$(wheel abi3)"
check sdist-py311 3.11 "$(ls "$house"/vexa-*.tar.gz)"

if [ ${#failed[@]} -gt 0 ]; then
    echo "check-wheels: FAILED: ${failed[*]}" >&2
    exit 1
fi
echo "check-wheels: all artefacts passed"
