#!/usr/bin/env bash
# Checks the module as a user installs it: builds the wheel, installs it with
# its declared dependencies (from PyPI) into a fresh virtual environment, and
# from a folder outside the checkout runs every Python example of README.md
# and docs/*.md and every script under examples/ against the installed module
# (scripts/run_examples.py: which blocks run, and how a block is marked not
# to). Prints each step's time; exits non-zero when a step fails.
#
# The wheel is built in build-wheel/, kept between runs, with the build tools
# of $PYTHON's own environment (no build isolation, so pybind11 has the same
# path as in build/): its compile commands are then build/'s, and with
# CCACHE_BASEDIR at the checkout ccache gives back the objects make build
# compiled instead of compiling the engine again.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT="$PWD"
PYTHON="${PYTHON:-python3}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$ROOT}"
# scikit-build-core compiles with the compiler Python was built with
# (sysconfig's CXX, such as g++) unless CXX names one; ccache keys objects by
# the compiler's name too, so the wheel is built with build/'s (such as c++).
if [[ -z "${CXX:-}" && -f build/CMakeCache.txt ]]; then
  CXX="$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build/CMakeCache.txt)"
  export CXX
fi
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-${NPROC:-$(nproc)}}"

work="$(mktemp -d "${TMPDIR:-/tmp}/tervane-wheel-check.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Seconds since START (a $EPOCHREALTIME).
since() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }'; }

# step NAME COMMAND...: runs a command, then prints how long it took.
step() {
  local name="$1" start="$EPOCHREALTIME" rc=0
  shift
  echo "== wheel check: $name"
  "$@" || rc=$?
  echo "-- wheel check: $name: $(since "$start") s$([[ $rc == 0 ]] || echo ", failed (exit code $rc)")"
  return $rc
}

# pip shows the backend's output only with -v: of it, ninja's [N/M] lines
# show here as they come; the whole of it when the build fails.
build_wheel() {
  local log="$work/wheel-build.log" status="$work/wheel-build.status"
  { "$PYTHON" -m pip wheel . -v --no-deps --no-build-isolation --disable-pip-version-check \
      --config-settings=build-dir=build-wheel -w "$work/dist" 2>&1
    echo $? >"$status"; } | tee "$log" | grep --line-buffered -E '^ *\[[0-9]+/[0-9]+\] ' || true
  if [[ "$(cat "$status")" != 0 ]]; then
    cat "$log"
    return 1
  fi
}

# The wheel's extra "arrow" brings pyarrow, which docs/python.md's Arrow example imports.
fresh_venv() {
  "$PYTHON" -m venv "$work/venv" &&
    "$work/venv/bin/python" -m pip install -q --disable-pip-version-check "$(ls "$work"/dist/tervane-*.whl)[arrow]"
}

# Nothing but the virtual environment gives the module; its bin/ has tervane-node.
run_examples() {
  mkdir "$work/run" && cd "$work/run" &&
    env -u PYTHONPATH "$work/venv/bin/python" -c \
      'import sys, _tervanecpp; assert _tervanecpp.__file__.startswith(sys.prefix), _tervanecpp.__file__' &&
    env -u PYTHONPATH PATH="$work/venv/bin:$PATH" "$work/venv/bin/python" "$ROOT/scripts/run_examples.py" \
      "$ROOT/README.md" "$ROOT"/docs/*.md "$ROOT"/examples/*.py
}

total="$EPOCHREALTIME"
step "build the wheel in build-wheel/" build_wheel
step "install it into a fresh virtual environment" fresh_venv
step "run the examples of README.md, docs/*.md and examples/" run_examples
echo "-- wheel check: passed in $(since "$total") s"
