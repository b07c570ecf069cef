"""Time that `import _vexa` adds to a process that has imported NumPy.

    python benchmarks/import_time.py [RUNS]

Each run is a fresh interpreter that imports NumPy, then times the import of
_vexa alone (loading the extension, its bundled OpenBLAS, and building the
module). Prints the median and the fastest of RUNS runs (default 30).
"""

import statistics
import subprocess
import sys

CHILD = "import time, numpy; t = time.perf_counter(); import _vexa; print(time.perf_counter() - t)"


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    times = [
        float(
            subprocess.run(
                [sys.executable, "-c", CHILD], check=True, capture_output=True, text=True
            ).stdout
        )
        * 1e3
        for _ in range(runs)
    ]
    print(
        f"import _vexa after numpy: median {statistics.median(times):.2f} ms, "
        f"fastest {min(times):.2f} ms ({runs} runs)"
    )


if __name__ == "__main__":
    main()
