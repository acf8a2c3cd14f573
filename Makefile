# Quick start: `make demo`, `make test`, `make wheel` and `make docs`. Each
# creates a venv with Python 3.9 (.venv-demo for the demo, .venv for the rest),
# installs the pinned packages, builds the module and reuses it all next time.
# `make help` lists the targets. CONTRIBUTING.md says what each tests and
# where. This file holds what every target shares; each test setup with
# targets of its own is a file in make/, included below.

SHELL := /bin/bash
.DEFAULT_GOAL := test

# The first interpreter that really is CPython 3.9 (a pyenv shim may exist
# without that version being active).
PYTHON39 ?= $(shell for p in python3.9 $$HOME/.pyenv/versions/3.9*/bin/python3.9 \
                /usr/local/bin/python3.9 /usr/bin/python3.9; do \
              if "$$p" -c 'import sys; assert sys.version_info[:2] == (3, 9)' >/dev/null 2>&1; \
              then echo "$$p"; break; fi; done)

REQUIRE_PYTHON39 = @if [ -z "$(PYTHON39)" ]; then echo "error: python3.9 not found; install CPython 3.9 or set PYTHON39=/path/to/python3.9" >&2; exit 1; fi

comma := ,
empty :=
space := $(empty) $(empty)

# $(call pip,PYTHON) ARGS: pip of that interpreter, quietly. Installs keep
# byte-compiling: under PYTHONDONTWRITEBYTECODE an interpreter would compile
# each module it imports at every start.
pip = $(1) -m pip --disable-pip-version-check -q
# $(call install,PYTHON) ARGS: the pinned sets go in by uv, which installs in a
# third of pip's time here; pip itself builds the module. uv's cache lies in
# the clone, so that every fresh clone starts from nothing, as CI does.
install = $(UV) pip install --quiet --python $(1) --compile-bytecode
export UV_CACHE_DIR := $(CURDIR)/build/uv-cache
# Builds without isolation use the venv's pinned build tools; CS passes a
# setting to the build backend.
PIP_BUILD = --no-build-isolation --no-deps
CS := --config-settings=

VENV := .venv
PY := $(VENV)/bin/python
DEPS := $(VENV)/.deps-installed
TOOLS := $(VENV)/.tools-installed
BUILT := $(VENV)/.tarvex-built
VENV_SITE := $(VENV)/lib/python3.9/site-packages
UV := $(VENV)/bin/uv
# zig alone, and its runtime built into its cache: see zig-runtime.
ZIG := $(VENV_SITE)/ziglang/zig
ZIG_INSTALLED := $(VENV)/.zig-installed
ZIG_RUNTIME := build/zig-cache/.runtime-built
# Only the C++ builds depend on these (and on the make files that set their
# flags); the Python package is copied, not compiled.
BUILD_FLAG_FILES := Makefile make/sweeps.mk make/sanitizers.mk make/wheel.mk make/aarch64.mk make/pythons.mk
CXX_SOURCES := $(BUILD_FLAG_FILES) pyproject.toml CMakeLists.txt $(shell find src -name '*.cpp' -o -name '*.h')
PY_SOURCES := $(shell find python -name '*.py' -o -name '*.pyi' -o -name py.typed -o -name '*.yaml')
ZIG_SOURCES := $(CXX_SOURCES) cmake/zig-toolchain.cmake

# Their rules take the variables above as prerequisites, so they come after
# them; aarch64.mk and pythons.mk before wheel.mk, whose test-wheel compiles
# the aarch64 objects and whose wheel target gathers every interpreter's.
include make/sweeps.mk       # which sweep variants are built and run here; test-sweeps
include make/suites.mk       # how pytest runs: the whole suite, and the tests over pinned sweeps
include make/sanitizers.mk   # ASan and UBSan builds by gcc and zig; test-sanitize
include make/aarch64.mk      # the aarch64 objects and module; test-aarch64 under qemu
include make/pythons.mk      # the wheels for CPython 3.10 to 3.13 and their venvs; test-pythons
include make/wheel.mk        # zig and its runtime; the release wheels; test-wheel
include make/debian11.mk     # test-wheel-debian11 in a Debian 11 chroot
include make/display.mk      # what Qt needs of the system for the napari tests; display-packages

# Every venv starts from the same interpreter.
%/bin/python:
	$(REQUIRE_PYTHON39)
	"$(PYTHON39)" -m venv $*

$(UV): requirements-tools.txt | $(PY)
	$(call pip,$(PY)) install $$(grep '^uv==' requirements-tools.txt)
	touch $@

$(DEPS): requirements.txt | $(UV)
	$(call install,$(PY)) -r requirements.txt
	touch $@

# The release toolchain, the linters and the documentation's builder.
$(TOOLS): requirements-tools.txt | $(DEPS)
	$(call install,$(PY)) -r requirements-tools.txt
	touch $@

.PHONY: help build test demo figures lint format docs bench bounds bench-large bench-browse clean

# Each target's line is the `## ` comment just above its first rule line.
## these lines: each target and what it does
help:
	@awk '/^## / { doc = substr($$0, 4); next } doc && /^[a-z][a-z0-9-]*:/ { sub(/:.*/, ""); \
	  if (FILENAME != file) { file = FILENAME; print file ":" } printf "  %-20s %s\n", $$0, doc } \
	  { doc = "" }' $(MAKEFILE_LIST)

# The module as a user's `pip install` of the sdist builds it, with the system
# compiler: the sdist, and one wheel built from it, in build/gcc-dist, which
# the packaging tests take as the distribution; the wheel installed into
# .venv; and the pinned sweeps beside it in the same build tree, build/gcc,
# which shares every object but the dispatch. The sdist is unpacked over the
# last one at a fixed path, build/gcc-source, and only the files that changed
# are copied, so that the tree rebuilds only what they touch.
GCC_WHEEL := build/gcc/.wheel-built
GCC_DIST := build/gcc-dist
GCC_SOURCE := build/gcc-source

$(GCC_WHEEL): $(DEPS) $(CXX_SOURCES) $(PY_SOURCES)
	rm -rf $(GCC_DIST) build/gcc-unpacked && mkdir -p build/gcc-unpacked $(GCC_SOURCE)
	$(PY) -m build --sdist --no-isolation --outdir $(GCC_DIST) . >/dev/null
	tar -xzf $(GCC_DIST)/tarvex-*.tar.gz -C build/gcc-unpacked --strip-components=1
	cd $(GCC_SOURCE) && find . -type f | while read -r f; do [ -e "../gcc-unpacked/$$f" ] || rm "$$f"; done
	$(VENV)/bin/cmake -E copy_directory_if_different build/gcc-unpacked $(GCC_SOURCE)
	$(call pip,$(PY)) wheel $(PIP_BUILD) --wheel-dir $(GCC_DIST) $(CS)build-dir=$(CURDIR)/build/gcc \
	  $(call test-sweeps-setting,$(SWEEPS) $(REFUSING_SWEEP)) ./$(GCC_SOURCE)
	$(call require-no-fma,build/gcc)
	touch $@

# Eigen's solver, and the lanes that must give its bits, hold no fused
# multiply-add, which rounds once where they round twice: Eigen compiled for
# FMA gives other bits. $(call require-no-fma,TREE) over a build tree's objects.
require-no-fma = @objects=$$(find $(1) \( -path '*tarvex_eigen.dir/*' -o -path '*laneSolver/*' \) -name '*.o'); \
  [ -n "$$objects" ] || { echo "error: no object of Eigen's solver or the lanes in $(1)" >&2; exit 1; }; \
  for o in $$objects; do if objdump -d "$$o" | grep -q '\bvfn\?m'; then echo "error: $$o holds a fused \
  multiply-add; build it without -mfma and with -ffp-contract=off" >&2; exit 1; fi; done; \
  echo "$(1): no fused multiply-add in $$(echo $$objects | wc -w) objects of the solvers"

$(BUILT): $(GCC_WHEEL)
	$(call pip,$(PY)) install --no-deps --force-reinstall $(GCC_DIST)/tarvex-*.whl
	touch $@

## the module built from the sdist by the system compiler, installed into .venv
build: $(BUILT)

## the module built, its pinned sweeps through the exactness tests and valgrind, the suite
test: $(BUILT) test-sweeps
	$(call suite,env TARVEX_DIST=$(CURDIR)/$(GCC_DIST) $(PY),,$(FILES))

# The demo in a venv of its own with only what it needs (requirements-demo.txt,
# the whole set, hence --no-deps), so that a first `make demo` installs no
# test tools; the module is built into it from the same sources.
VENV_DEMO := .venv-demo
PY_DEMO := $(VENV_DEMO)/bin/python

$(VENV_DEMO)/.deps-installed: requirements-demo.txt | $(PY_DEMO)
	$(call pip,$(PY_DEMO)) install --no-deps -r requirements-demo.txt
	touch $@

$(VENV_DEMO)/.tarvex-built: $(VENV_DEMO)/.deps-installed $(CXX_SOURCES) $(PY_SOURCES)
	$(call pip,$(PY_DEMO)) install $(PIP_BUILD) $(CS)build-dir=build/demo .
	touch $@

## examples/demo.py on a real MRI volume: prints each step and writes demo.png
demo: $(VENV_DEMO)/.tarvex-built
	$(PY_DEMO) examples/demo.py

# The pictures of the README and the guide, drawn again: the demo's, and the
# front page's command on the 1 mm MNI152 template that nilearn ships
# (README.md's block, word for word: tests/test_readme.py checks).
FIGURES := build/figures
## docs/demo.png and docs/vesselness.png drawn again, by the demo and by the README's tarvex-volume command
figures: $(VENV_DEMO)/.tarvex-built $(BUILT)
	$(PY_DEMO) examples/demo.py --output docs/demo.png
	rm -rf $(FIGURES) && mkdir -p $(FIGURES)
	$(PY) -c 'import nibabel; from nilearn import datasets; \
	  nibabel.save(datasets.load_mni152_template(resolution=1), "$(FIGURES)/scan.nii.gz")'
	cd $(FIGURES) && PATH=$(CURDIR)/$(VENV)/bin:$$PATH \
	tarvex-volume --hessian 1mm --hessian 2mm --hessian 3mm --normalize --measure vesselness \
	    --background-below 0.1 --quicklook scan.nii.gz vessels.zarr
	cp $(FIGURES)/vessels.zarr/vesselness.png docs/vesselness.png

LINTED_PYTHON = $(shell git ls-files '*.py' '*.pyi')
LINTED_CXX = $(shell git ls-files '*.cpp' '*.h')

# Every header compiles on its own: it includes what it uses. mypy reads
# tarvex_dask from python/, its engine from the stub there, without a build.
## ruff over the Python files, mypy over tarvex_dask, clang-format over the C++ files, each header on its own
lint: $(TOOLS)
	$(VENV)/bin/ruff check $(LINTED_PYTHON)
	$(VENV)/bin/ruff format --check $(LINTED_PYTHON)
	$(PY) -m mypy python/tarvex_dask
	$(VENV)/bin/clang-format --dry-run --Werror $(LINTED_CXX)
	@for header in $(filter %.h,$(LINTED_CXX)); do \
	  echo "#include \"$$header\"" | g++ -std=c++14 -fsyntax-only -Wall -Wextra -Werror -Wno-psabi -I . \
	    -I src $$($(PY) -m pybind11 --includes) -x c++ - || { echo "error: $$header does not compile on its own" >&2; exit 1; }; done; \
	  echo "every header compiles on its own"

## applies what make lint checks
format: $(TOOLS)
	$(VENV)/bin/ruff check --fix $(LINTED_PYTHON)
	$(VENV)/bin/ruff format $(LINTED_PYTHON)
	$(VENV)/bin/clang-format -i $(LINTED_CXX)

# Strict, so that a broken link or a page missing from the navigation fails.
## the user guide in docs/ as a static site in build/site, strict
docs: $(TOOLS)
	$(VENV)/bin/mkdocs build --strict --site-dir build/site

# The pinned rows of the table take the x86 variants that the processor
# supports; then vesselness on a real scan beside scikit-image's and ITK's,
# and the structure tensor beside scikit-image's and structure-tensor's.
## the performance table of docs/performance.md, then vesselness and the structure tensor beside other libraries
bench: $(BUILT)
	$(call report-skipped,bench)
	$(call install,$(PY)) -r requirements-bench.txt
	$(PY) benchmarks/bench.py
	$(PY) benchmarks/frangi.py
	$(PY) benchmarks/structure.py

# What bounds the AVX-512 sweep: llvm-mca on its innermost loops (Debian's
# llvm package), cache-resident against larger volumes, line-aligned loads.
## what bounds the AVX-512 sweep: llvm-mca, cache-resident volumes, aligned loads
bounds: $(BUILT)
	$(PY) benchmarks/bounds.py

## DIR=/path/with/80GB/free: the whole-organ jobs on a command-line dask cluster
bench-large: $(BUILT)
	@if [ -z "$(DIR)" ]; then echo "usage: make bench-large DIR=/path/with/80GB/free" >&2; exit 1; fi
	$(call install,$(PY)) -r requirements-bench.txt
	$(PY) benchmarks/large.py "$(DIR)"

# The browsing benchmark stores NGFF 0.5 shards, which need zarr 3, so it runs
# in the newest interpreter's venv, with the module built there by the system
# compiler (make test-pythons installs the release wheel there instead, of the
# same sources).
BROWSE_VENV := build/venv-$(NEWEST_PYTHON)
$(BROWSE_VENV)/.tarvex-built: $(BROWSE_VENV)/.deps-installed $(CXX_SOURCES) $(PY_SOURCES)
	rm -rf build/w313
	$(call pip,$(BROWSE_VENV)/bin/python) wheel $(PIP_BUILD) --wheel-dir build/w313 \
	  $(CS)build-dir=$(CURDIR)/build/py313 .
	$(call pip,$(BROWSE_VENV)/bin/python) install --no-deps --force-reinstall build/w313/tarvex-*.whl
	touch $@

## DIR=/path/with/15GB/free: a whole-organ result's planes and regions read from each layout, as a viewer reads
bench-browse: $(BROWSE_VENV)/.tarvex-built
	@if [ -z "$(DIR)" ]; then echo "usage: make bench-browse DIR=/path/with/15GB/free" >&2; exit 1; fi
	$(BROWSE_VENV)/bin/python benchmarks/browsing.py "$(DIR)"

## removes build/, dist/ and both venvs
clean:
	rm -rf build dist $(VENV) $(VENV_DEMO)
