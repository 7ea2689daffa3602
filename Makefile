# The commands a newcomer needs; see README.md.
BUILD    ?= build
JOBS     ?= $(shell nproc)
# Most tests wait on sockets, child processes and timers rather than compute, so ctest runs
# twice as many at once as there are cores.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 2 )))
CMAKE_FLAGS ?=

SOURCES = $(shell git ls-files --cached --others --exclude-standard '*.cpp' '*.h' 2>/dev/null)

# The suite runs three times: as built, under AddressSanitizer with UndefinedBehaviorSanitizer,
# and its concurrency tests (names containing "Concurrent") under ThreadSanitizer, for which
# only what those tests run is built (the target concurrent_tests, tests/CMakeLists.txt). Tests
# of shell-level artefacts (package, rules, dashboard, the include check) run only in the first
# pass.
SANITIZER_SKIP = ^(packaging|contrib|layering)\.
# The instrumented passes build with clang, which builds them in about 60 % of the CPU time g++
# takes (and so also proves that the tests build with it); SANITIZER_CXX=g++ builds them with g++.
SANITIZER_CXX ?= clang++-14
# The fuzz targets need clang: with a clang SANITIZER_CXX they are built in the ASan+UBSan tree
# (MIRT_FUZZ=ON instruments its libraries for the fuzzer's coverage as well), so the fuzz pass
# compiles nothing of its own; with g++ they get a clang tree of their own, $(BUILD)-fuzz.
ifneq ($(findstring clang,$(SANITIZER_CXX)),)
FUZZ_BUILD = $(BUILD)-asan
FUZZ_CXX = $(SANITIZER_CXX)
ASAN_FLAGS = -DMIRT_FUZZ=ON
else
FUZZ_BUILD = $(BUILD)-fuzz
FUZZ_CXX = clang++-14
ASAN_FLAGS =
endif

.PHONY: deps configure build test test-asan test-tsan test-fuzz fuzz load run bench bench-walk bench-extended \
	bench-fleet bench-traces package format format-check clean

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

test: build format-check
	@cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)
	@$(MAKE) --no-print-directory test-asan test-tsan test-fuzz

test-asan: deps
	@cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_CXX_COMPILER=$(SANITIZER_CXX) -DMIRT_SANITIZE=address,undefined $(ASAN_FLAGS) -DMIRT_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(BUILD)-asan -j $(JOBS)
	@cd $(BUILD)-asan && ctest --output-on-failure -j $(TEST_JOBS) -E '$(SANITIZER_SKIP)'

test-tsan: deps
	@cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_CXX_COMPILER=$(SANITIZER_CXX) -DMIRT_SANITIZE=thread -DMIRT_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(BUILD)-tsan -j $(JOBS) --target concurrent_tests
	@cd $(BUILD)-tsan && ctest --output-on-failure -j $(TEST_JOBS) -R Concurrent -E '$(SANITIZER_SKIP)'

# The load test held for 60 seconds (10 in the normal test run); MIRT_LOAD_SECONDS and
# MIRT_LOAD_SCRAPERS change it.
load: build
	@cd $(BUILD) && MIRT_LOAD_SECONDS=$${MIRT_LOAD_SECONDS:-60} \
		ctest --output-on-failure -V -R '^reliability\.load$$'

# The libFuzzer targets (fuzz/), built with clang in $(FUZZ_BUILD): `make fuzz` runs each for
# FUZZ_SECONDS on a copy of its seeds; the test run gives each a few seconds.
FUZZ_SECONDS ?= 60

fuzz: deps
	@FUZZ_BUILD=$(CURDIR)/$(FUZZ_BUILD) FUZZ_CXX=$(FUZZ_CXX) JOBS=$(JOBS) scripts/fuzz $(FUZZ_SECONDS)

test-fuzz: deps
	@FUZZ_BUILD=$(CURDIR)/$(FUZZ_BUILD) FUZZ_CXX=$(FUZZ_CXX) JOBS=$(JOBS) scripts/fuzz 3

# The simulator with the demo scenario and the exporter in front of it, until Ctrl-C.
# scripts/run-demo installs what is missing and builds those two programs first.
run:
	@BUILD=$(BUILD) JOBS=$(JOBS) scripts/run-demo

# The whole-scrape benchmark (bench/scrape_bench.py): the exporter against the simulator beside
# the floor client, three sizes; the table goes to bench/RESULTS.md. BENCH_FLAGS are passed on.
BENCH_FLAGS ?=
bench: build
	@bench/scrape_bench.py --build $(BUILD) --out bench/RESULTS.md $(BENCH_FLAGS)

# The walk benchmark (bench/walk_bench.py): the walk of a large media server 1 ms away at several
# values of api.concurrency, and 8 scrapers at once against the medium size; the tables go to
# bench/RESULTS-walk.md. WALK_BENCH_FLAGS are passed on (a quick run:
# WALK_BENCH_FLAGS="--large 2,10,50,2 --scrapes 2 --warmup 0 --rounds 3").
WALK_BENCH_FLAGS ?=
bench-walk: build
	@bench/walk_bench.py --build $(BUILD) --out bench/RESULTS-walk.md $(WALK_BENCH_FLAGS)

# The medium walk with metrics.extended off and on in one run (bench/extended_bench.py); the
# table goes to bench/RESULTS-extended.md.
bench-extended: build
	@bench/extended_bench.py --build $(BUILD) --out bench/RESULTS-extended.md

# The fleet benchmark (bench/fleet_bench.py): FLEET_SIZE=quick (the default: 50 targets
# probed every 5 s by 2 scrapers in step for a minute) or FLEET_SIZE=2000 (2 000 targets
# every 15 s for 5 minutes); the tables go to that size's section of bench/RESULTS-fleet.md.
# FLEET_BENCH_FLAGS are passed on (a shorter run: FLEET_BENCH_FLAGS="--duration 10"; a setting:
# FLEET_BENCH_FLAGS="--set PROBE__MAX_TARGETS=4000").
FLEET_SIZE ?= quick
bench-fleet: build
	@bench/fleet_bench.py --build $(BUILD) --size $(FLEET_SIZE) --out bench/RESULTS-fleet.md \
		$(FLEET_BENCH_FLAGS)

# The memory that entries with stack traces cost (bench/trace_bench.py): the test build, the
# stripped package binary and the package with its debug file; the table goes to
# bench/RESULTS-traces.md.
bench-traces: build
	@bench/trace_bench.py --build $(BUILD) --out bench/RESULTS-traces.md

# The Debian package, written to $(BUILD)/.
package: build
	@cd $(BUILD) && cpack -G DEB

format:
	@clang-format -i $(SOURCES)

format-check:
	@clang-format --dry-run --Werror $(SOURCES)

clean:
	@rm -rf $(BUILD)
