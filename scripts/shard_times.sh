#!/usr/bin/env bash
# Prints the longest tests of a ctest run, longest first, from the log ctest
# wrote (ctest --output-log): in a sanitizer build each is a shard of a test
# executable (tests/cpp/gtest_shards.cmake), so the margin each shard keeps
# under its timeout stays in sight. Beside each shard's time goes its peak
# resident memory (written by scripts/peak_rss.py to BUILD_DIR/shard_peaks/),
# and the shards of the largest peaks are listed too, with the share they take
# of the memory a shard may use (4 GiB under AddressSanitizer, 6 GiB under
# ThreadSanitizer). It only reports: nothing here fails a run.
#
# Usage: shard_times.sh LOG [BUILD_DIR] [COUNT]
# BUILD_DIR's CMakeCache.txt gives the shards' timeout (KRV_TEST_SHARD_TIMEOUT)
# and the sanitizer; COUNT (12) is how many are listed.
set -uo pipefail
log=$1
build=${2:-}
count=${3:-12}
[ -f "$log" ] || exit 0
limit=
bound=
peaks=
if [ -n "$build" ] && [ -f "$build/CMakeCache.txt" ]; then
    limit=$(sed -n 's/^KRV_TEST_SHARD_TIMEOUT:[A-Z]*=//p' "$build/CMakeCache.txt")
    if grep -q -- '-fsanitize=thread' "$build/CMakeCache.txt"; then
        bound=6144
    elif grep -q '^KRV_SANITIZE:[A-Z]*=ON' "$build/CMakeCache.txt"; then
        bound=4096
    fi
    [ -d "$build/shard_peaks" ] && peaks=$build/shard_peaks
fi
# ctest's lines of a finished test: "  3/97 Test  #12: NAME ....   Passed  123.45 sec"
# (or "***Failed", "***Timeout", "Subprocess aborted***Exception: ..."); a
# test run again after a timeout has a line for each run.
lines=$(sed -nE 's/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: ([^ ]+) [ .]*(.*[^ ]) +([0-9]+\.[0-9]+) sec *$/\3 \1 \2/p' "$log")
[ -n "$lines" ] || exit 0
# Each line gets the shard's peak in MiB ("-" where none was written) as its
# second field: "SECONDS PEAK NAME STATUS...".
lines=$(printf '%s\n' "$lines" | while read -r seconds name status; do
    peak=-
    if [ -n "$peaks" ] && [ -f "$peaks/$name" ]; then
        kib=$(head -n 1 "$peaks/$name")
        [ -n "$kib" ] && peak=$((kib / 1024))
    fi
    echo "$seconds $peak $name $status"
done)
total=$(printf '%s\n' "$lines" | wc -l)
note=
[ -n "$limit" ] && note=" (the limit of a shard: $limit s)"
list() {
    awk -v limit="${limit:-0}" -v bound="${bound:-0}" '{
        share = limit > 0 ? sprintf(" %3.0f%%", 100 * $1 / limit) : ""
        peak = $2 == "-" ? "        -" : sprintf("%6d MiB", $2)
        peakShare = bound > 0 && $2 != "-" ? sprintf(" %3.0f%%", 100 * $2 / bound) : ""
        status = $4; for (i = 5; i <= NF; ++i) status = status " " $i
        printf "%9.1f%s %s%s  %s%s\n", $1, share, peak, peakShare, $3, status == "Passed" ? "" : "  (" status ")"
    }'
}
echo "== the longest of $total test runs, in seconds$note, with each one's peak resident memory"
printf '%s\n' "$lines" | sort -k1,1 -rn | head -n "$count" | list
if printf '%s\n' "$lines" | awk '$2 != "-" { found = 1 } END { exit !found }'; then
    bnote=
    [ -n "$bound" ] && bnote=" (the bound of a shard: $bound MiB)"
    echo "== the largest peak resident memory of the $total test runs$bnote, with each one's time"
    printf '%s\n' "$lines" | awk '$2 != "-"' | sort -k2,2 -rn | head -n "$count" | list
fi
