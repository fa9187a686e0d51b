PYTHON    ?= python3
NPROC     := $(shell nproc 2>/dev/null || echo 2)
GENERATOR := $(if $(shell command -v ninja 2>/dev/null),-G Ninja,)
BENCHES   := $(sort $(basename $(notdir $(wildcard bench/*/*.cpp))))

.DEFAULT_GOAL := build
.PHONY: setup build test demo bench asan fuzz clean

setup:
	@PYTHON=$(PYTHON) bash scripts/setup.sh

# Configure only when the build directory has no build system yet; after that
# the build itself re-runs CMake when a CMakeLists.txt or a source glob changes.
define configure
@if [ ! -f $(1)/build.ninja ] && [ ! -f $(1)/Makefile ]; then \
		cmake -S . -B $(1) $(GENERATOR) -DPython_EXECUTABLE="$$($(PYTHON) -c 'import sys; print(sys.executable)')" $(2); \
	fi
endef

build: setup
	$(call configure,build,-DCMAKE_BUILD_TYPE=Release)
	@cmake --build build -j$(NPROC)

test: build
	@rc=0; \
	ctest --test-dir build --output-on-failure --timeout 300 -j$(NPROC) || rc=1; \
	PYTHONPATH=build/python $(PYTHON) -m pytest -q tests/python || rc=1; \
	exit $$rc

demo: build
	@PYTHONPATH=build/python $(PYTHON) examples/quickstart.py

bench: build
	@for b in $(BENCHES); do echo "== $$b"; ./build/bench/$$b || exit 1; done

asan: setup
	$(call configure,build-asan,-DCMAKE_BUILD_TYPE=Debug -DKRV_SANITIZE=ON)
	@cmake --build build-asan -j$(NPROC)
	@UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
		ctest --test-dir build-asan --output-on-failure --timeout 600 -j$(NPROC)

# Fuzz drivers with libFuzzer and the sanitizers in build-fuzz/ (clang), each
# run for a bounded time; FUZZ_SECONDS and the rest are read by the script.
fuzz:
	@PYTHON=$(PYTHON) bash scripts/setup.sh --fuzz
	@PYTHON=$(PYTHON) bash tests/fuzz/run.sh

clean:
	rm -rf build build-asan build-fuzz
