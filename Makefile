# Quick start: `make demo`, `make test` and `make wheel`. Each creates .venv with
# Python 3.9, installs the pinned packages, builds the module and reuses it all next time.

SHELL := /bin/bash
.DEFAULT_GOAL := test

# The first interpreter that really is CPython 3.9 (a pyenv shim may exist
# without that version being active).
PYTHON39 ?= $(shell for p in python3.9 $$HOME/.pyenv/versions/3.9*/bin/python3.9 \
                /usr/local/bin/python3.9 /usr/bin/python3.9; do \
              if "$$p" -c 'import sys; assert sys.version_info[:2] == (3, 9)' >/dev/null 2>&1; \
              then echo "$$p"; break; fi; done)

VENV := .venv
PY := $(VENV)/bin/python
DEPS := $(VENV)/.deps-installed
BUILT := $(VENV)/.tarvex-built
SOURCES := pyproject.toml CMakeLists.txt $(wildcard src/*)

# The sweep variants that the processor chooses between at run time, each
# built on its own so that every one is tested here, whatever this machine picks.
SWEEPS := scalar baseline avx2 avx512
SWEEP_BUILDS := $(SWEEPS:%=build/sweep-%/.built)

.PHONY: test test-sweeps demo bench build wheel clean

$(PY):
	@if [ -z "$(PYTHON39)" ]; then echo "error: python3.9 not found; install CPython 3.9 or set PYTHON39=/path/to/python3.9" >&2; exit 1; fi
	"$(PYTHON39)" -m venv $(VENV)

$(DEPS): requirements.txt | $(PY)
	$(PY) -m pip install --disable-pip-version-check -q -r requirements.txt
	touch $@

$(BUILT): $(DEPS) $(SOURCES)
	$(PY) -m pip install --disable-pip-version-check -q --no-build-isolation --no-deps .
	touch $@

build: $(BUILT)

build/sweep-%/.built: $(DEPS) $(SOURCES)
	$(PY) -m pip install --disable-pip-version-check -q --no-build-isolation --no-deps \
	  --upgrade --target build/sweep-$*/site --config-settings=cmake.define.TARVEX_SWEEP=$* \
	  --config-settings=build-dir=build/sweep-$*/cmake .
	touch $@

test: $(BUILT) test-sweeps
	$(PY) -m pytest -q tests

test-sweeps: $(SWEEP_BUILDS)
	@for s in $(SWEEPS); do echo "sweep $$s:"; \
	  PYTHONPATH=build/sweep-$$s/site $(PY) -m pytest -q -p no:cacheprovider \
	    tests/test_moving_filters.py || exit 1; done

demo: $(BUILT)
	$(PY) examples/demo.py

# The sdist, and the wheel built from it, with the pinned build tools of .venv.
wheel: $(DEPS)
	$(PY) -m build --no-isolation --outdir dist .

bench: $(BUILT) $(SWEEP_BUILDS)
	$(PY) benchmarks/bench.py

clean:
	rm -rf build dist $(VENV)
