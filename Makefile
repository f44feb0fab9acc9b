# Entry points. `make test` is what CI runs (.ci/run): it installs what is missing, checks the
# formatting and the lock rules (clang's thread-safety analysis), builds and runs every test under
# the address and undefined-behaviour sanitizers, the task-heavy tests under the thread sanitizer,
# the Windows build and its tests under Wine, and every fuzz target for a few seconds.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 8
FUZZ_LONG_SECONDS ?= 600
CTEST_ARGS ?=

.PHONY: setup format format-check boundary-check dev tsan thread-safety release fuzz test test-dev test-tsan fuzz-smoke fuzz-long bench clean windows test-win demo

# Everything the builds and the tests need (scripts/packages.txt and packages-test.txt).
setup:
	@scripts/setup.sh test

build/%/build.ninja: | setup
	cmake --preset $* >/dev/null

dev: setup build/dev/build.ninja
	cmake --build build/dev -j $(JOBS)

tsan: setup build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS) --target qev_tsan_tests

# Every target built by clang with its thread-safety analysis, whose findings are errors: the lock
# rules written beside the mutexes (base/thread_annotations.h) hold, the declared lock orders
# included. Compiled and linked, not run.
thread-safety: setup build/thread-safety/build.ninja
	cmake --build build/thread-safety -j $(JOBS)

release: setup build/release/build.ninja
	cmake --build build/release -j $(JOBS)

fuzz: setup build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS) --target qev_fuzz_targets

format:
	@scripts/format.sh fix

format-check: setup
	@scripts/format.sh check

test-dev: dev
	cd build/dev && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

test-tsan: tsan
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS) -L tsan $(CTEST_ARGS)

fuzz-smoke: fuzz
	@scripts/fuzz.sh $(FUZZ_SECONDS)

fuzz-long: fuzz
	@scripts/fuzz.sh $(FUZZ_LONG_SECONDS)

# Every include stays within its module's DEPS (tests: and TEST_DEPS), the DEPS keep the layer
# order and no modules form a cycle (scripts/check_boundaries.py, after its own tests).
boundary-check:
	@python3 scripts/check_boundaries_test.py -q
	@python3 scripts/check_boundaries.py

test: boundary-check format-check thread-safety test-dev test-tsan test-win fuzz-smoke

bench: release
	@scripts/bench.sh

# The tunnel benchmark alone, with its SSH column (scripts/bench-tunnel.sh).
.PHONY: bench-tunnel
bench-tunnel: setup build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target bench_tunnel_bench
	@scripts/bench-tunnel.sh

# The tunnel on an emulated home link beside the direct path, in network namespaces (root; see
# scripts/bench-wan.sh, e.g. ARGS="--quick --only=game-bulk-down --transports=mux-tls").
.PHONY: bench-wan
bench-wan: setup build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target qevs-relay qevc-run wan_traffic wan_cc
	@scripts/bench-wan.sh $(ARGS)

# The soak benchmark (scripts/bench-soak.sh): one tunnel under a long evening's load with relay
# restarts, SOAK_MINUTES long (20 by default). Not part of `make test`.
SOAK_MINUTES ?= 20
.PHONY: bench-soak
bench-soak: setup build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target bench_soak_bench
	@scripts/bench-soak.sh $(SOAK_MINUTES)

# The flood benchmark (bench/flood_bench.cpp): 3,000 public connections at once against one
# tunnel, or a configuration of many proxies, e.g. ARGS="--as-limit=8" or ARGS="--proxies=2000".
# Not part of `make bench`.
.PHONY: bench-flood
bench-flood: setup build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target bench_flood_bench
	build/release/bench/bench_flood_bench $(ARGS)

# The program's main job: the launcher's dashboard in this terminal against a relay test peer, the
# stand-in hosted service and a sample local service, all on loopback (scripts/demo.sh). It installs
# only what building and running the program needs (scripts/packages.txt).
demo:
	@JOBS=$(JOBS) scripts/demo.sh

# The Windows program, build/windows/src/cmd/qevc-launcher/qevc-launcher.exe, and the Windows
# test programs: a static cross build with mingw-w64 against the libraries that
# scripts/build-win-deps.sh builds once into a cached prefix.
windows: setup
	@set -e; prefix=$$(JOBS=$(JOBS) scripts/build-win-deps.sh | tail -n 1); \
	if ! grep -qx "QEV_WIN_DEPS:PATH=$$prefix" build/windows/CMakeCache.txt 2>/dev/null; then \
	  cmake --preset windows -DQEV_WIN_DEPS=$$prefix >/dev/null; \
	fi; \
	cmake --build build/windows -j $(JOBS)

# The Windows tests under Wine (scripts/wine-test.sh), the end-to-end run of the .exe included,
# which drives it beside the Linux program of the dev build.
test-win: windows dev
	@scripts/wine-test.sh build/windows $(JOBS)

# The dev and thread-sanitizer suites again and again beside a CPU load of half the cores, to find
# tests that fail at random; each failed test with its count and its first failure's output
# (scripts/test-repeat.sh). REPEAT_R keeps the CTest tests whose name matches, REPEAT_WIN runs the
# Windows suite under Wine too. Not part of `make test`.
REPEAT_DEV ?= 30
REPEAT_TSAN ?= 5
REPEAT_WIN ?= 0
REPEAT_R ?=
.PHONY: test-repeat
test-repeat: dev tsan $(if $(filter-out 0,$(REPEAT_WIN)),windows)
	@scripts/test-repeat.sh --dev $(REPEAT_DEV) --tsan $(REPEAT_TSAN) --win $(REPEAT_WIN) \
	  $(if $(REPEAT_R),-R '$(REPEAT_R)')

clean:
	rm -rf build
