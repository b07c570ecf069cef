# Quick start targets; each does its own set-up (see scripts/setup.sh).
PY := .venv/bin/python
STAMP := .venv/.vexa-built
SOURCES := $(wildcard numerics/*.hpp numerics/*.cpp bindings/*.hpp bindings/*.cpp) \
           $(wildcard bindings/windowed/*.cpp src/vexa/*.py src/vexa/*.pyi src/vexa/py.typed) \
           CMakeLists.txt pyproject.toml requirements-dev.txt

.PHONY: demo test sanitize bench

demo: $(STAMP)
	$(PY) -m pip install -q --disable-pip-version-check -r examples/requirements.txt
	$(PY) examples/walkthrough.py

test: $(STAMP)
	$(PY) -m pytest -q

sanitize: $(STAMP)
	scripts/sanitize-test.sh

bench: $(STAMP)
	$(PY) benchmarks/compare.py
	$(PY) benchmarks/wrapper_overhead.py

$(STAMP): $(SOURCES)
	scripts/setup.sh
	touch $@
