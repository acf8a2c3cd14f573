# The module for the other interpreters, CPython 3.10 to 3.13: the same
# source, built by zig into a wheel for each, and test-pythons, which tests
# each wheel in a venv of that interpreter with its own pins
# (requirements-3.X.txt). Included by the Makefile, after wheel.mk.
OTHER_PYTHONS := 3.10 3.11 3.12 3.13
# The one whose venv runs the whole suite; the others run the contract tests.
NEWEST_PYTHON := 3.13

# $(call find-python,VERSION): the first interpreter that really is that
# CPython, as PYTHON39 is found.
find-python = $(shell for p in python$(1) $$HOME/.pyenv/versions/$(1).*/bin/python$(1) \
                /usr/local/bin/python$(1) /usr/bin/python$(1); do \
              if "$$p" -c 'import sys; assert sys.version_info[:2] == ($(subst .,$(comma),$(1)))' >/dev/null 2>&1; \
              then echo "$$p"; break; fi; done)

# Each interpreter's venv lies in build/, with its pins; only the wheel's
# build tools and the tests use it.
build/venv-%/bin/python:
	@python="$(call find-python,$*)"; if [ -z "$$python" ]; then echo "error: python$* not found; \
	  install CPython $* or leave its wheel out with OTHER_PYTHONS=..." >&2; exit 1; fi; "$$python" -m venv build/venv-$*

build/venv-%/.deps-installed: requirements-%.txt | build/venv-%/bin/python $(UV)
	$(call install,build/venv-$*/bin/python) -r requirements-$*.txt
	touch $@

# $(call repair-wheel,FROM,TO): auditwheel labels the wheel in FROM
# manylinux2014 into TO, and must find it consistent with that tag.
repair-wheel = PATH="$(CURDIR)/$(VENV)/bin:$$PATH" $(PY) -m auditwheel repair --plat $(WHEEL_PLATFORM) \
    --wheel-dir $(2) $(1)/tarvex-*.whl \
  && $(PY) -m auditwheel show $(2)/tarvex-*.whl | tee $(1)/show.txt \
  && tr -s ' \n' ' ' < $(1)/show.txt | grep -q 'consistent with the following platform tag: "$(WHEEL_PLATFORM)"' \
    || { echo "error: auditwheel does not find $(2)'s wheel consistent with $(WHEEL_PLATFORM)" >&2; exit 1; }

# Built by zig from the 3.9 venv, as the 3.9 wheel is; the interpreter's
# venv holds the same build tools, pinned alike.
build/wheel-%/.built: build/venv-%/.deps-installed $(TOOLS) $(ZIG_RUNTIME) $(ZIG_SOURCES) $(PY_SOURCES)
	rm -rf build/wheel-$*
	$(call fresh-zig-tree,build/zig-$*)
	$(call pip,build/venv-$*/bin/python) wheel $(PIP_BUILD) --wheel-dir build/wheel-$*/raw $(CS)$(ZIG_TOOLCHAIN) \
	  $(CS)cmake.define.TARVEX_ZIG=$(CURDIR)/$(ZIG) $(CS)build-dir=build/zig-$* .
	$(call require-no-fma,build/zig-$*)
	$(call repair-wheel,build/wheel-$*/raw,build/wheel-$*)
	touch $@

OTHER_WHEELS := $(OTHER_PYTHONS:%=build/wheel-%/.built)
# Made by pattern rules, and so taken for intermediate files, which make
# would delete after the run.
.PRECIOUS: build/venv-%/bin/python build/venv-%/.deps-installed build/wheel-%/.built

.PHONY: test-pythons

# $(call python-suite,VERSION,MARKERS): the wheel installed into its venv, and
# the tests that MARKERS select (all if empty) run over it there, every
# warning an error but NumPy 2.5's of tifffile 2025.5.10 (the last whose
# stores are zarr 2's) setting an array's shape, the release files in dist/.
python-suite = $(call pip,build/venv-$(1)/bin/python) install --no-deps --force-reinstall \
    $$(ls dist/tarvex-*-cp$(subst .,,$(1))-*.whl) \
  && $(call suite,env TARVEX_EXPECT_MODULE=$(CURDIR)/build/venv-$(1)/lib/python$(1)/site-packages \
    TARVEX_DIST=$(CURDIR)/dist build/venv-$(1)/bin/python,$(2),$(FILES) -W error \
    -W "ignore:Setting the shape on a NumPy array has been deprecated:DeprecationWarning")

## each other interpreter's wheel: the whole suite on the newest, the contract tests on the rest
test-pythons: wheel
	$(foreach v,$(filter-out $(NEWEST_PYTHON),$(OTHER_PYTHONS)),echo "python $(v):" \
	  && $(call python-suite,$(v),contract) &&) true
	echo "python $(NEWEST_PYTHON):" && $(call python-suite,$(NEWEST_PYTHON),)
