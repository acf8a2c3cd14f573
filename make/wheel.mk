# The release wheels, built by zig for glibc 2.17, and test-wheel, the contract
# tests against 3.9's under NumPy 2; zig and its runtime, which the sanitized zig build
# shares. Included by the Makefile, after aarch64.mk (test-wheel compiles the
# aarch64 objects) and pythons.mk (the other interpreters' wheels).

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

.PHONY: zig-runtime wheel test-wheel

## zig's C++ and UBSan runtimes built into its cache, which CI runs beside lint
zig-runtime: $(ZIG_RUNTIME)

## dist/: the sdist and the manylinux2014 wheels for CPython 3.9 to 3.13, checked by auditwheel
wheel: $(TOOLS) $(ZIG_RUNTIME) $(OTHER_WHEELS)
	rm -rf dist build/wheel
	$(call fresh-zig-tree,build/zig)
	$(PY) -m build --sdist --no-isolation --outdir dist .
	$(call pip,$(PY)) wheel $(PIP_BUILD) --wheel-dir build/wheel/raw $(CS)$(ZIG_TOOLCHAIN) $(CS)build-dir=build/zig \
	  $(WHEEL_SETTINGS) .
	$(call require-no-fma,build/zig)
	$(call repair-wheel,build/wheel/raw,build/wheel)
	cp build/wheel/tarvex-*.whl $(OTHER_WHEELS:%/.built=%/tarvex-*.whl) dist/

# The wheel installed into a venv of its own with the pins of requirements.txt
# but numpy==2.0.2, and the contract tests run against it there (as on the
# other interpreters' wheels), every warning an error, its distribution tests
# on the release files in dist/: `make test` runs the whole suite under NumPy
# 1.26, on the system compiler's build, and test-pythons the whole suite on
# 3.13's wheel under NumPy 2. Then each pinned sweep, built with the wheel's
# toolchain, through the exactness tests.
WHEEL_VENV := build/wheel-venv
WHEEL_SITE := $(WHEEL_VENV)/lib/python3.9/site-packages

# The venv holds NumPy 2 and the wheel; every other pin it takes from .venv,
# whose packages a .pth file adds after its own: the same files, installed once.
$(WHEEL_VENV)/.deps-installed: $(DEPS) | $(WHEEL_VENV)/bin/python
	$(call install,$(WHEEL_VENV)/bin/python) --no-deps numpy==2.0.2
	echo 'import site; site.addsitedir("$(CURDIR)/$(VENV_SITE)")' \
	  > $(WHEEL_SITE)/pinned-packages.pth
	touch $@

# WHEEL_SETTINGS reaches the wheel built for it, a prerequisite.
## the contract tests against 3.9's release wheel under NumPy 2, its pinned sweeps, the aarch64 objects
test-wheel: WHEEL_SETTINGS = $(TEST_SWEEPS)
test-wheel: private SWEEP_TREE = build/zig
test-wheel: private SWEEP_REPORT = zig sweep
test-wheel: private SWEEP_MARKERS = exactness
test-wheel: wheel $(WHEEL_VENV)/.deps-installed $(AARCH64_OBJECTS) $(BUILT)
	$(call pip,$(WHEEL_VENV)/bin/python) install --no-deps --force-reinstall dist/tarvex-*-cp39-*$(WHEEL_PLATFORM).whl
	$(call suite,env TARVEX_EXPECT_MODULE=$(CURDIR)/$(WHEEL_SITE) \
	  TARVEX_COMPARE_WITH=$(CURDIR)/$(VENV_SITE) TARVEX_DIST=$(CURDIR)/dist \
	  $(WHEEL_VENV)/bin/python,contract,$(FILES) -W error)
	$(sweep-tests)
