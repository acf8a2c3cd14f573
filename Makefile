# Quick start: `make demo`, `make test` and `make wheel`. Each creates a venv with
# Python 3.9 (.venv-demo for the demo, .venv for the rest), installs the pinned
# packages, builds the module and reuses it all next time.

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
# built on its own so that every one is tested here, whatever this machine
# picks; and generic, the build without the x86 dispatch that other
# architectures get. A build pinned to instructions that the processor lacks
# refuses every call, so only the variants it supports are built and run: the
# kernel lists a flag in /proc/cpuinfo only if the operating system also
# enables the registers it needs.
ALL_SWEEPS := scalar baseline avx2 avx512 generic
sweep-needs.avx2 := avx2
sweep-needs.avx512 := avx512f
CPU_FLAGS := $(shell grep -m1 '^flags' /proc/cpuinfo 2>/dev/null)
sweep-supported = $(if $(sweep-needs.$(1)),$(filter $(sweep-needs.$(1)),$(CPU_FLAGS)),yes)
SWEEPS := $(foreach s,$(ALL_SWEEPS),$(if $(call sweep-supported,$(s)),$(s)))
SWEEP_BUILDS := $(SWEEPS:%=build/sweep-%/.built)
# $(call report-skipped,WHAT): a line for each variant left out, and why.
report-skipped = @$(foreach s,$(filter-out $(SWEEPS),$(ALL_SWEEPS)),echo "$(1): skipped the \
  sweep pinned to $(s): $(if $(call sweep-supported,$(s)),it is not in SWEEPS,this processor \
  does not list $(sweep-needs.$(s)) in /proc/cpuinfo (it lacks the instructions or the \
  operating system does not enable them)$(comma) and the build would refuse every call)";) true
comma := ,

.PHONY: test test-sweeps test-sanitize test-numpy2 test-wheel test-wheel-debian11 test-aarch64 lint format demo bench bounds bench-large \
        build wheel clean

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

# The release toolchain and the linters, on top of the pinned packages.
TOOLS := $(VENV)/.tools-installed

$(TOOLS): requirements-tools.txt | $(DEPS)
	$(PY) -m pip install --disable-pip-version-check -q -r requirements-tools.txt
	touch $@

# $(call pinned-build,DIR,SETTINGS): the module with its sweep pinned to $*,
# built into build/DIR-$*/site; $(call sweep-tests,DIR,TESTS): the exactness
# tests, and any further TESTS, over each of those builds.
pinned-build = $(PY) -m pip install --disable-pip-version-check -q --no-build-isolation --no-deps \
  --upgrade --target build/$(1)-$*/site --config-settings=cmake.define.TARVEX_SWEEP=$* $(2) \
  --config-settings=build-dir=build/$(1)-$*/cmake .
sweep-tests = $(call report-skipped,$(1)); \
  for s in $(SWEEPS); do echo "$(1) $$s:"; \
  PYTHONPATH=build/$(1)-$$s/site TARVEX_PINNED_SWEEP=$$s $(PY) -m pytest -q -p no:cacheprovider \
    tests/test_moving_filters.py tests/test_properties.py $(2) || exit 1; done

build/sweep-%/.built: $(DEPS) $(SOURCES)
	$(call pinned-build,sweep)
	touch $@

test: $(BUILT) test-sweeps
	$(PY) -m pytest -q tests

# valgrind emulates no AVX-512: there the build pinned to it must refuse.
test-sweeps: $(SWEEP_BUILDS)
	$(call sweep-tests,sweep,tests/test_valgrind.py)

# AddressSanitizer and UndefinedBehaviorSanitizer: the module built with both
# into build/sanitize, and the whole suite run over it; each pinned sweep built
# so into build/sanitize-*, under the exactness tests; and the same with the
# release wheel's compiler, zig's clang, into build/zig-sanitize. The
# interpreter is not instrumented, so gcc's ASan runtime is preloaded into it,
# with libstdc++, whose exception functions ASan must find at start-up to
# intercept them. zig ships no ASan runtime, but its clang calls the same
# interface, so the zig build uses gcc's; its UBSan runtime it links in. (zig
# keeps only one sanitizer of a list: each gets its own -fsanitize. CMake's
# compiler checks build libraries, as a program would not link without it.)
SANITIZE_FLAGS := -fsanitize=address -fsanitize=undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
sanitize-env = LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1 \
  PYTHONMALLOC=malloc TARVEX_SANITIZED=1 PYTHONPATH=$(CURDIR)/build/$(1)/site
SANITIZE_ENV = $(call sanitize-env,sanitize)

# $(call sanitize-build,DIR,SETTINGS): the module built with the sanitizers
# into build/DIR/site, by g++ unless SETTINGS name another toolchain. These
# linker flags replace the toolchain's, so lazy binding is asked again.
sanitize-build = $(PY) -m pip install --disable-pip-version-check -q --no-build-isolation --no-deps \
  --upgrade --target build/$(1)/site --config-settings=cmake.build-type=RelWithDebInfo \
  $(or $(2),--config-settings=cmake.define.CMAKE_CXX_COMPILER=g++) \
  "--config-settings=cmake.define.CMAKE_CXX_FLAGS=$(SANITIZE_FLAGS)" \
  "--config-settings=cmake.define.CMAKE_MODULE_LINKER_FLAGS=-fsanitize=address -fsanitize=undefined -Wl,-z,lazy" \
  --config-settings=build-dir=build/$(1)/cmake .

build/sanitize/.built: $(DEPS) $(SOURCES)
	$(call sanitize-build,sanitize)
	touch $@

build/sanitize-%/.built: $(DEPS) $(SOURCES)
	$(call sanitize-build,sanitize-$*,--config-settings=cmake.define.CMAKE_CXX_COMPILER=g++ \
	  --config-settings=cmake.define.TARVEX_SWEEP=$*)
	touch $@

build/zig-sanitize/.built: $(TOOLS) $(SOURCES) cmake/zig-toolchain.cmake
	rm -rf build/zig-sanitize
	$(call sanitize-build,zig-sanitize,--config-settings=$(ZIG_TOOLCHAIN) \
	  --config-settings=cmake.define.CMAKE_TRY_COMPILE_TARGET_TYPE=STATIC_LIBRARY)
	touch $@

# --capture=sys leaves file descriptor 2 to the sanitizers, so that a report
# reaches the terminal before the abort ends pytest; the time limit ends a run
# whose worker process died of a report. Leaks are checked apart, on the short
# memcheck script with full stacks: lsan.supp names what the interpreter leaves.
SANITIZE_TESTS = ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
  timeout --kill-after=30 900 $(PY) -m pytest -q -p no:cacheprovider --capture=sys

test-sanitize: build/sanitize/.built $(SWEEPS:%=build/sanitize-%/.built) build/zig-sanitize/.built
	$(SANITIZE_ENV) $(SANITIZE_TESTS) tests
	$(SANITIZE_ENV) ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0 \
	  LSAN_OPTIONS=suppressions=tests/valgrind/lsan.supp:print_suppressions=0 \
	  $(PY) tests/valgrind/memcheck.py
	$(call report-skipped,sanitize)
	@for s in $(SWEEPS); do echo "sanitize $$s:"; \
	  $(call sanitize-env,sanitize-$$s) $(SANITIZE_TESTS) \
	    tests/test_moving_filters.py tests/test_properties.py || exit 1; done
	$(call sanitize-env,zig-sanitize) $(SANITIZE_TESTS) tests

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

# The demo in a venv of its own with only what it needs (requirements-demo.txt,
# the whole set, hence --no-deps), so that a first `make demo` installs no
# test tools; the module is built into it from the same sources.
VENV_DEMO := .venv-demo
PY_DEMO := $(VENV_DEMO)/bin/python

$(PY_DEMO):
	$(REQUIRE_PYTHON39)
	"$(PYTHON39)" -m venv $(VENV_DEMO)

$(VENV_DEMO)/.deps-installed: requirements-demo.txt | $(PY_DEMO)
	$(PY_DEMO) -m pip install --disable-pip-version-check -q --no-deps -r requirements-demo.txt
	touch $@

$(VENV_DEMO)/.tarvex-built: $(VENV_DEMO)/.deps-installed $(SOURCES)
	$(PY_DEMO) -m pip install --disable-pip-version-check -q --no-build-isolation --no-deps \
	  --config-settings=build-dir=build/demo .
	touch $@

demo: $(VENV_DEMO)/.tarvex-built
	$(PY_DEMO) examples/demo.py

# The release wheel: zig's clang builds the module for glibc 2.17 with its C++
# runtime linked in (cmake/zig-toolchain.cmake), auditwheel checks that nothing
# newer is needed and labels it manylinux2014. The sdist builds with the
# system's compiler, as `pip install .` does.
export ZIG_GLOBAL_CACHE_DIR := $(CURDIR)/build/zig-cache
export ZIG_LOCAL_CACHE_DIR := $(CURDIR)/build/zig-cache
ZIG_TOOLCHAIN = cmake.define.CMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/zig-toolchain.cmake
WHEEL_PLATFORM := manylinux_2_17_x86_64

wheel: $(TOOLS)
	rm -rf dist build/wheel
	$(PY) -m build --no-isolation --outdir build/wheel --config-setting=$(ZIG_TOOLCHAIN) .
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(PY) -m auditwheel repair --plat $(WHEEL_PLATFORM) --wheel-dir dist build/wheel/tarvex-*.whl
	cp build/wheel/tarvex-*.tar.gz dist/
	$(PY) -m auditwheel show dist/tarvex-*.whl | tee build/wheel/show.txt
	@tr -s ' \n' ' ' < build/wheel/show.txt | grep -q 'consistent with the following platform tag: "$(WHEEL_PLATFORM)"' \
	  || { echo "error: auditwheel does not find the wheel consistent with $(WHEEL_PLATFORM)" >&2; exit 1; }

# The wheel installed into a fresh venv with the pinned packages, and the whole
# suite run against it from outside the source tree's build; then each pinned
# sweep, built with the wheel's toolchain, through the exactness tests.
WHEEL_VENV := build/wheel-venv
ZIG_SWEEP_BUILDS := $(SWEEPS:%=build/zig-sweep-%/.built)
AARCH64_MODULE := build/aarch64-module/.built

# A fresh CMake cache each time, so that the toolchain file's flags apply.
build/zig-sweep-%/.built: $(TOOLS) $(SOURCES) cmake/zig-toolchain.cmake
	rm -rf build/zig-sweep-$*
	$(call pinned-build,zig-sweep,--config-settings=$(ZIG_TOOLCHAIN))
	touch $@

test-wheel: wheel $(ZIG_SWEEP_BUILDS) $(AARCH64_MODULE) $(BUILT)
	rm -rf $(WHEEL_VENV)
	"$(PYTHON39)" -m venv $(WHEEL_VENV)
	$(WHEEL_VENV)/bin/python -m pip install --disable-pip-version-check -q -r requirements.txt \
	  dist/tarvex-*$(WHEEL_PLATFORM).whl
	TARVEX_EXPECT_MODULE=$(CURDIR)/$(WHEEL_VENV)/lib/python3.9/site-packages \
	TARVEX_COMPARE_WITH=$(CURDIR)/$(VENV)/lib/python3.9/site-packages \
	  $(WHEEL_VENV)/bin/python -m pytest -q -p no:cacheprovider tests
	$(call sweep-tests,zig-sweep)

# The wheel on Debian 11 (glibc 2.31, its own Python 3.9), in a chroot that
# debootstrap makes in build/debian11; needs root and Debian's package mirror.
# The chroot trusts the certificates this machine trusts.
DEBIAN11 := build/debian11
DEBIAN11_RUN = chroot $(DEBIAN11) /usr/bin/env -i PATH=/usr/bin:/bin HOME=/root

test-wheel-debian11: wheel
	test -x $(DEBIAN11)/usr/bin/python3 || debootstrap --variant=minbase \
	  --include=python3,python3-venv,ca-certificates bullseye $(DEBIAN11) http://deb.debian.org/debian
	cp /etc/resolv.conf $(DEBIAN11)/etc/
	cp /etc/ssl/certs/ca-certificates.crt $(DEBIAN11)/etc/ssl/certs/
	rm -rf $(DEBIAN11)/tarvex && mkdir -p $(DEBIAN11)/tarvex && cp -r dist tests $(DEBIAN11)/tarvex/
	$(DEBIAN11_RUN) python3 -m venv /tarvex/venv
	$(DEBIAN11_RUN) /tarvex/venv/bin/pip install -q --cert /etc/ssl/certs/ca-certificates.crt \
	  $$(grep -E '^(numpy|scipy|pytest|hypothesis)==' requirements.txt) \
	  /tarvex/$$(ls dist/tarvex-*$(WHEEL_PLATFORM).whl)
	$(DEBIAN11_RUN) sh -c 'ldd --version | head -1; cd /tarvex && venv/bin/python -m pytest -q \
	  -p no:cacheprovider tests/test_module.py tests/test_refusals.py tests/test_moving_filters.py \
	  tests/test_hessian.py tests/test_properties.py'

# The module built for aarch64 by zig, with its generic sweep, warnings as
# errors: test-wheel builds it, as the x86 dispatch and the x86 floating-point
# control must stay out of other architectures' builds. test-aarch64 also runs
# the exactness tests on it under qemu's user-mode emulation: Debian 11's own
# aarch64 Python 3.9, unpacked by debootstrap into build/aarch64-root (qemu
# runs it through that root: no binfmt registration, no chroot), and the
# pinned aarch64 wheels. That needs root for apt-get and Debian's package
# mirror; about 9 min from nothing here. The tests that start another
# interpreter are left out, as qemu cannot follow a foreign binary's exec.
AARCH64_ROOT := build/aarch64-root
AARCH64_SITE := build/aarch64-site
AARCH64_TEST_PINS := numpy scipy pytest hypothesis attrs exceptiongroup iniconfig packaging pluggy \
  sortedcontainers tomli typing_extensions
QEMU_AARCH64 := /usr/bin/qemu-aarch64-static

$(QEMU_AARCH64):
	apt-get install -y -q qemu-user-static || (apt-get update -q && apt-get install -y -q qemu-user-static)

$(AARCH64_ROOT)/usr/bin/python3.9:
	rm -rf $(AARCH64_ROOT) && mkdir -p $(AARCH64_ROOT)
	debootstrap --foreign --arch=arm64 --variant=minbase --include=python3.9,libpython3.9-stdlib \
	  bullseye $(CURDIR)/$(AARCH64_ROOT) http://deb.debian.org/debian
	for deb in $(AARCH64_ROOT)/var/cache/apt/archives/*.deb; do dpkg -x "$$deb" $(AARCH64_ROOT); done

$(AARCH64_SITE)/.installed: requirements.txt | $(DEPS)
	rm -rf $(AARCH64_SITE)
	$(PY) -m pip install --disable-pip-version-check -q --target $(AARCH64_SITE) --no-deps \
	  --platform manylinux2014_aarch64 --python-version 39 --implementation cp --only-binary=:all: \
	  $$(grep -E '^($(subst $(eval) ,|,$(AARCH64_TEST_PINS)))==' requirements.txt)
	touch $@

$(AARCH64_MODULE): $(TOOLS) $(SOURCES) cmake/zig-toolchain.cmake
	$(PY) -m pip install --disable-pip-version-check -q --no-build-isolation --no-deps --upgrade \
	  --target build/aarch64-module/site --config-settings=$(ZIG_TOOLCHAIN) \
	  --config-settings=cmake.define.TARVEX_ZIG_TARGET=aarch64-linux-gnu.2.17 \
	  --config-settings=cmake.define.CMAKE_CXX_FLAGS=-Werror \
	  --config-settings=cmake.define.PYTHON_MODULE_EXTENSION=.cpython-39-aarch64-linux-gnu.so \
	  --config-settings=build-dir=build/aarch64-module/cmake .
	touch $@

test-aarch64: $(QEMU_AARCH64) $(AARCH64_ROOT)/usr/bin/python3.9 $(AARCH64_SITE)/.installed \
    $(AARCH64_MODULE)
	PYTHONPATH=build/aarch64-module/site:$(AARCH64_SITE) $(QEMU_AARCH64) -L $(AARCH64_ROOT) \
	  $(AARCH64_ROOT)/usr/bin/python3.9 -m pytest -q -p no:cacheprovider tests/test_moving_filters.py \
	  tests/test_hessian.py tests/test_properties.py tests/test_refusals.py tests/test_64bit_indexing.py

LINTED_PYTHON = $(shell git ls-files '*.py' '*.pyi')
LINTED_CXX = $(shell git ls-files '*.cpp' '*.h')

lint: $(TOOLS)
	$(VENV)/bin/ruff check $(LINTED_PYTHON)
	$(VENV)/bin/ruff format --check $(LINTED_PYTHON)
	$(VENV)/bin/clang-format --dry-run --Werror $(LINTED_CXX)

format: $(TOOLS)
	$(VENV)/bin/ruff check --fix $(LINTED_PYTHON)
	$(VENV)/bin/ruff format $(LINTED_PYTHON)
	$(VENV)/bin/clang-format -i $(LINTED_CXX)

# The pinned rows of the table take the x86 variants that the processor supports.
bench: $(BUILT) $(filter-out build/sweep-generic/.built,$(SWEEP_BUILDS))
	$(call report-skipped,bench)
	$(PY) benchmarks/bench.py

# What bounds the AVX-512 sweep: llvm-mca on its innermost loops (Debian's
# llvm package), cache-resident against larger volumes, line-aligned loads.
bounds: $(BUILT)
	$(PY) benchmarks/bounds.py

# Whole-organ size on a command-line dask cluster; DIR needs about 30 GB free.
bench-large: $(BUILT)
	@if [ -z "$(DIR)" ]; then echo "usage: make bench-large DIR=/path/with/30GB/free" >&2; exit 1; fi
	$(PY) benchmarks/large.py "$(DIR)"

clean:
	rm -rf build dist $(VENV) $(VENV_NUMPY2) $(VENV_DEMO)
