# Reliability checks of zentrovaKit (see "Reliability" in DEVELOPING.md). Each
# target works on the package as installed in the first library of R_LIBS,
# except `sanitize`, which builds its own copy into $(SANITIZE_LIB).
#   make fuzz        seeded malformed calls in child R processes
#   make valgrind    valgrind over the fuzz corpus and the test suite
#   make sanitize    ASan/UBSan build, then the corpus, the harness and the tests
#   make gctorture   the gctorture() test alone

R ?= R
RSCRIPT ?= Rscript
BUILD ?= memcheck-out

FUZZ_CALLS ?= 1000
FUZZ_JOBS ?= 2
FUZZ_SEED ?= 1

# Calls per target of the fuzz corpus run in one process under a checker,
# whether the test suite runs there too (empty to leave it out), and a
# regular expression that picks test files (empty for all of them).
VALGRIND_CALLS ?= 100
VALGRIND_TESTS ?= --tests
VALGRIND_TEST_FILTER ?=
# The batch tests compare results of worker processes, which run outside
# valgrind, with identical(); valgrind computes R's long double sums in
# double precision, so the last digits differ there.
VALGRIND_TEST_EXCLUDE ?= batch
# valgrind exits with 1 on any invalid read or write, use of an
# uninitialised value, bad free or definite leak anywhere in the process:
# R and its libraries give none on this script, so nothing is suppressed.
# "Possibly lost" blocks are not errors: R's allocator keeps pointers into
# the middle of its blocks.
VALGRIND = valgrind --error-exitcode=1 --leak-check=full \
  --errors-for-leak-kinds=definite --log-file=$(BUILD)/valgrind.log

SANITIZE_LIB ?= $(BUILD)/sanitize-lib
SANITIZE_CALLS ?= 100
SANITIZE_FUZZ_CALLS ?= 500
SANITIZE_ENV = LD_PRELOAD=$$(gcc -print-file-name=libasan.so) \
  ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
  R_LIBS=$(abspath $(SANITIZE_LIB)):$$R_LIBS

.PHONY: fuzz valgrind sanitize gctorture

fuzz:
	$(RSCRIPT) tools/fuzz.R --calls $(FUZZ_CALLS) --jobs $(FUZZ_JOBS) --seed $(FUZZ_SEED)

valgrind:
	@mkdir -p $(BUILD)
	@echo "valgrind: fuzz corpus ($(VALGRIND_CALLS) calls per target) $(VALGRIND_TESTS) $(VALGRIND_TEST_FILTER) $(if $(VALGRIND_TEST_EXCLUDE),except $(VALGRIND_TEST_EXCLUDE))"
	@ZK_MEMCHECK=valgrind $(R) -d "$(VALGRIND)" --vanilla -f tools/memcheck.R \
	  --args --calls $(VALGRIND_CALLS) $(VALGRIND_TESTS) \
	  $(if $(VALGRIND_TEST_FILTER),--test-filter '$(VALGRIND_TEST_FILTER)') \
	  $(if $(VALGRIND_TEST_EXCLUDE),--test-exclude '$(VALGRIND_TEST_EXCLUDE)') \
	  >$(BUILD)/valgrind.out 2>&1; \
	status=$$?; \
	grep -h '^memcheck:' $(BUILD)/valgrind.out; \
	grep -E 'ERROR SUMMARY|definitely lost:' $(BUILD)/valgrind.log | sed 's/^==[0-9]*== */valgrind: /'; \
	if [ $$status -ne 0 ]; then \
	  tail -n 40 $(BUILD)/valgrind.out; cat $(BUILD)/valgrind.log; exit 1; fi

sanitize:
	@rm -rf $(BUILD)/sanitize-src $(SANITIZE_LIB) && mkdir -p $(BUILD)/sanitize-src $(SANITIZE_LIB)
	@# Built from a clean copy: the source tree may hold objects of a normal build.
	git ls-files -z | xargs -0 tar -cf - | tar -xf - -C $(BUILD)/sanitize-src
	R_MAKEVARS_USER=$(abspath tools/sanitize.mk) MAKEFLAGS=-j$(FUZZ_JOBS) \
	  $(R) CMD INSTALL --no-test-load --library=$(SANITIZE_LIB) $(BUILD)/sanitize-src \
	  >$(BUILD)/sanitize-install.log 2>&1 || { cat $(BUILD)/sanitize-install.log; exit 1; }
	$(SANITIZE_ENV) ZK_MEMCHECK=sanitize $(RSCRIPT) tools/memcheck.R --calls $(SANITIZE_CALLS) --tests
	$(SANITIZE_ENV) $(RSCRIPT) tools/fuzz.R --calls $(SANITIZE_FUZZ_CALLS) --jobs $(FUZZ_JOBS) --seed $(FUZZ_SEED)

gctorture:
	NOT_CRAN=true $(RSCRIPT) -e 'testthat::test_file("tests/testthat/test-robustness-gctorture.R", package = "zentrovaKit", load_package = "installed")'
