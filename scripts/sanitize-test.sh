#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer in
# build/sanitize and runs the test suite against that build. Any sanitizer
# report aborts the interpreter and fails the run. It links the OpenBLAS that
# the wheels bundle (from .venv's scipy-openblas32), so the sanitized code calls
# the same BLAS/LAPACK as a release and needs no system package; configure
# with -DVEXA_SYSTEM_BLAS=ON to run it against the system's instead.
set -euo pipefail
cd "$(dirname "$0")/.."
py=$PWD/.venv/bin/python
cmake -S . -B build/sanitize -G Ninja -DPython_EXECUTABLE="$py" \
    -DVEXA_SANITIZE=ON -DVEXA_STUBS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/sanitize
# The sanitized vexa._windowed is built into build/sanitize/vexa; the
# package's Python files beside it make that directory the vexa package.
# Every file of the package (its data too), but no extension built elsewhere.
tar -C src/vexa --exclude='*.so' --exclude=__pycache__ -cf - . | tar -C build/sanitize/vexa -xf -
# The ASan runtime must come first; libstdc++ beside it lets exceptions thrown
# in the extension be intercepted (the interpreter itself does not link it).
asan_rt=$(g++ -print-file-name=libasan.so)
# CPython itself is not leak-clean at exit, so leak detection stays off.
# Output is captured at the Python level only, so a sanitizer report written
# to the stderr descriptor reaches the console.
PYTHONPATH=$PWD/build/sanitize \
LD_PRELOAD="$asan_rt $(g++ -print-file-name=libstdc++.so)" \
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:halt_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
VEXA_EXPECT_BUILD=$PWD/build/sanitize \
    "$py" -m pytest -q -p no:cacheprovider --capture=sys "$@"
