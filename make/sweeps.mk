# Which sweep variants this processor builds and runs, and the CMake settings
# they become; test-sweeps runs them. Included by the Makefile.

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

.PHONY: sweep-settings test-sweeps

# The sweep lists and the CMake settings they become, one per line, for the
# test that runs this logic for processors with and without each instruction
# set: `make -s sweep-settings CPU_FLAGS="..."`.
## the sweep lists and their CMake settings; CPU_FLAGS="flags : ..." for another processor
sweep-settings:
	@printf '%s\n' "SWEEPS=$(SWEEPS)" "REFUSING_SWEEP=$(REFUSING_SWEEP)" \
	  "AUTOMATIC_SWEEP=$(AUTOMATIC_SWEEP)" "AUTOMATIC_UNRUN=$(AUTOMATIC_UNRUN)" \
	  "PINNED_RUNS=$(PINNED_RUNS)" "PINNED_VALGRIND_RUNS=$(PINNED_VALGRIND_RUNS)" \
	  $(call test-sweeps-setting,$(SWEEPS) $(REFUSING_SWEEP)) $(TEST_SWEEPS) \
	  "$(CS)cmake.define.TARVEX_COMPILE_ONLY_SWEEPS=$(subst $(space),;,$(strip $(REFUSING_SWEEP)))" \
	  "$(CS)cmake.define.TARVEX_COMPILE_ONLY_SWEEPS=$(subst $(space),;,$(strip $(AUTOMATIC_UNRUN)))"

# The exactness tests over each pinned sweep; valgrind too, which emulates no
# AVX-512: there the build pinned to it must refuse, as it must on a processor
# without AVX-512, where it is built only for that.
## the exactness and valgrind tests over each pinned sweep of build/gcc
test-sweeps: private SWEEP_TREE = build/gcc
test-sweeps: private SWEEP_REPORT = sweep
test-sweeps: private SWEEP_MARKERS = exactness or valgrind
test-sweeps: private SWEEP_RUNS = $(PINNED_VALGRIND_RUNS)
test-sweeps: $(BUILT)
	$(sweep-tests)
	$(if $(REFUSING_SWEEP),PYTHONPATH=build/gcc/sweep-avx512 $(PY) tests/valgrind/refusal.py && \
	  PYTHONPATH=$(CURDIR)/build/gcc/sweep-avx512 TARVEX_PINNED_SWEEP=avx512 $(PY) $(PYTEST) -m valgrind tests)
