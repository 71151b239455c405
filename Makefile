# Every target does its own set-up: Debian packages, the project's OpenSSL
# (built once into .cache/openssl), then CMake into $(BUILD).
BUILD ?= build
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_BUILD_TYPE ?= RelWithDebInfo
CTEST_JOBS ?= $(shell n=$$(nproc 2>/dev/null || echo 2); [ $$n -gt 8 ] && n=8; echo $$n)

.PHONY: all deps openssl configure build test run clean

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

clean:
	rm -rf $(BUILD)
