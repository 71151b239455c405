# Every target does its own set-up: Debian packages, the project's OpenSSL
# (built once into .cache/openssl), then CMake into $(BUILD).
BUILD ?= build
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_BUILD_TYPE ?= RelWithDebInfo
CTEST_JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 8 ] && n=8; echo $$n)

.PHONY: all deps openssl configure build test test-asan test-tsan fuzz-build fuzz fuzz-smoke run bench bench-smoke bench-tls clean deb deb-test

all: build

deps:
	@bash tools/install-deps.sh

openssl: deps
	@bash tools/build-openssl.sh

# The configuration of a build directory is kept in its .configured stamp:
# another CMAKE_BUILD_TYPE or CMAKE_ARGS configures it again.
CONFIGURE_WITH = -DCMAKE_BUILD_TYPE=$(CMAKE_BUILD_TYPE) $(CMAKE_ARGS)
configure: openssl
	@if [ ! -f $(BUILD)/Makefile ] || [ "$$(cat $(BUILD)/.configured 2>/dev/null)" != '$(CONFIGURE_WITH)' ]; then \
	    cmake -S . -B $(BUILD) $(CONFIGURE_WITH) >/dev/null && echo '$(CONFIGURE_WITH)' > $(BUILD)/.configured; \
	fi

build: configure
	@cmake --build $(BUILD) -j$(JOBS) -- --no-print-directory

test: build
	@cd $(BUILD) && ctest --output-on-failure -j$(CTEST_JOBS) $(CTEST_ARGS)

run: build
	@bash tools/run-demo.sh $(BUILD)

# The Debian package (client, driver, reference server, systemd unit,
# manual pages) into $(BUILD)/deb; `make deb-test` installs it on this
# machine, runs it under its unit's settings and purges it (root only).
DEB_VERSION ?= 1.0.0
deb: build
	@bash tools/package/build-deb.sh $(BUILD) $(BUILD)/deb $(DEB_VERSION)

deb-test: deb
	@bash tools/package/test-deb.sh $(BUILD)/deb/kestrane-client_$(DEB_VERSION)_$$(dpkg --print-architecture).deb

# Benchmarks (bench/): every comparison side by side, printed with ratios.
# wrk joins the peers when it is installed; it needs the shared variant of
# the project's OpenSSL, built once by bench/build-shared-openssl.sh.
bench: build
	@if command -v wrk >/dev/null 2>&1; then \
	    bash bench/build-shared-openssl.sh || echo "bench: no shared OpenSSL build; the wrk rows are left out" >&2; \
	fi
	@python3 bench/run_bench.py --build $(BUILD) $(BENCH_ARGS)

# The same suite for a second or two per comparison: shows that it still runs.
bench-smoke: build
	@python3 bench/run_bench.py --build $(BUILD) --smoke $(BENCH_ARGS)

# TLS 1.2 and 1.3 against Debian's nginx, beside wrk, h2load, ab and s_time
# (Debian packages, installed here when missing; bench/run_tls_bench.py).
bench-tls: build
	@bash tools/install-deps.sh nginx wrk nghttp2-client apache2-utils openssl
	@python3 bench/run_tls_bench.py --build $(BUILD) $(BENCH_ARGS)

# The whole suite built and run under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer in its own build directory; the programs the
# tests start are built the same way.  Any report fails the test it shows in.
# verify_asan_link_order=0: the benchmark harness starts programs under
# stdbuf, whose preloaded library would otherwise stop them at start.
ASAN_ENV = ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=0:verify_asan_link_order=0" \
           UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
           LSAN_OPTIONS="suppressions=$(CURDIR)/tests/lsan.supp"
test-asan:
	@$(MAKE) --no-print-directory build BUILD=build-asan CMAKE_ARGS=-DKESTRANE_SANITIZE=address
	@cd build-asan && $(ASAN_ENV) ctest --output-on-failure -j$(CTEST_JOBS) $(CTEST_ARGS)

# The whole suite built and run under ThreadSanitizer in its own build
# directory, but for the tests labelled "misuse": they misuse a mutex on
# purpose to see the process end, which the sanitizer reports first.
test-tsan:
	@$(MAKE) --no-print-directory build BUILD=build-tsan CMAKE_ARGS=-DKESTRANE_SANITIZE=thread
	@cd build-tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	    ctest --output-on-failure -j$(CTEST_JOBS) -LE misuse $(CTEST_ARGS)

# libFuzzer targets (tests/fuzz), built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into their own build directory.  `make fuzz`
# runs every target side by side for FUZZ_SECONDS; `make fuzz-smoke` for a
# few seconds each, which is what CI does.  See tests/fuzz/README.md.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 600
FUZZ_SMOKE_SECONDS ?= 15
fuzz-build: openssl
	@if [ ! -f $(FUZZ_BUILD)/Makefile ]; then \
	    CC=clang CXX=clang++ cmake -S tests/fuzz -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null; \
	fi
	@cmake --build $(FUZZ_BUILD) -j$(JOBS) -- --no-print-directory

fuzz: fuzz-build
	@bash tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

fuzz-smoke: fuzz-build
	@bash tests/fuzz/run.sh $(FUZZ_BUILD) $(FUZZ_SMOKE_SECONDS)

# Every build directory the targets above make; the OpenSSL cache stays.
clean:
	rm -rf $(BUILD) build build-asan build-tsan $(FUZZ_BUILD) build-fuzz
