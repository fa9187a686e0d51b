#!/usr/bin/env bash
# The Python passes of `make test`, in two lanes at once:
# - in front, the whole suite, its output shown as it comes;
# - beside it, one after another, the core, session and value tests again
#   with one query worker, the value tests in .venv-compat (numpy 1.x, pandas
#   before 2.0) and the wheel check; their output is shown when they end.
# A pytest pass keeps about one core busy (the value tests: 247 s of CPU in
# 251 s), so on two cores the two lanes end in about the time of the longer
# one rather than of both. The lanes share no files or ports: each test's
# files are in pytest's own numbered folders, which two runs may make at
# once, and the nodes the session tests start listen on ports the system
# picks, with homes in those folders. Exits non-zero when a pass fails.
set -uo pipefail
self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
cd "$(dirname "$0")/.."
PYTHON="${PYTHON:-python3}"

if [[ "${1:-}" == --beside ]]; then
  rc=0
  echo "== core, session and value tests again with one query worker (TERVANE_WORKER_NUM=1)"
  TERVANE_WORKER_NUM=1 PYTHONPATH=build/python "$PYTHON" -m pytest -q -p no:cacheprovider \
    tests/python/core tests/python/session tests/python/values || rc=1
  echo "== value tests with requirements-compat.txt (.venv-compat)"
  PYTHONPATH=build/python .venv-compat/bin/python -m pytest -q -p no:cacheprovider tests/python/values || rc=1
  echo "== the wheel, installed in a fresh virtual environment: the examples of README.md, docs/ and examples/"
  PYTHON="$PYTHON" bash scripts/wheel_check.sh || rc=1
  exit $rc
fi

log="$(mktemp "${TMPDIR:-/tmp}/tervane-python-passes.XXXXXX")"
# The lane beside runs in a process group of its own, ended with this script.
setsid bash "$self" --beside >"$log" 2>&1 &
beside=$!
trap 'kill -- -"$beside" 2>/dev/null; rm -f "$log"' EXIT
trap 'exit 130' INT TERM

rc=0
echo "== Python tests (beside them: the one-worker pass, the compat pass and the wheel check, shown when they end)"
PYTHONPATH=build/python "$PYTHON" -m pytest -q tests/python || rc=1
wait "$beside" || rc=1
cat "$log"
exit $rc
