#!/usr/bin/env bash
# Builds the fuzz drivers with libFuzzer, AddressSanitizer and UBSan in
# build-fuzz/ (clang) and runs each for a bounded time (`make fuzz`).
#
# Environment:
#   FUZZ_SECONDS     total fuzzing time, shared evenly by the targets (240)
#   FUZZ_TARGETS     names of the targets to run (all under targets/)
#   FUZZ_TIMEOUT     seconds one input may take before it counts as a hang (10)
#   FUZZ_RSS_MB      memory cap of a fuzzing process, in MB (2048)
#   FUZZ_MALLOC_MB   largest single allocation, in MB (FUZZ_RSS_MB)
#   FUZZ_JOBS        build parallelism (3), also of the module build the Python drivers use
#   FUZZ_ARGS        more libFuzzer flags, e.g. "-jobs=2 -workers=2"
#   FUZZ_AVOID_KNOWN_FAULTS=1  keep the generators off faults known to be open
#                    and leave the reproducers of corpus/*/regressions/ out of the seeds
#
# New inputs go to build-fuzz/fuzz-corpus/<target>/ (the seeds in
# tests/fuzz/corpus/<target>/ are only read); a finding is written to
# build-fuzz/fuzz-findings/<target>/ and makes the run fail at the end. A
# driver that runs part of an input in a child process (stored_files) keeps
# fuzzing after a crash or hang there and writes the input to the same
# folder (KRV_FUZZ_FINDINGS), which fails the run as well.
# Replay one with build-fuzz/tests/fuzz/fuzz_<target> <file>.
set -uo pipefail

cd "$(dirname "$0")/../.."
PYTHON="${PYTHON:-python3}"
BUILD=build-fuzz
FUZZ_SECONDS="${FUZZ_SECONDS:-240}"
FUZZ_TIMEOUT="${FUZZ_TIMEOUT:-10}"
FUZZ_RSS_MB="${FUZZ_RSS_MB:-2048}"
FUZZ_MALLOC_MB="${FUZZ_MALLOC_MB:-$FUZZ_RSS_MB}"
FUZZ_JOBS="${FUZZ_JOBS:-3}"
FUZZ_ARGS="${FUZZ_ARGS:-}"
avoid=OFF
[[ "${FUZZ_AVOID_KNOWN_FAULTS:-0}" == 1 ]] && avoid=ON

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)

# The whole build carries coverage and the sanitizers, so findings inside the
# engine are seen; only the drivers link libFuzzer itself.
if [[ ! -f "$BUILD/build.ninja" && ! -f "$BUILD/Makefile" ]]; then
  CC=clang CXX=clang++ cmake -S . -B "$BUILD" "${generator[@]}" \
    -DPython_EXECUTABLE="$("$PYTHON" -c 'import sys; print(sys.executable)')" \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link" \
    -DKRV_SANITIZE=ON -DKRV_FUZZ_LIBFUZZER=ON -DKRV_BUILD_FUZZ=ON -DKRV_BUILD_TESTS=OFF -DKRV_BUILD_BENCH=OFF || exit 1
fi
cmake "$BUILD" -DKRV_FUZZ_AVOID_KNOWN_FAULTS="$avoid" >/dev/null || exit 1
cmake --build "$BUILD" --target fuzz_all -j"$FUZZ_JOBS" || exit 1

targets=()
if [[ -n "${FUZZ_TARGETS:-}" ]]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  for f in tests/fuzz/targets/*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi
python_drivers=(tests/fuzz/python/fuzz_*.py)
[[ -e "${python_drivers[0]}" ]] || python_drivers=()
count=$(( ${#targets[@]} + ${#python_drivers[@]} ))
per=$(( FUZZ_SECONDS / (count > 0 ? count : 1) ))
(( per < 10 )) && per=10

# Drivers that run part of an input in a child process (support/fuzz_child.h)
# give it half the time of an input.
export KRV_FUZZ_CHILD_SECONDS="${KRV_FUZZ_CHILD_SECONDS:-$(( FUZZ_TIMEOUT > 2 ? FUZZ_TIMEOUT / 2 : 1 ))}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_stack_use_after_return=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

failed=()
for t in "${targets[@]}"; do
  exe="$BUILD/tests/fuzz/fuzz_$t"
  work="$BUILD/fuzz-corpus/$t"
  findings="$BUILD/fuzz-findings/$t"
  seeds="$BUILD/fuzz-seeds/$t"
  rm -rf "$seeds"
  mkdir -p "$work" "$findings" "$seeds"
  # libFuzzer reads folders recursively: gather the seeds, and the fault
  # reproducers of regressions/ unless known faults are being avoided.
  if [[ -d "tests/fuzz/corpus/$t" ]]; then
    find "tests/fuzz/corpus/$t" -maxdepth 1 -type f -exec cp {} "$seeds/" \;
    if [[ "$avoid" == OFF && -d "tests/fuzz/corpus/$t/regressions" ]]; then
      # Reproducers marked "replay only" need the replay's address-space cap.
      find "tests/fuzz/corpus/$t/regressions" -type f ! -exec grep -q "^// fuzz: replay only" {} \; \
        -exec cp {} "$seeds/" \;
    fi
  fi
  dict=()
  [[ -f "tests/fuzz/dict/$t.dict" ]] && dict=("-dict=tests/fuzz/dict/$t.dict")
  # A driver may add libFuzzer flags with a line "// fuzz-flags: ..." in its source.
  flags="$(sed -n 's|^// fuzz-flags:||p' "tests/fuzz/targets/$t.cpp")"
  # Where timeouts are ignored (a script may legitimately run long), they are
  # kept for a look but do not fail the run.
  counted=(-type f)
  [[ "$flags" == *-ignore_timeouts=1* ]] && counted+=(-not -name 'timeout-*')
  started="$BUILD/fuzz-$t.started"
  touch "$started"
  echo "== fuzz $t for ${per}s"
  # shellcheck disable=SC2086
  if ! KRV_FUZZ_FINDINGS="$findings/" "$exe" "$work" "$seeds" "${dict[@]}" -max_total_time="$per" -timeout="$FUZZ_TIMEOUT" \
      -rss_limit_mb="$FUZZ_RSS_MB" -malloc_limit_mb="$FUZZ_MALLOC_MB" -artifact_prefix="$findings/" \
      -print_final_stats=1 $flags $FUZZ_ARGS 2>"$BUILD/fuzz-$t.log" ||
      [[ -n "$(find "$findings" "${counted[@]}" -newer "$started")" ]]; then
    failed+=("$t")
    echo "   finding: see $BUILD/fuzz-$t.log and $findings/"
    grep -E "ERROR|SUMMARY|fuzz finding|runtime error|input kept as" "$BUILD/fuzz-$t.log" | head -4 | sed 's/^/   /'
    find "$findings" "${counted[@]}" -newer "$started" | head -5 | sed 's/^/   new: /'
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb|in child processes" "$BUILD/fuzz-$t.log" | sed 's/^/   /'
    grep -E "cov: .*exec/s" "$BUILD/fuzz-$t.log" | tail -1 | sed 's/^/   /'
  fi
done

# Python-side drivers, against the module of the normal build:
#   tests/fuzz/python/fuzz_<name>.py SECONDS WORK_DIR SEED_DIR
# keep new inputs in WORK_DIR, read seeds from SEED_DIR
# (tests/fuzz/corpus/py_<name>/, which may be missing) and exit non-zero on
# a finding.
if ((${#python_drivers[@]})); then
  make -s build NPROC="$FUZZ_JOBS" >/dev/null || exit 1
  for d in "${python_drivers[@]}"; do
    name="$(basename "$d" .py)"
    corpus="py_${name#fuzz_}"
    mkdir -p "$BUILD/fuzz-corpus/$corpus"
    echo "== fuzz $name (python) for ${per}s"
    PYTHONPATH=build/python "$PYTHON" "$d" "$per" "$BUILD/fuzz-corpus/$corpus" "tests/fuzz/corpus/$corpus" ||
      failed+=("$name")
  done
fi

if ((${#failed[@]})); then
  echo "fuzz: findings in: ${failed[*]}"
  exit 1
fi
echo "fuzz: no findings"
