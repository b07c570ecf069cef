#!/usr/bin/env bash
# Builds the extension with ThreadSanitizer in build/tsan and runs the thread
# tests and the threaded runs of the windowed, paths and following kernels
# against that build (or the tests named as arguments). Any data race that
# ThreadSanitizer reports in the extension fails the run.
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
# Every file of the package (its data too), but no extension built elsewhere.
tar -C src/vexa --exclude='*.so' --exclude=__pycache__ -cf - . | tar -C build/tsan/vexa -xf -
[ $# -gt 0 ] || set -- tests/test_threads.py \
    tests/test_windowed_networks.py::test_threaded_large_tables_match_numpy_rule \
    tests/test_paths.py::test_threads_split_the_work_without_changing_it \
    tests/test_following.py::test_following_equals_the_loop_over_the_core_sweep \
    tests/test_following.py::test_null_is_reproducible_and_independent_of_threads
# The runtime must be loaded first, as the interpreter is not linked with it.
# OpenBLAS (NumPy's, which the tests call for their expected values) runs
# threads of its own whose uninstrumented synchronization ThreadSanitizer
# cannot see, so it reports races inside OpenBLAS's kernels: it runs on one
# thread here, which leaves the extension's own threads as the ones checked.
OPENBLAS_NUM_THREADS=1 \
PYTHONPATH=$PWD/build/tsan \
LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" \
TSAN_OPTIONS="halt_on_error=1 exitcode=66 report_signal_unsafe=0" \
VEXA_EXPECT_BUILD=$PWD/build/tsan \
    "$py" -m pytest -q -p no:cacheprovider --capture=sys "$@"
