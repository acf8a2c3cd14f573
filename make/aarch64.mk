# The module for aarch64: its objects, which test-wheel compiles, and
# test-aarch64, the portable tests under qemu. Included by the Makefile.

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
AARCH64_MODULE := build/aarch64-module/.built
AARCH64_OBJECTS := build/aarch64-objects/.built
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

# Every object that the tree's build.ninja names, unlinked: whatever units
# CMakeLists.txt gives either module.
$(AARCH64_OBJECTS): $(TOOLS) $(ZIG_SOURCES)
	$(call fresh-zig-tree,build/aarch64-objects)
	$(VENV)/bin/cmake -S . -B build/aarch64-objects -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	  -DPython_EXECUTABLE=$(CURDIR)/$(PY) -D$(ZIG_TOOLCHAIN:cmake.define.%=%) \
	  -DTARVEX_ZIG_TARGET=aarch64-linux-gnu.2.17 -DCMAKE_CXX_FLAGS=-Werror
	$(VENV)/bin/ninja -C build/aarch64-objects \
	  $$($(VENV)/bin/ninja -C build/aarch64-objects -t targets all | sed -n 's/\.o: .*/.o/p')
	touch $@

.PHONY: test-aarch64

## the portable tests on the aarch64 module under qemu (root, Debian's mirror)
test-aarch64: $(QEMU_AARCH64) $(AARCH64_ROOT)/usr/bin/python3.9 $(AARCH64_SITE)/.installed \
    $(AARCH64_MODULE)
	PYTHONPATH=build/aarch64-module/site:$(AARCH64_SITE) $(QEMU_AARCH64) -L $(AARCH64_ROOT) \
	  $(AARCH64_ROOT)/usr/bin/python3.9 $(PYTEST) -m "portable and not spawns" tests
