#!/usr/bin/env bash
# Prints the longest tests of a ctest run, longest first, from the log ctest
# wrote (ctest --output-log): in a sanitizer build each is a shard of a test
# executable (tests/cpp/gtest_shards.cmake), so the margin each shard keeps
# under its timeout stays in sight. It only reports: nothing here fails a run.
#
# Usage: shard_times.sh LOG [BUILD_DIR] [COUNT]
# BUILD_DIR's CMakeCache.txt gives the shards' timeout (KRV_TEST_SHARD_TIMEOUT);
# COUNT (12) is how many are listed.
set -uo pipefail
log=$1
build=${2:-}
count=${3:-12}
[ -f "$log" ] || exit 0
limit=
if [ -n "$build" ] && [ -f "$build/CMakeCache.txt" ]; then
    limit=$(sed -n 's/^KRV_TEST_SHARD_TIMEOUT:[A-Z]*=//p' "$build/CMakeCache.txt")
fi
# ctest's lines of a finished test: "  3/97 Test  #12: NAME ....   Passed  123.45 sec"
# (or "***Failed", "***Timeout", "Subprocess aborted***Exception: ..."); a
# test run again after a timeout has a line for each run.
lines=$(sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) [ .]*(.*[^ ]) +([0-9]+\.[0-9]+) sec *$/\3 \1 \2/p' "$log")
[ -n "$lines" ] || exit 0
total=$(printf '%s\n' "$lines" | wc -l)
note=
[ -n "$limit" ] && note=" (the limit of a shard: $limit s)"
echo "== the longest of $total test runs, in seconds$note"
printf '%s\n' "$lines" | sort -k1,1 -rn | head -n "$count" | awk -v limit="${limit:-0}" '{
    share = limit > 0 ? sprintf(" %3.0f%%", 100 * $1 / limit) : ""
    status = $3; for (i = 4; i <= NF; ++i) status = status " " $i
    printf "%9.1f%s  %s%s\n", $1, share, $2, status == "Passed" ? "" : "  (" status ")"
}'
