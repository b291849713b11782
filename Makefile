# The README's commands. `make test` and `make run` install what is missing,
# configure, build and then test or run.

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test test-sanitize test-tsan ci-sanitize ci-tsan ci-concurrency \
	soak run bench fuzz fuzz-replay format check-includes lint clean release release-check

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

test-sanitize:
	@$(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS="-DNIMBREL_SANITIZE=ON -DNIMBREL_BENCH=OFF"

test-tsan:
	@$(MAKE) test BUILD_DIR=build-tsan CMAKE_FLAGS="-DNIMBREL_TSAN=ON -DNIMBREL_BENCH=OFF"

# What CI runs under the sanitizers: the suites labelled "concurrency" (where
# threads meet, and the end-to-end harness against the instrumented plugin),
# and under AddressSanitizer the replays of the fuzz corpora (label "fuzz").
# Only their targets are built.
SANITIZE_FLAGS = -DNIMBREL_SANITIZE=ON -DNIMBREL_BENCH=OFF
TSAN_FLAGS = -DNIMBREL_TSAN=ON -DNIMBREL_BENCH=OFF
CI_TARGETS = concurrency_suites
CI_LABELS = concurrency

ci-sanitize:
	@$(MAKE) ci-concurrency BUILD_DIR=build-asan CMAKE_FLAGS="$(SANITIZE_FLAGS)" \
		CI_TARGETS="concurrency_suites fuzz_replays" CI_LABELS="concurrency|fuzz"

ci-tsan:
	@$(MAKE) ci-concurrency BUILD_DIR=build-tsan CMAKE_FLAGS="$(TSAN_FLAGS)"

ci-concurrency: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(CI_TARGETS)
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L '$(CI_LABELS)'

# Ten minutes of plugin-host load under random faults against the plugin
# built with AddressSanitizer, then ten minutes against the plain build
# (tests/soak/soak.py; SOAK_ARGS adds options, e.g. SOAK_ARGS="--seed 7
# --keep"). Under the sanitizer the resident size follows the allocator's
# own keeping (quarantine, shadow, allocation stacks), so there the heap the
# plugin holds is judged instead, as the allocator counts it (read with gdb);
# the plain build's resident memory is judged as it is.
SOAK_ARGS ?=
soak: build
	@$(MAKE) configure BUILD_DIR=build-asan CMAKE_FLAGS="$(SANITIZE_FLAGS)"
	@cmake --build build-asan -j $(JOBS) --target nimbrel-app plugin-host
	@ASAN_OPTIONS=detect_leaks=1:strict_init_order=1 UBSAN_OPTIONS=print_stacktrace=1 \
		/usr/bin/python3 tests/soak/soak.py --build-dir build-asan --duration 600 \
		--baseline 60 --rss-bound-mb -1 --heap-bound-mb 5 $(SOAK_ARGS)
	@/usr/bin/python3 tests/soak/soak.py --build-dir $(BUILD_DIR) --duration 600 \
		--baseline 60 --rss-bound-mb 5 $(SOAK_ARGS)

run: build
	@scripts/run-dev $(BUILD_DIR)

bench: build
	@scripts/run-bench $(BUILD_DIR)

# The libFuzzer targets, built with clang into build-fuzz/fuzz/.
FUZZ_FLAGS = -DNIMBREL_FUZZ=ON -DNIMBREL_TESTS=OFF -DNIMBREL_BENCH=OFF \
	-DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19

fuzz:
	@$(MAKE) configure BUILD_DIR=build-fuzz CMAKE_FLAGS="$(FUZZ_FLAGS)"
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_targets

# Every fuzz target over its kept corpus (fuzz/corpus/<target>/), built with
# the ordinary compiler: the tests labelled "fuzz".
fuzz-replay: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target fuzz_replays
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) -L fuzz

# Every target includes only headers of what it links, one library target
# per folder under src/, no link cycles (scripts/check-includes).
check-includes: configure
	@scripts/check-includes $(BUILD_DIR)

# clang-tidy (Debian's clang-tidy-19) with the checks in .clang-tidy over the
# sources under LINT_DIRS, through the build's compile_commands.json (the
# build makes the generated protocol headers they include). Any finding fails.
LINT_DIRS ?= src tools
empty :=
space := $(empty) $(empty)
lint: build
	@run-clang-tidy-19 -clang-tidy-binary clang-tidy-19 -p $(BUILD_DIR) -j $(JOBS) -quiet \
		'^$(CURDIR)/($(subst $(space),|,$(strip $(LINT_DIRS))))/.*\.cpp$$'

# The release executables: dist/nimbrel-app_linux_amd64 and _arm64, fully
# static, with their debug information beside them and dist/SHA256SUMS.
# RELEASE_ARCHES picks the architectures (default: both). The set-up script
# installs the cross toolchain and builds libcurl once (cached); the build
# itself downloads nothing.
RELEASE_ARCHES ?= amd64 arm64
release:
	@scripts/install-release-deps $(RELEASE_ARCHES)
	@scripts/build-release $(RELEASE_ARCHES)

# The release executables checked where operators run them
# (scripts/release-check): an empty root with a hostile OpenSSL
# configuration, a Debian 11 root, the arm64 executable under qemu, and the
# end-to-end suite against the amd64 executable. Needs root, and the ordinary
# build's stand-in AWS (make build).
RELEASE_CHECKS ?= empty-root debian11 arm64 e2e
release-check: build
	@scripts/release-check --build-dir $(BUILD_DIR) $(RELEASE_CHECKS)

format:
	@find src tests bench fuzz tools -name '*.h' -o -name '*.cpp' | xargs -r clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz build-release-amd64 build-release-arm64 dist
