PYTHON    ?= python3
NPROC     := $(shell nproc 2>/dev/null || echo 2)
GENERATOR := $(if $(shell command -v ninja 2>/dev/null),-G Ninja,)
BENCHES   := $(sort $(basename $(notdir $(wildcard bench/*/*.cpp))))

.DEFAULT_GOAL := build

# ccache keys objects by their paths relative to the checkout, so the build
# trees (build/, the wheel's build-wheel/) and other checkouts share them.
export CCACHE_BASEDIR := $(CURDIR)
# Objects with debug information (the sanitizer builds) name the directory
# they were compiled in, and ccache keys them by it too unless the name is
# mapped: mapped to the checkout's relative path, a fresh clone elsewhere
# (as CI makes) reuses them. Reports still name each file from the checkout.
DEBUG_PREFIX_MAP := -fdebug-prefix-map=$(CURDIR)=.

.PHONY: setup build test demo bench asan tsan fuzz clean

setup:
	@PYTHON=$(PYTHON) bash scripts/setup.sh

# Configure only when the build directory has no build system yet; after that
# the build itself re-runs CMake when a CMakeLists.txt or a source glob changes.
define configure
@if [ ! -f $(1)/build.ninja ] && [ ! -f $(1)/Makefile ]; then \
		cmake -S . -B $(1) $(GENERATOR) -DPython_EXECUTABLE="$$($(PYTHON) -c 'import sys; print(sys.executable)')" $(2); \
	fi
endef

# Release build in build/ of what `make test` uses: libTervane, the add-ons, the
# Python module (build/python), the C++ test executables and the fuzz drivers'
# corpus replays. Not the benchmarks: `make bench` builds those.
build: setup
	$(call configure,build,-DCMAKE_BUILD_TYPE=Release)
	@cmake --build build -j$(NPROC)

# ctest writes its logs to build/ctest.log and build/ctest-one-worker.log;
# after the C++ tests, the stop tests' margins are listed (each one's chosen
# size, its cap and the CPU of its whole call: scripts/stop_margins.sh, from
# the lines the tests append to build/stop_margins*.tsv), a report only.
test: build
	@rc=0; rm -f build/stop_margins.tsv build/stop_margins-one-worker.tsv; \
	KRV_STOP_MARGINS=$(CURDIR)/build/stop_margins.tsv \
		ctest --test-dir build --output-on-failure --timeout 300 -j$(NPROC) \
		--output-log $(CURDIR)/build/ctest.log || rc=1; \
	echo "== query, operator and built-in tests again with one query worker (TERVANE_WORKER_NUM=1)"; \
	TERVANE_WORKER_NUM=1 KRV_STOP_MARGINS=$(CURDIR)/build/stop_margins-one-worker.tsv \
		ctest --test-dir build --output-on-failure --timeout 300 -j$(NPROC) \
		-L 'krv_(script|value|runtime)_tests' --output-log $(CURDIR)/build/ctest-one-worker.log || rc=1; \
	bash scripts/stop_margins.sh build/stop_margins.tsv "release build"; \
	bash scripts/stop_margins.sh build/stop_margins-one-worker.tsv "release build, one query worker"; \
	PYTHON=$(PYTHON) NPROC=$(NPROC) bash scripts/python_passes.sh || rc=1; \
	exit $$rc

# The module and the engine library it loads, no tests, benchmarks or fuzz
# drivers, then the quickstart. The other examples run the same way:
# PYTHONPATH=build/python python3 examples/<name>.py
demo:
	@PYTHON=$(PYTHON) bash scripts/setup.sh --demo
	$(call configure,build,-DCMAKE_BUILD_TYPE=Release)
	@cmake --build build -j$(NPROC) --target _tervanecpp
	@PYTHONPATH=build/python $(PYTHON) examples/quickstart.py

# Builds the benchmarks in build/ (target krv_bench: the C++ benchmark
# executables and the peer module of bench/convert, both in build/bench) on
# top of `make build`, runs the C++ ones, then the Python ones
# (bench/<area>/*.py) against the module in the build tree, with build/bench
# on their path. Peers the Python benchmarks compare with are installed here
# only (bench/requirements.txt, and the backtest peers' own environments under
# build-bench/venv by scripts/bench_peers.sh), never for tests.
bench: build
	@cmake --build build -j$(NPROC) --target krv_bench
	@for b in $(BENCHES); do echo "== $$b"; ./build/bench/$$b || exit 1; done
	@if [ -f bench/requirements.txt ]; then $(PYTHON) -m pip install -q -r bench/requirements.txt; fi
	@PYTHON=$(PYTHON) scripts/bench_peers.sh
	@for p in $(sort $(wildcard bench/*/*.py)); do echo "== $$p"; PYTHONPATH=build/python:build/bench $(PYTHON) $$p || exit 1; done

# AddressSanitizer and UBSan build in build-asan/ of the C++ test executables
# only (target krv_cpp_tests and what they link: no benchmarks, no fuzz
# drivers, which `make fuzz` runs under the sanitizers, and no Python module,
# which no C++ test loads), then the C++ tests. Each test executable runs as
# KRV_TEST_SHARDS processes (tests/cpp/gtest_shards.cmake) rather than one per
# test case, since starting a sanitized process costs more than most tests; a
# failing shard's output names the failing test. It compiles at -O0 with line
# tables only (-g1): a report still names file and line, and the build costs
# about 0.8 of a full -g build and 0.45 of an -O1 one, which ran the tests no
# faster. A build directory configured otherwise is switched over by the
# second configure.
# The sanitizer builds split work from 16,384 elements rather than 262,144
# (CMakeLists.txt), so the tests comparing parallel and one-thread results
# cross the parallel paths on a tenth of the rows.
# GCC's AddressSanitizer does not hold its allocator's locks across fork(): a
# forked child waits for ever on a lock another thread of its parent held at
# the fork. The query workers hold none once a parallel call has returned
# (they neither free nor allocate for it afterwards); other threads a test
# leaves behind may. A shard that runs out of time (KRV_TEST_SHARD_TIMEOUT)
# is run once more; the log keeps the timeout and the test it stopped in.
# After the tests, the longest shards are listed with their times and the
# share of their limit they took, each with its peak resident memory, and the
# shards of the largest peaks (scripts/shard_times.sh, from the log ctest
# writes to build-asan/ctest.log and the peaks in build-asan/shard_peaks/),
# then the stop tests' margins (scripts/stop_margins.sh): reports only, they
# fail nothing.
ASAN_CONFIG := -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O0 -g1 $(DEBUG_PREFIX_MAP)" -DKRV_SANITIZE=ON \
	-DKRV_BUILD_BENCH=OFF -DKRV_BUILD_FUZZ=OFF

asan: setup
	$(call configure,build-asan,$(ASAN_CONFIG))
	@cmake build-asan $(ASAN_CONFIG) >/dev/null
	@cmake --build build-asan -j$(NPROC) --target krv_cpp_tests
	@rc=0; rm -rf build-asan/shard_peaks build-asan/stop_margins.tsv; \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 KRV_STOP_MARGINS=$(CURDIR)/build-asan/stop_margins.tsv \
		ctest --test-dir build-asan --output-on-failure --repeat after-timeout:2 -j$(NPROC) \
		--output-log $(CURDIR)/build-asan/ctest.log || rc=1; \
	bash scripts/shard_times.sh build-asan/ctest.log build-asan; \
	bash scripts/stop_margins.sh build-asan/stop_margins.tsv "AddressSanitizer build"; \
	exit $$rc

# ThreadSanitizer build in build-tsan/ of the C++ test executables only (target
# krv_cpp_tests, like asan), then the C++ tests, sharded the same way, their
# longest shards, largest peaks and the stop tests' margins listed as there.
# It compiles at -O1 with line tables only: ThreadSanitizer at -O0 runs the
# tests several times slower, and a report still names file and line.
# Tests fork children that run parallel work on workers of their own:
# die_after_fork=0 lets a forked child start threads under the sanitizer.
TSAN_CONFIG := -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1 $(DEBUG_PREFIX_MAP)" \
	"-DCMAKE_CXX_FLAGS=-fsanitize=thread -fno-omit-frame-pointer" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread \
	-DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread -DCMAKE_MODULE_LINKER_FLAGS=-fsanitize=thread \
	-DKRV_BUILD_BENCH=OFF -DKRV_BUILD_FUZZ=OFF

# Then the Python tests of threads against the module built the same way
# (scripts/tsan_pytest.sh preloads the sanitizer's runtime into Python).
TSAN_PYTESTS := tests/python/stream/test_shared_table_cycles.py tests/python/stream/test_shared_table_threads.py \
	tests/python/stream/test_engine_mutex_cycles.py tests/python/simulator/test_shared_output_cycles.py \
	tests/python/backtest/test_shared_table_waits.py \
	tests/python/storage/test_stored_reads_threads.py \
	tests/python/session/test_threads.py tests/python/session/test_sessions.py \
	tests/python/core/test_runtime_stop_conversions.py

tsan: setup
	$(call configure,build-tsan,$(TSAN_CONFIG))
	@cmake build-tsan $(TSAN_CONFIG) >/dev/null
	@cmake --build build-tsan -j$(NPROC) --target krv_cpp_tests _tervanecpp
	@rc=0; rm -rf build-tsan/shard_peaks build-tsan/stop_margins.tsv; \
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:die_after_fork=0 KRV_STOP_MARGINS=$(CURDIR)/build-tsan/stop_margins.tsv \
		ctest --test-dir build-tsan --output-on-failure --repeat after-timeout:2 -j$(NPROC) \
		--output-log $(CURDIR)/build-tsan/ctest.log || rc=1; \
	bash scripts/shard_times.sh build-tsan/ctest.log build-tsan; \
	bash scripts/stop_margins.sh build-tsan/stop_margins.tsv "ThreadSanitizer build"; \
	PYTHON=$(PYTHON) bash scripts/tsan_pytest.sh $(TSAN_PYTESTS) || rc=1; \
	exit $$rc

# Fuzz drivers with libFuzzer and the sanitizers in build-fuzz/ (clang), each
# run for a bounded time; FUZZ_SECONDS and the rest are read by the script.
fuzz:
	@PYTHON=$(PYTHON) bash scripts/setup.sh --fuzz
	@PYTHON=$(PYTHON) bash tests/fuzz/run.sh

clean:
	rm -rf build build-asan build-tsan build-fuzz build-wheel
