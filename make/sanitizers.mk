# The module and its pinned sweeps under AddressSanitizer and
# UndefinedBehaviorSanitizer: test-sanitize. Included by the Makefile.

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

.PHONY: test-sanitize

# The tests that call the module directly; the dask, pipeline and demo tests
# make the same calls. Leaks are checked apart, on the short memcheck script
# with full stacks: lsan.supp names what the interpreter leaves.
## the suite, leaks and pinned sweeps under ASan and UBSan, by gcc and by zig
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
