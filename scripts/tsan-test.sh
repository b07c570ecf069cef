#!/usr/bin/env bash
# Builds the extension with ThreadSanitizer in build/tsan and runs the thread
# tests and the windowed kernel split over threads against that build (or the
# tests named as arguments). Any data race that ThreadSanitizer reports in
# the extension fails the run.
#
# The interpreter itself is not instrumented: ThreadSanitizer sees the
# interpreter lock through the pthread calls it intercepts, and reports only
# on memory that instrumented code (the extension) touches.
set -euo pipefail
cd "$(dirname "$0")/.."
py=$PWD/.venv/bin/python
tsan="-fsanitize=thread -fno-omit-frame-pointer -g -O1"
cmake -S . -B build/tsan -G Ninja -DPython_EXECUTABLE="$py" -DVEXA_STUBS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS="$tsan" \
    -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread \
    -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread >/dev/null
cmake --build build/tsan
# The package's Python files beside its kernel, so that build/tsan/vexa is
# the package imported (ahead of an installed one).
cp src/vexa/*.py build/tsan/vexa/
[ $# -gt 0 ] || set -- tests/test_threads.py tests/test_windowed_networks.py::test_threaded_large_tables_match_numpy_rule
# The runtime must be loaded first, as the interpreter is not linked with it.
PYTHONPATH=$PWD/build/tsan \
LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" \
TSAN_OPTIONS="halt_on_error=1 exitcode=66 report_signal_unsafe=0" \
VEXA_EXPECT_BUILD=$PWD/build/tsan \
    "$py" -m pytest -q -p no:cacheprovider --capture=sys "$@"
