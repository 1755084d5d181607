# Entry points: `make run` starts the program, `make test` runs every suite.
# Each works alone on a fresh Debian 12 machine: both install and build first.

BUILD_DIR   ?= build
BUILD_TYPE  ?= RelWithDebInfo
JOBS        ?= $(shell nproc)
FUZZ_SECONDS ?= 180
CMAKE_FLAGS ?=

.PHONY: deps bench-deps configure build test run bench fuzz tsan asan interop-deps clean FORCE

deps:
	bash scripts/install-deps.sh

# CI builds with warnings as errors, so a new warning fails the run instead of
# scrolling past in the log.
ifeq ($(CI),true)
WERROR_FLAGS = -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
endif
CONFIGURE_ARGS = -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(WERROR_FLAGS) $(CMAKE_FLAGS)

# The arguments of the last configure, rewritten only when they change: a tree
# configured with other flags is configured afresh (--fresh drops the old cache, so
# a flag taken away is gone too), and an unchanged one is left to ninja.
$(BUILD_DIR)/configure.args: FORCE
	@mkdir -p $(BUILD_DIR)
	@echo '$(CONFIGURE_ARGS)' | cmp -s - $@ || echo '$(CONFIGURE_ARGS)' > $@

$(BUILD_DIR)/build.ninja: $(BUILD_DIR)/configure.args
	cmake --fresh -S . -B $(BUILD_DIR) $(CONFIGURE_ARGS)
	@touch $@

configure: $(BUILD_DIR)/build.ninja

FORCE:

build: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# Test-only Node.js peers, installed from the committed lock file. `npm ci`
# empties node_modules before it installs, through a link too: a node_modules
# that already holds what the lock names is left as it is, and one that is a
# link (to another checkout's) is never installed into.
interop-deps:
	@if [ -f tests/interop/package-lock.json ]; then \
	  if [ -d tests/interop/node_modules ] && node scripts/node-modules-match-lock.mjs tests/interop; then :; \
	  elif [ -L tests/interop/node_modules ]; then \
	    echo "interop-deps: tests/interop/node_modules links to $$(readlink -f tests/interop/node_modules); run npm ci there"; exit 1; \
	  else (cd tests/interop && npm ci --no-audit --no-fund); fi; \
	fi

test: build interop-deps
	ctest --test-dir $(BUILD_DIR) --output-on-failure -j $(JOBS)

# Starts a local node from the built-in template (Ctrl-C stops it); only the
# program itself is built.
run: deps configure
	cmake --build $(BUILD_DIR) -j $(JOBS) --target vornctl
	$(BUILD_DIR)/bin/vornctl vorn start

# The node benchmark compares against Debian's nats-server, installed only here.
bench-deps:
	bash scripts/install-deps.sh --bench

bench: build interop-deps bench-deps
	@for b in $$(find $(BUILD_DIR)/bench -maxdepth 3 -type f -name '*_bench' -perm -u+x | sort); do \
	  echo "== $$b"; $$b || exit 1; \
	done

# libFuzzer targets, built with clang and ASan/UBSan in their own tree. clang 16 is
# preferred: it is the first that can compile libstdc++'s <expected> (see Vorn.cmake).
# Every target the tree lists is run in turn from its seeds in fuzz/corpus/<name>;
# one that was not built, or that finds a crash, fails the run. Undefined
# behaviour stops the target like a crash does, rather than printing a report
# and going on.
FUZZ_CC  ?= $(shell command -v clang-16 >/dev/null 2>&1 && echo clang-16 || echo clang)
FUZZ_CXX ?= $(shell command -v clang++-16 >/dev/null 2>&1 && echo clang++-16 || echo clang++)
fuzz: deps
	$(MAKE) BUILD_DIR=build-fuzz \
	  CMAKE_FLAGS="-DCMAKE_C_COMPILER=$(FUZZ_CC) -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) -DVORN_FUZZ=ON -DVORN_BUILD_TESTS=OFF -DVORN_BUILD_BENCH=OFF -DVORN_SANITIZE=address,undefined" configure
	cmake --build build-fuzz -j $(JOBS) --target fuzz/all
	@test -s build-fuzz/fuzz_targets.txt || { echo "fuzz: no fuzz targets configured"; exit 1; }
	@while read -r name path; do \
	  test -x "$$path" || { echo "fuzz: $$name was not built ($$path)"; exit 1; }; \
	  mkdir -p build-fuzz/corpus/$$name; \
	  seeds=""; [ -d fuzz/corpus/$$name ] && seeds=fuzz/corpus/$$name; \
	  echo "== $$name for $(FUZZ_SECONDS)s"; \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 "$$path" -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 build-fuzz/corpus/$$name $$seeds < /dev/null || exit 1; \
	done < build-fuzz/fuzz_targets.txt

# A sanitizer build's debug information is several times a normal one's, and a
# static library holds a second copy of each object: linked programs keep
# their debug sections compressed and the libraries are thin archives (lists of
# the objects they name). Only linking changes, so compiles still hit ccache.
SANITIZER_SIZE_FLAGS := -DCMAKE_EXE_LINKER_FLAGS=-Wl,--compress-debug-sections=zlib \
  "-DCMAKE_CXX_ARCHIVE_CREATE=<CMAKE_AR> qcT <TARGET> <LINK_FLAGS> <OBJECTS>" \
  "-DCMAKE_CXX_ARCHIVE_APPEND=<CMAKE_AR> qT <TARGET> <LINK_FLAGS> <OBJECTS>"

# The libprotobuf oracle and the libgrpc++ peer are Debian's uninstrumented builds:
# TSan cannot see their synchronisation, so those cases are left out of this run.
# The Node.js peers run in processes of their own, so their cases stay in.
# Under the thread sanitizer resident memory is its shadow and allocator's, and
# everything runs several times slower: tests that bound resident memory, or
# that need a sender to outrun a stalled reader, measure the sanitizer there.
# Tests whose child, forked while threads run, starts threads of its own skip
# themselves in a sanitized build (tests/support/fork_with_threads.h).
TSAN_SKIP := NodeMemory.*:*HostileHold.*:WsStreamMemory.*:ProcessorE2E.AStalledLinkReaderHoldsUpNobodyAndIsClosedAsASlowConsumer
tsan: deps
	$(MAKE) BUILD_DIR=build-tsan CMAKE_FLAGS='-DVORN_SANITIZE=thread -DVORN_BUILD_BENCH=OFF $(SANITIZER_SIZE_FLAGS)' build interop-deps
	TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" GTEST_FILTER='-CodecOracle.*:ControllerCodecOracle.*:ControlApiCodecOracle.*:GrpcppInterop.*:$(TSAN_SKIP)' \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

# Under the address sanitizer a freed block waits in its quarantine (256 MiB by
# default) before it is used again or given back, and every block is padded: the
# tests that bound resident memory, or that it is given back, measure the
# sanitizer's allocator there and are left out. Undefined behaviour ends the test
# that shows it, so it fails the run instead of scrolling past in the log.
# The node run out of descriptors on purpose is left out too: the undefined-
# behaviour sanitizer checks an object's type by reading its vtable through a
# pipe it opens, and with no descriptor left that check fails on sound objects
# ("object has invalid vptr", "memory cannot be printed"), ending the node
# before it can report that it ran out. As under the thread sanitizer, the test
# that needs a sender to outrun a stalled reader is left out: with the other
# suites running beside it, the slower sender was seen to let the write
# deadline close the reader before one copy was refused.
ASAN_SKIP := NodeMemory.*:*HostileHold.*:NodeProcess.ARuntimeThatCannotBeBuiltIsReportedWithItsCause:ProcessorE2E.AStalledLinkReaderHoldsUpNobodyAndIsClosedAsASlowConsumer
asan: deps
	$(MAKE) BUILD_DIR=build-asan CMAKE_FLAGS='-DVORN_SANITIZE=address,undefined -DVORN_BUILD_BENCH=OFF $(SANITIZER_SIZE_FLAGS)' build interop-deps
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 GTEST_FILTER='-$(ASAN_SKIP)' \
	  ctest --test-dir build-asan --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR) build-fuzz build-tsan build-asan
