#!/usr/bin/env bash
# Prints the margins of the tests that judge where a stop landed against the
# whole call (tests/cpp/support/stop_sizing.h): each test's input is grown at
# run time until its whole call costs enough CPU, up to a cap set by the
# memory the input may take. Listed for each: the size it chose, its cap, the
# share of the cap the size is, and the CPU and time of its whole call, the
# largest shares first. A size past a quarter of its cap is marked: a kernel
# or a machine four times faster would then reach the cap short of the
# target. It only reports: nothing here fails a run.
#
# Usage: stop_margins.sh FILE [TITLE]
# FILE holds the lines the tests appended (KRV_STOP_MARGINS): "name size cap
# cpu wall sizes", tab-separated.
set -uo pipefail
file=$1
title=${2:-}
[ -s "$file" ] || exit 0
total=$(wc -l < "$file")
echo "== stop tests' margins${title:+ ($title)}: $total sized calls, the largest share of its cap first"
printf '%-24s %12s %12s %6s %9s %9s\n' "test" "size" "cap" "share" "CPU s" "long s"
sort -t $'\t' -k1,1 "$file" | awk -F '\t' '{
    share = $3 > 0 ? 100 * $2 / $3 : 0
    printf "%.6f\t%-24s %12d %12d %5.1f%% %9.3f %9.3f%s\n", share, $1, $2, $3, share, $4, $5,
           (share > 25 ? "  (past a quarter of its cap)" : "")
}' | sort -t $'\t' -k1,1 -rn | cut -f 2-
past=$(awk -F '\t' '$3 > 0 && 4 * $2 > $3' "$file" | wc -l)
echo "== $past of $total past a quarter of their cap"
