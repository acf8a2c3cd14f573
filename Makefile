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

REQUIRE_PYTHON39 = @if [ -z "$(PYTHON39)" ]; then echo "error: python3.9 not found; install CPython 3.9 or set PYTHON39=/path/to/python3.9" >&2; exit 1; fi

VENV := .venv
PY := $(VENV)/bin/python
DEPS := $(VENV)/.deps-installed
BUILT := $(VENV)/.tarvex-built
SOURCES := pyproject.toml CMakeLists.txt $(wildcard src/*) $(wildcard python/*)

# The sweep variants that the processor chooses between at run time, each
# built on its own so that every one is tested here, whatever this machine picks.
SWEEPS := scalar baseline avx2 avx512
SWEEP_BUILDS := $(SWEEPS:%=build/sweep-%/.built)

.PHONY: test test-sweeps test-sanitize test-numpy2 demo bench bench-large build wheel clean

$(PY):
	$(REQUIRE_PYTHON39)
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
	    tests/test_moving_filters.py tests/test_properties.py || exit 1; done

# AddressSanitizer and UndefinedBehaviorSanitizer: the module built with both
# into build/sanitize, and the whole suite run over it. The interpreter is not
# instrumented, so gcc's ASan runtime is preloaded into it, with libstdc++,
# whose exception functions ASan must find at start-up to intercept them.
SANITIZE_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
SANITIZE_ENV = LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1 \
  PYTHONMALLOC=malloc TARVEX_SANITIZED=1 PYTHONPATH=$(CURDIR)/build/sanitize/site

build/sanitize/.built: $(DEPS) $(SOURCES)
	$(PY) -m pip install --disable-pip-version-check -q --no-build-isolation --no-deps \
	  --upgrade --target build/sanitize/site --config-settings=cmake.build-type=RelWithDebInfo \
	  --config-settings=cmake.define.CMAKE_CXX_COMPILER=g++ \
	  "--config-settings=cmake.define.CMAKE_CXX_FLAGS=$(SANITIZE_FLAGS)" \
	  --config-settings=cmake.define.CMAKE_MODULE_LINKER_FLAGS=-fsanitize=address,undefined \
	  --config-settings=build-dir=build/sanitize/cmake .
	touch $@

# --capture=sys leaves file descriptor 2 to the sanitizers, so that a report
# reaches the terminal before the abort ends pytest; the time limit ends a run
# whose worker process died of a report. Leaks are checked apart, on the short
# memcheck script with full stacks: lsan.supp names what the interpreter leaves.
test-sanitize: build/sanitize/.built
	$(SANITIZE_ENV) ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	  timeout --kill-after=30 900 $(PY) -m pytest -q -p no:cacheprovider --capture=sys tests
	$(SANITIZE_ENV) ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0 \
	  LSAN_OPTIONS=suppressions=tests/valgrind/lsan.supp:print_suppressions=0 \
	  $(PY) tests/valgrind/memcheck.py

# The whole suite under NumPy 2, every warning an error: a venv of its own with
# the pins of requirements.txt but numpy==2.0.2, and the module built into it.
VENV_NUMPY2 := .venv-numpy2
PY_NUMPY2 := $(VENV_NUMPY2)/bin/python

$(PY_NUMPY2):
	$(REQUIRE_PYTHON39)
	"$(PYTHON39)" -m venv $(VENV_NUMPY2)

$(VENV_NUMPY2)/requirements.txt: requirements.txt | $(PY_NUMPY2)
	sed 's/^numpy==.*/numpy==2.0.2/' requirements.txt > $@

$(VENV_NUMPY2)/.deps-installed: $(VENV_NUMPY2)/requirements.txt
	$(PY_NUMPY2) -m pip install --disable-pip-version-check -q -r $<
	touch $@

$(VENV_NUMPY2)/.tarvex-built: $(VENV_NUMPY2)/.deps-installed $(SOURCES)
	$(PY_NUMPY2) -m pip install --disable-pip-version-check -q --no-build-isolation --no-deps \
	  --config-settings=build-dir=build/numpy2 .
	touch $@

test-numpy2: $(VENV_NUMPY2)/.tarvex-built
	$(PY_NUMPY2) -m pytest -q -p no:cacheprovider -W error tests

demo: $(BUILT)
	$(PY) examples/demo.py

# The sdist, and the wheel built from it, with the pinned build tools of .venv.
wheel: $(DEPS)
	$(PY) -m build --no-isolation --outdir dist .

bench: $(BUILT) $(SWEEP_BUILDS)
	$(PY) benchmarks/bench.py

# Whole-organ size on a command-line dask cluster; DIR needs about 30 GB free.
bench-large: $(BUILT)
	@if [ -z "$(DIR)" ]; then echo "usage: make bench-large DIR=/path/with/30GB/free" >&2; exit 1; fi
	$(PY) benchmarks/large.py "$(DIR)"

clean:
	rm -rf build dist $(VENV) $(VENV_NUMPY2)
