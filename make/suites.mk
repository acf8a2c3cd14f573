# How the test targets run pytest: the whole suite over the module, and the
# chosen tests over each pinned sweep. Included by the Makefile.

# The tests, by the markers that tests/conftest.py defines. $(call
# suite,PYTHON,MARKERS,FLAGS): those MARKERS select (all if empty) over every
# core, then the timing-sensitive ones alone (pytest's 5: none selected).
# Whole-suite runs keep a file on one worker (FILES), so that its cluster or
# distribution is made once.
FILES := --dist loadfile
JOBS ?= $(shell nproc)
# napari's and npe2's own fixtures, which no test uses, import their models
# at start-up, where pydantic's deprecations would be errors under -W error.
PYTEST := -m pytest -q -p no:cacheprovider -p no:napari -p no:npe2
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
