#!/usr/bin/env bash
# Builds the extension with ThreadSanitizer in build/tsan and runs the thread
# tests against that build (or the tests named as arguments). Any data race
# that ThreadSanitizer reports in the extension fails the run.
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
[ $# -gt 0 ] || set -- tests/test_threads.py
# The runtime must be loaded first, as the interpreter is not linked with it.
PYTHONPATH=$PWD/build/tsan \
LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" \
TSAN_OPTIONS="halt_on_error=1 exitcode=66 report_signal_unsafe=0" \
VEXA_EXPECT_BUILD=$PWD/build/tsan \
    "$py" -m pytest -q -p no:cacheprovider --capture=sys "$@"
