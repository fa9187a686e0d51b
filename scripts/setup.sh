#!/usr/bin/env bash
# Installs what building and testing the project needs, and only what is
# missing, so running it again is quick and changes nothing.
#
#   setup.sh          everything make build and make test need
#   setup.sh --demo   what make demo needs: the Debian packages (configuring
#                     build/ looks for GoogleTest and Google Benchmark too),
#                     and of requirements.txt only the module's build tools
#                     and run-time packages; no test packages, no .venv-compat
#   setup.sh --fuzz   as the default, and clang with libFuzzer (make fuzz)
set -euo pipefail

cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"
MODE="${1:-}"
export DEBIAN_FRONTEND=noninteractive

# Runs a command with its output kept aside, shown only if it fails.
quietly() {
  local log
  log="$(mktemp)"
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    echo "setup: failed: $*" >&2
    return 1
  fi
  rm -f "$log"
}

# Debian packages. cmake and ninja come from pip, not apt. The module's build
# needs the compiler and the libraries of the first line (README.md names
# them for pip install); the time-zone built-ins read tzdata at run time;
# ccache keeps compiled objects across build trees; the C++ tests and the
# benchmarks use GoogleTest and Google Benchmark.
apt_missing=()
for pkg in g++ libabsl-dev liblz4-dev libssl-dev zlib1g-dev libre2-dev nlohmann-json3-dev libboost-math-dev libeigen3-dev libnlopt-dev libutf8proc-dev \
           tzdata ccache libgtest-dev libbenchmark-dev; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    apt_missing+=("$pkg")
  fi
done
if ((${#apt_missing[@]})); then
  for pkg in "${apt_missing[@]}"; do echo "setup: installing $pkg (apt)"; done
  quietly apt-get update
  quietly apt-get install -y --no-install-recommends "${apt_missing[@]}"
fi

# "setup.sh --fuzz" (make fuzz) also installs clang with its libFuzzer and
# sanitizer runtimes; the normal build and tests do not need them.
if [[ "$MODE" == "--fuzz" ]]; then
  if ! command -v clang >/dev/null; then
    echo "setup: installing clang (apt)"
    quietly apt-get update
    quietly apt-get install -y --no-install-recommends clang
  fi
  # libFuzzer comes with the runtime package of clang's own version.
  if ! clang -print-file-name="libclang_rt.fuzzer-x86_64.a" | grep -q /; then
    runtime="libclang-rt-$(clang -dumpversion | cut -d. -f1)-dev"
    echo "setup: installing $runtime (apt)"
    quietly apt-get update
    quietly apt-get install -y --no-install-recommends "$runtime"
  fi
fi

# Python packages: prints the requirements of a file whose installed version
# (in the given interpreter) is missing or does not match, without importing
# the packages themselves.
missing_requirements() {
  "$1" - "$2" <<'PY'
import sys
from importlib import metadata
try:
    from packaging.requirements import Requirement
except ImportError:
    Requirement = None
for line in open(sys.argv[1]):
    line = line.split("#", 1)[0].strip()
    if not line:
        continue
    if Requirement is None:
        print(line)
        continue
    req = Requirement(line)
    try:
        version = metadata.version(req.name)
    except metadata.PackageNotFoundError:
        print(line)
        continue
    if not req.specifier.contains(version, prereleases=True):
        print(line)
PY
}

# Installs the missing requirements of a file into an interpreter.
install_requirements() {
  local python="$1" file="$2" missing
  missing="$(missing_requirements "$python" "$file")"
  if [[ -n "$missing" ]]; then
    while IFS= read -r req; do echo "setup: installing $req (pip, $file)"; done <<<"$missing"
    quietly "$python" -m pip install --disable-pip-version-check --root-user-action=ignore -r "$file"
  fi
}

if [[ "$MODE" == "--demo" ]]; then
  # The lines of requirements.txt naming what builds the module and what it
  # imports at run time.
  demo_requirements="$(mktemp)"
  trap 'rm -f "$demo_requirements"' EXIT
  grep -iE '^(pybind11|numpy|pandas|packaging|cmake|ninja)([^a-z0-9_.-]|$)' requirements.txt >"$demo_requirements"
  install_requirements "$PYTHON" "$demo_requirements"
  exit 0
fi

install_requirements "$PYTHON" requirements.txt

# The second test environment: the value tests run again against the older
# numpy and pandas of requirements-compat.txt.
if [[ ! -x .venv-compat/bin/python ]]; then
  echo "setup: creating .venv-compat"
  quietly "$PYTHON" -m venv .venv-compat
fi
install_requirements .venv-compat/bin/python requirements-compat.txt
