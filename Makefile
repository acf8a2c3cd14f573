# Quick start: `make demo`, `make test`, `make wheel` and `make docs`. Each
# creates a venv with Python 3.9 (.venv-demo for the demo, .venv for the rest),
# installs the pinned packages, builds the module and reuses it all next time.
# CONTRIBUTING.md says what each target tests and where.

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
# Only the C++ builds depend on these (and on this file, which sets their
# flags); the Python package is copied, not compiled.
CXX_SOURCES := Makefile pyproject.toml CMakeLists.txt $(shell find src -name '*.cpp' -o -name '*.h')
PY_SOURCES := $(shell find python -name '*.py' -o -name '*.pyi')
ZIG_SOURCES := $(CXX_SOURCES) cmake/zig-toolchain.cmake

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

# The sweep variants that the processor chooses between at run time, each
# also built pinned so that every one is tested here, whatever this machine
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
SWEEPS := $(strip $(foreach s,$(ALL_SWEEPS),$(if $(call sweep-supported,$(s)),$(s))))
# Each build tree holds them beside its module, in sweep-NAME/; build/gcc also
# the AVX-512 one where the processor lacks it, whose refusal is then tested.
# strip: a list that ends with an empty word gives CMake an empty sweep.
test-sweeps-setting = "$(CS)cmake.define.TARVEX_TEST_SWEEPS=$(subst $(space),;,$(strip $(1)))"
TEST_SWEEPS = $(call test-sweeps-setting,$(SWEEPS))
REFUSING_SWEEP := $(filter-out $(SWEEPS),avx512)
# A build that chooses at run time takes the widest sweep here, and the scalar
# one for arrays that overlap: it never runs the others.
AUTOMATIC_SWEEP := $(lastword $(filter baseline avx2 avx512,$(SWEEPS)))
AUTOMATIC_UNRUN := $(filter-out scalar $(AUTOMATIC_SWEEP),baseline avx2 avx512)
# The build pinned to that sweep runs the same objects down the same paths as
# the module itself, which the suites over the module test: the pinned runs
# leave it out. Not under valgrind, which emulates no AVX-512: there the build
# pinned to it must refuse, while the module falls back.
PINNED_RUNS := $(filter-out $(AUTOMATIC_SWEEP),$(SWEEPS))
PINNED_VALGRIND_RUNS := $(filter-out $(filter-out avx512,$(AUTOMATIC_SWEEP)),$(SWEEPS))
# $(call report-skipped,WHAT): a line for each variant left out, and why.
report-skipped = @$(foreach s,$(filter-out $(SWEEPS),$(ALL_SWEEPS)),echo "$(1): skipped the \
  sweep pinned to $(s): $(if $(call sweep-supported,$(s)),it is not in SWEEPS,this processor \
  does not list $(sweep-needs.$(s)) in /proc/cpuinfo (it lacks the instructions or the \
  operating system does not enable them)$(comma) and the build would refuse every call)";) true

# The sweep lists and the CMake settings they become, one per line, for the
# test that runs this logic for processors with and without each instruction
# set: `make -s sweep-settings CPU_FLAGS="..."`.
sweep-settings:
	@printf '%s\n' "SWEEPS=$(SWEEPS)" "REFUSING_SWEEP=$(REFUSING_SWEEP)" \
	  "AUTOMATIC_SWEEP=$(AUTOMATIC_SWEEP)" "AUTOMATIC_UNRUN=$(AUTOMATIC_UNRUN)" \
	  "PINNED_RUNS=$(PINNED_RUNS)" "PINNED_VALGRIND_RUNS=$(PINNED_VALGRIND_RUNS)" \
	  $(call test-sweeps-setting,$(SWEEPS) $(REFUSING_SWEEP)) $(TEST_SWEEPS) \
	  "$(CS)cmake.define.TARVEX_COMPILE_ONLY_SWEEPS=$(subst $(space),;,$(strip $(REFUSING_SWEEP)))" \
	  "$(CS)cmake.define.TARVEX_COMPILE_ONLY_SWEEPS=$(subst $(space),;,$(strip $(AUTOMATIC_UNRUN)))"

# The tests, by the markers that tests/conftest.py defines. $(call
# suite,PYTHON,MARKERS,FLAGS): those MARKERS select (all if empty) over every
# core, then the timing-sensitive ones alone (pytest's 5: none selected).
# Whole-suite runs keep a file on one worker (FILES), so that its cluster or
# distribution is made once.
FILES := --dist loadfile
JOBS ?= $(shell nproc)
PYTEST := -m pytest -q -p no:cacheprovider
marked = -m "$(1)$(if $(2), and ($(2)))"
suite = $(1) $(PYTEST) $(3) -n $(JOBS) $(call marked,not serial,$(2)) tests \
  && { $(1) $(PYTEST) $(3) $(call marked,serial,$(2)) tests || [ $$? -eq 5 ]; }
# $(sweep-tests): the tests over the pinned builds, a process for each build,
# all at once, each's report printed as it ends. (Spread over the cores
# instead, one build's slowest test leaves the others idle.) The target whose
# recipe holds it names the run, private so that its prerequisites never see
# the names:
#   SWEEP_TREE     the build tree whose sweep-NAME/ hold the pinned builds
#   SWEEP_REPORT   what the reports and build/logs/ files are headed with
#   SWEEP_MARKERS  the tests run
#   SWEEP_ENV      the environment they run in
#   SWEEP_PYTEST   pytest's further flags
#   SWEEP_RUNS     the builds run (PINNED_RUNS if empty)
sweep-log = build/logs/$(subst $(space),-,$(1))-$(2).txt
sweep-runs = $(or $(SWEEP_RUNS),$(PINNED_RUNS))
sweep-tests = $(call report-skipped,$(SWEEP_REPORT)); $(foreach s,$(filter-out $(sweep-runs),$(SWEEPS)),echo \
  "$(SWEEP_REPORT): left out the sweep pinned to $(s): the module chooses it here, and the suite over the \
  module runs it";) mkdir -p build/logs; printf '%s\n' $(sweep-runs) | xargs -P 0 -I{} \
  $(SHELL) -c 'env $(SWEEP_ENV) PYTHONPATH=$(CURDIR)/$(SWEEP_TREE)/sweep-{} TARVEX_PINNED_SWEEP={} $(TIME_LIMIT) \
    $(PY) $(PYTEST) $(SWEEP_PYTEST) -m "$(SWEEP_MARKERS)" tests > $(call sweep-log,$(SWEEP_REPORT),{}) 2>&1; \
    status=$$?; echo "$(SWEEP_REPORT) {}:"; cat $(call sweep-log,$(SWEEP_REPORT),{}); [ $$status -eq 0 ]'
# Ends a run whose worker died without a word, as one does of a sanitizer's report.
TIME_LIMIT := timeout --kill-after=30 1200

.PHONY: sweep-settings zig-runtime test test-sweeps test-sanitize test-wheel test-wheel-debian11 test-aarch64 \
        lint format docs demo bench bounds bench-large build wheel clean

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

build: $(BUILT)

test: $(BUILT) test-sweeps
	$(call suite,env TARVEX_DIST=$(CURDIR)/$(GCC_DIST) $(PY),,$(FILES))

# The exactness tests over each pinned sweep; valgrind too, which emulates no
# AVX-512: there the build pinned to it must refuse, as it must on a processor
# without AVX-512, where it is built only for that.
test-sweeps: private SWEEP_TREE = build/gcc
test-sweeps: private SWEEP_REPORT = sweep
test-sweeps: private SWEEP_MARKERS = exactness or valgrind
test-sweeps: private SWEEP_RUNS = $(PINNED_VALGRIND_RUNS)
test-sweeps: $(BUILT)
	$(sweep-tests)
	$(if $(REFUSING_SWEEP),PYTHONPATH=build/gcc/sweep-avx512 $(PY) tests/valgrind/refusal.py && \
	  PYTHONPATH=$(CURDIR)/build/gcc/sweep-avx512 TARVEX_PINNED_SWEEP=avx512 $(PY) $(PYTEST) -m valgrind tests)

# AddressSanitizer and UndefinedBehaviorSanitizer, by gcc (the sdist's
# compiler) into build/sanitize with its pinned sweeps, and by the release
# wheel's compiler, zig's clang, into build/zig-sanitize. The interpreter is
# not instrumented, so gcc's ASan runtime is preloaded into it, with
# libstdc++, whose exception functions ASan must find at start-up to
# intercept them. zig ships no ASan runtime, but its clang calls the same
# interface, so the zig build uses gcc's; its UBSan runtime it links in. zig
# keeps only one sanitizer of a list, so each gets its own -fsanitize.
SANITIZE_FLAGS := -fsanitize=address -fsanitize=undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
# These linker flags replace the toolchain's, so lazy binding is asked again.
SANITIZE_LINK := -fsanitize=address -fsanitize=undefined -Wl,-z,lazy
# $(call sanitize-build,DIR,UNRUN,SETTINGS): the module into build/DIR/site, its
# tree in build/DIR/cmake. -O1, as the sanitizers advise: -O2 took 2.5 times as
# long to compile the instrumented sweeps. Line tables (-g1) are all that the
# reports' stacks need, at two thirds of the compile time of full debug
# information. The UNRUN sweeps, which no test there runs, are only compiled,
# unoptimised.
sanitize-build = $(call pip,$(PY)) install $(PIP_BUILD) --upgrade --target build/$(1)/site \
  $(CS)cmake.build-type=RelWithDebInfo "$(CS)cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  "$(CS)cmake.define.TARVEX_COMPILE_ONLY_SWEEPS=$(subst $(space),;,$(strip $(2)))" \
  "$(CS)cmake.define.CMAKE_CXX_FLAGS=$(SANITIZE_FLAGS)" \
  "$(CS)cmake.define.CMAKE_MODULE_LINKER_FLAGS=$(SANITIZE_LINK)" $(CS)build-dir=build/$(1)/cmake $(3) .
# A dropped -fsanitize leaves a build that passes every test unchecked, so each
# module must call into both runtimes.
require-sanitizers = @for so in $(1); do for symbol in __asan_report_load __ubsan_handle_; do \
  nm "$$so" | grep -q "$$symbol" || { echo "error: $$so has no $$symbol* symbol: it was built \
  without that sanitizer" >&2; exit 1; }; done; echo "$$so calls both sanitizers"; done
# The interpreter with the runtime preloaded. --capture=sys leaves file
# descriptor 2 to the sanitizers, so that a report reaches the terminal before
# the abort ends pytest.
SANITIZE_ENV = LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libstdc++.so)" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:abort_on_error=1 \
  PYTHONMALLOC=malloc TARVEX_SANITIZED=1
# $(call sanitized,SITE): it, with the build at SITE first on the path.
sanitized = env $(SANITIZE_ENV) ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 PYTHONPATH=$(CURDIR)/$(1) \
  $(TIME_LIMIT) $(PY)

build/sanitize/.built: $(DEPS) $(CXX_SOURCES) $(PY_SOURCES)
	$(call sanitize-build,sanitize,$(REFUSING_SWEEP),$(CS)cmake.define.CMAKE_CXX_COMPILER=g++ $(TEST_SWEEPS))
	$(call require-sanitizers,build/sanitize/site/tarvex*.so build/sanitize/cmake/sweep-*/tarvex*.so)
	touch $@

build/zig-sanitize/.built: $(TOOLS) $(ZIG_RUNTIME) $(ZIG_SOURCES) $(PY_SOURCES)
	rm -rf build/zig-sanitize
	$(call sanitize-build,zig-sanitize,$(AUTOMATIC_UNRUN),$(CS)$(ZIG_TOOLCHAIN))
	$(call require-sanitizers,build/zig-sanitize/site/tarvex*.so)
	touch $@

# The tests that call the module directly; the dask, pipeline and demo tests
# make the same calls. Leaks are checked apart, on the short memcheck script
# with full stacks: lsan.supp names what the interpreter leaves.
test-sanitize: private SWEEP_TREE = build/sanitize/cmake
test-sanitize: private SWEEP_REPORT = sanitize
test-sanitize: private SWEEP_MARKERS = exactness
test-sanitize: private SWEEP_ENV = $(SANITIZE_ENV) ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
test-sanitize: private SWEEP_PYTEST = --capture=sys
test-sanitize: build/sanitize/.built build/zig-sanitize/.built
	$(call suite,$(call sanitized,build/sanitize/site),not pipeline,--capture=sys)
	env $(SANITIZE_ENV) ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:fast_unwind_on_malloc=0 \
	  LSAN_OPTIONS=suppressions=tests/valgrind/lsan.supp:print_suppressions=0 PYTHONPATH=build/sanitize/site \
	  $(PY) tests/valgrind/memcheck.py
	$(sweep-tests)
	$(call suite,$(call sanitized,build/zig-sanitize/site),not pipeline,--capture=sys)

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

demo: $(VENV_DEMO)/.tarvex-built
	$(PY_DEMO) examples/demo.py

# The release wheel: zig's clang builds the module for glibc 2.17 with its C++
# runtime linked in (cmake/zig-toolchain.cmake), auditwheel checks that nothing
# newer is needed and labels it manylinux2014. The sdist builds with the
# system's compiler, as `pip install .` does; `make test` builds a wheel from
# it. test-wheel adds the pinned sweeps to the wheel's build tree, build/zig.
export ZIG_GLOBAL_CACHE_DIR := $(CURDIR)/build/zig-cache
export ZIG_LOCAL_CACHE_DIR := $(CURDIR)/build/zig-cache
ZIG_TOOLCHAIN = cmake.define.CMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/zig-toolchain.cmake
WHEEL_PLATFORM := manylinux_2_17_x86_64
# A fresh CMake cache when the toolchain file changes, so that its flags apply.
fresh-zig-tree = if [ -e $(1) ] && [ cmake/zig-toolchain.cmake -nt $(1) ]; then rm -rf $(1); fi

# zig builds its C++ runtime for a target at the first link there, and its
# UBSan runtime at the first sanitized one, into the cache, which optimised
# builds share: two and a half minutes on one core, most of a build of the
# module. zig-runtime has it build both on a file of its own, which needs
# only zig, so that CI can do it beside other work. The target is the
# toolchain file's.
$(ZIG_INSTALLED): requirements-tools.txt | $(UV)
	$(call install,$(PY)) --no-deps $$(grep '^ziglang==' requirements-tools.txt)
	touch $@

$(ZIG_RUNTIME): $(ZIG_INSTALLED)
	mkdir -p build/zig-runtime
	printf '#include <string>\nstd::string copy(const char *text) { return text; }\n' > build/zig-runtime/copy.cpp
	$(ZIG) c++ -target x86_64-linux-gnu.2.17 -O1 -fsanitize=undefined -fPIC -shared \
	  -o build/zig-runtime/copy.so build/zig-runtime/copy.cpp
	touch $@

zig-runtime: $(ZIG_RUNTIME)

wheel: $(TOOLS) $(ZIG_RUNTIME)
	rm -rf dist build/wheel
	$(call fresh-zig-tree,build/zig)
	$(PY) -m build --sdist --no-isolation --outdir dist .
	$(call pip,$(PY)) wheel $(PIP_BUILD) --wheel-dir build/wheel $(CS)$(ZIG_TOOLCHAIN) $(CS)build-dir=build/zig \
	  $(WHEEL_SETTINGS) .
	$(call require-no-fma,build/zig)
	PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(PY) -m auditwheel repair --plat $(WHEEL_PLATFORM) --wheel-dir dist build/wheel/tarvex-*.whl
	$(PY) -m auditwheel show dist/tarvex-*.whl | tee build/wheel/show.txt
	@tr -s ' \n' ' ' < build/wheel/show.txt | grep -q 'consistent with the following platform tag: "$(WHEEL_PLATFORM)"' \
	  || { echo "error: auditwheel does not find the wheel consistent with $(WHEEL_PLATFORM)" >&2; exit 1; }

# The wheel installed into a venv of its own with the pins of requirements.txt
# but numpy==2.0.2, and the whole suite run against it there, every warning an
# error, its distribution tests on the release files in dist/: `make test`
# runs the suite under NumPy 1.26, on the system compiler's build. Then each
# pinned sweep, built with the wheel's toolchain, through the exactness tests.
WHEEL_VENV := build/wheel-venv
WHEEL_SITE := $(WHEEL_VENV)/lib/python3.9/site-packages
AARCH64_MODULE := build/aarch64-module/.built
AARCH64_OBJECTS := build/aarch64-objects/.built

# The venv holds NumPy 2 and the wheel; every other pin it takes from .venv,
# whose packages a .pth file adds after its own: the same files, installed once.
$(WHEEL_VENV)/.deps-installed: $(DEPS) | $(WHEEL_VENV)/bin/python
	$(call install,$(WHEEL_VENV)/bin/python) --no-deps numpy==2.0.2
	echo 'import site; site.addsitedir("$(CURDIR)/$(VENV_SITE)")' \
	  > $(WHEEL_SITE)/pinned-packages.pth
	touch $@

# WHEEL_SETTINGS reaches the wheel built for it, a prerequisite.
test-wheel: WHEEL_SETTINGS = $(TEST_SWEEPS)
test-wheel: private SWEEP_TREE = build/zig
test-wheel: private SWEEP_REPORT = zig sweep
test-wheel: private SWEEP_MARKERS = exactness
test-wheel: wheel $(WHEEL_VENV)/.deps-installed $(AARCH64_OBJECTS) $(BUILT)
	$(call pip,$(WHEEL_VENV)/bin/python) install --no-deps --force-reinstall dist/tarvex-*$(WHEEL_PLATFORM).whl
	$(call suite,env TARVEX_EXPECT_MODULE=$(CURDIR)/$(WHEEL_SITE) \
	  TARVEX_COMPARE_WITH=$(CURDIR)/$(VENV_SITE) TARVEX_DIST=$(CURDIR)/dist \
	  $(WHEEL_VENV)/bin/python,,$(FILES) -W error)
	$(sweep-tests)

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
	$(DEBIAN11_RUN) sh -c 'ldd --version | head -1; cd /tarvex && venv/bin/python $(PYTEST) -m portable tests'

# The module built for aarch64 by zig, with its generic sweep, warnings as
# errors, as the x86 dispatch and the x86 floating-point control must stay out
# of other architectures' builds. test-wheel compiles every object of it
# without linking them: the link would first have zig build its C++ runtime
# for aarch64, two minutes on one core, and a shared module's link, which
# leaves symbols to the loader, checks nothing more. test-aarch64 builds the
# module and runs the portable tests on it under qemu's user-mode emulation: Debian 11's own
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
	$(call pip,$(PY)) install --target $(AARCH64_SITE) --no-deps \
	  --platform manylinux2014_aarch64 --python-version 39 --implementation cp --only-binary=:all: \
	  $$(grep -E '^($(subst $(space),|,$(AARCH64_TEST_PINS)))==' requirements.txt)
	touch $@

$(AARCH64_MODULE): $(TOOLS) $(ZIG_SOURCES)
	$(call fresh-zig-tree,build/aarch64-module)
	$(call pip,$(PY)) install $(PIP_BUILD) --upgrade --target build/aarch64-module/site $(CS)$(ZIG_TOOLCHAIN) \
	  $(CS)cmake.define.TARVEX_ZIG_TARGET=aarch64-linux-gnu.2.17 $(CS)cmake.define.CMAKE_CXX_FLAGS=-Werror \
	  $(CS)cmake.define.PYTHON_MODULE_EXTENSION=.cpython-39-aarch64-linux-gnu.so \
	  $(CS)build-dir=build/aarch64-module/cmake .
	touch $@

ENGINE_OBJECTS := engine/module engine/correlate1d engine/hessianLanes engine/moving vectorUnits \
  $(foreach unit,correlate lineSources baseline avx2 avx512,passes/$(unit)) \
  $(foreach unit,dispatch baseline avx2 avx512,laneSolver/$(unit))

$(AARCH64_OBJECTS): $(TOOLS) $(ZIG_SOURCES)
	$(call fresh-zig-tree,build/aarch64-objects)
	$(VENV)/bin/cmake -S . -B build/aarch64-objects -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	  -DPython_EXECUTABLE=$(CURDIR)/$(PY) -D$(ZIG_TOOLCHAIN:cmake.define.%=%) \
	  -DTARVEX_ZIG_TARGET=aarch64-linux-gnu.2.17 -DCMAKE_CXX_FLAGS=-Werror
	$(VENV)/bin/ninja -C build/aarch64-objects tarvex_common tarvex_eigen tarvex_sweeps \
	  CMakeFiles/tarvex.dir/src/sweep/dispatch.cpp.o $(ENGINE_OBJECTS:%=CMakeFiles/tarvex_engine.dir/src/%.cpp.o)
	touch $@

test-aarch64: $(QEMU_AARCH64) $(AARCH64_ROOT)/usr/bin/python3.9 $(AARCH64_SITE)/.installed \
    $(AARCH64_MODULE)
	PYTHONPATH=build/aarch64-module/site:$(AARCH64_SITE) $(QEMU_AARCH64) -L $(AARCH64_ROOT) \
	  $(AARCH64_ROOT)/usr/bin/python3.9 $(PYTEST) -m "portable and not spawns" tests

LINTED_PYTHON = $(shell git ls-files '*.py' '*.pyi')
LINTED_CXX = $(shell git ls-files '*.cpp' '*.h')

# Every header compiles on its own: it includes what it uses.
lint: $(TOOLS)
	$(VENV)/bin/ruff check $(LINTED_PYTHON)
	$(VENV)/bin/ruff format --check $(LINTED_PYTHON)
	$(VENV)/bin/clang-format --dry-run --Werror $(LINTED_CXX)
	@for header in $(filter %.h,$(LINTED_CXX)); do \
	  echo "#include \"$$header\"" | g++ -std=c++14 -fsyntax-only -Wall -Wextra -Werror -Wno-psabi -I . \
	    -I src $$($(PY) -m pybind11 --includes) -x c++ - || { echo "error: $$header does not compile on its own" >&2; exit 1; }; done; \
	  echo "every header compiles on its own"

format: $(TOOLS)
	$(VENV)/bin/ruff check --fix $(LINTED_PYTHON)
	$(VENV)/bin/ruff format $(LINTED_PYTHON)
	$(VENV)/bin/clang-format -i $(LINTED_CXX)

# The user guide in docs/ as a static site in build/site; strict, so that a
# broken link or a page missing from the navigation fails.
docs: $(TOOLS)
	$(VENV)/bin/mkdocs build --strict --site-dir build/site

# The pinned rows of the table take the x86 variants that the processor
# supports; then vesselness on a real scan beside scikit-image's and ITK's.
bench: $(BUILT)
	$(call report-skipped,bench)
	$(call install,$(PY)) -r requirements-bench.txt
	$(PY) benchmarks/bench.py
	$(PY) benchmarks/frangi.py

# What bounds the AVX-512 sweep: llvm-mca on its innermost loops (Debian's
# llvm package), cache-resident against larger volumes, line-aligned loads.
bounds: $(BUILT)
	$(PY) benchmarks/bounds.py

# Whole-organ size on a command-line dask cluster; DIR needs about 30 GB free.
bench-large: $(BUILT)
	@if [ -z "$(DIR)" ]; then echo "usage: make bench-large DIR=/path/with/30GB/free" >&2; exit 1; fi
	$(call install,$(PY)) -r requirements-bench.txt
	$(PY) benchmarks/large.py "$(DIR)"

clean:
	rm -rf build dist $(VENV) $(VENV_DEMO)
