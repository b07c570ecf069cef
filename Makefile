# Quick start targets; each does its own set-up (see scripts/setup.sh).
# Versions of every tool and dependency: pyproject.toml (scripts/pins.py).
PY := .venv/bin/python
STAMP := .venv/.vexa-built
SOURCES := $(wildcard numerics/*.hpp numerics/*.cpp bindings/*.hpp bindings/*.cpp \
                      bindings/*/*.hpp bindings/*/*.cpp) \
           $(shell find src -type f 2>/dev/null) CMakeLists.txt pyproject.toml

.PHONY: demo test docs lint sanitize tsan bench wheels check-wheels

demo: $(STAMP)
	$(PY) -m pip install -q --disable-pip-version-check $$($(PY) scripts/pins.py examples)
	$(PY) examples/walkthrough.py

test: $(STAMP)
	$(PY) -m pytest -q

# The documentation site in docs/_build/html, built afresh with warnings as
# errors and every reference resolved; it runs the gallery examples and draws
# the pages' figures. scripts/check-docs-pages.py then checks it in Chromium.
docs: $(STAMP)
	scripts/docs-setup.sh
	rm -rf docs/_build/html docs/_build/doctrees docs/gallery docs/_runblock docs/gen_modules
	$(PY) -m sphinx -W --keep-going -n -q -d docs/_build/doctrees -b html docs docs/_build/html

# Style (ruff, clang-format) and types (mypy --strict) of the package and the
# examples; the same checks as .pre-commit-config.yaml.
lint: $(STAMP)
	$(PY) -m pip install -q --disable-pip-version-check $$($(PY) scripts/pins.py lint examples)
	$(PY) -m ruff format --check .
	$(PY) -m ruff check .
	.venv/bin/clang-format --dry-run -Werror numerics/*.hpp numerics/*.cpp \
	    bindings/*.hpp bindings/*.cpp bindings/*/*.cpp
	$(PY) -m mypy --strict src/vexa examples

sanitize: $(STAMP)
	scripts/sanitize-test.sh

# The thread tests on a ThreadSanitizer build (any race fails the run).
tsan: $(STAMP)
	scripts/tsan-test.sh

bench: $(STAMP)
	$(PY) benchmarks/compare.py
	$(PY) benchmarks/wrapper_overhead.py

# Release artefacts in wheelhouse/: the sdist, a cp311 wheel and an abi3 wheel
# (CPython 3.12 and later), repaired and audited.
wheels:
	scripts/build-wheels.sh

# The test suite from each wheel (and the sdist) in a fresh virtualenv, with
# the system's Armadillo and BLAS/LAPACK hidden (needs root for unshare).
check-wheels: wheels
	scripts/check-wheels.sh

$(STAMP): $(SOURCES)
	scripts/setup.sh
	touch $@
