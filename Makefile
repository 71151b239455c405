# Every target does its own set-up: Debian packages, the project's OpenSSL
# (built once into .cache/openssl), then CMake into $(BUILD).
BUILD ?= build
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_BUILD_TYPE ?= RelWithDebInfo
CTEST_JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 8 ] && n=8; echo $$n)

.PHONY: all deps openssl configure build test test-tsan run bench bench-smoke clean

all: build

deps:
	@bash tools/install-deps.sh

openssl: deps
	@bash tools/build-openssl.sh

configure: openssl
	@if [ ! -f $(BUILD)/Makefile ]; then \
	    cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(CMAKE_BUILD_TYPE) $(CMAKE_ARGS) >/dev/null; \
	fi

build: configure
	@cmake --build $(BUILD) -j$(JOBS)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j$(CTEST_JOBS) $(CTEST_ARGS)

run: build
	@bash tools/run-demo.sh $(BUILD)

# Benchmarks (bench/): every comparison side by side, printed with ratios.
# wrk joins the peers when it is installed; it needs the shared variant of
# the project's OpenSSL, built once by bench/build-shared-openssl.sh.
bench: build
	@if command -v wrk >/dev/null 2>&1; then bash bench/build-shared-openssl.sh; fi
	@python3 bench/run_bench.py --build $(BUILD) $(BENCH_ARGS)

# The same suite for a second or two per comparison: shows that it still runs.
bench-smoke: build
	@python3 bench/run_bench.py --build $(BUILD) --smoke $(BENCH_ARGS)

# The tests whose code runs on several threads, built and run under
# ThreadSanitizer in their own build directory.  TSAN_TESTS is a ctest
# regular expression over the test names (program.Suite.Test).
TSAN_TESTS ?= ^workload_test_(random|deck|deck_threads)\.
test-tsan:
	@$(MAKE) --no-print-directory build BUILD=build-tsan CMAKE_ARGS=-DKESTRANE_SANITIZE=thread
	@cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	    ctest --output-on-failure -j$(CTEST_JOBS) -R '$(TSAN_TESTS)'

clean:
	rm -rf $(BUILD)
