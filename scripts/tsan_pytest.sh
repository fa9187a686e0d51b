#!/usr/bin/env bash
# The Python tests of threads against the module built under ThreadSanitizer
# (build-tsan/python), run by `make tsan` after the C++ tests. The sanitizer's
# runtime is preloaded into the interpreter itself (not a launcher script,
# which would run under it too), and its reports go to files rather than to
# the standard error that pytest captures: a report ends the process at once
# (halt_on_error), and its text would be lost with pytest's capture.
# Usage: scripts/tsan_pytest.sh TEST_PATH...
set -uo pipefail
cd "$(dirname "$0")/.."
PYTHON=${PYTHON:-python3}
interpreter=$("$PYTHON" -c 'import sys; print(sys.executable)')
runtime=$(${CXX:-g++} -print-file-name=libtsan.so)
reports=build-tsan/tsan-python
rm -rf "$reports"
mkdir -p "$reports"
# A build with assertions makes pybind11 warn of its old-style constructors at
# import; the tests that read a child interpreter's standard error must not
# see that.
# Reports inside third-party libraries built without the sanitizer are
# suppressed (scripts/tsan_python.supp).
export PYTHONWARNINGS=ignore::FutureWarning
LD_PRELOAD="$runtime" \
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:die_after_fork=0:log_path=$PWD/$reports/report:suppressions=$PWD/scripts/tsan_python.supp" \
PYTHONPATH=build-tsan/python \
	"$interpreter" -m pytest -q -p no:cacheprovider "$@"
rc=$?
if compgen -G "$reports/report*" >/dev/null; then
	# The frames that name this project's code; the interpreter's own are noise.
	for f in "$reports"/report*; do
		echo "== ThreadSanitizer report ($f)"
		grep -E '^(WARNING|SUMMARY|  [A-Z]|    #[0-9] )' "$f" | grep -vE '    #[0-9]+ .*(pybind11/|Objects/|Python/)' | head -150
	done
	rc=1
fi
exit $rc
