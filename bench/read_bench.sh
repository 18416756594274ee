#!/usr/bin/env bash
# Read benchmark: generates a binary log of realistic request groups (1100 MB
# by default) in a temporary directory, then reads it with `quarrylog -r -c`
# in log order (-g raw) and grouped by request (-g request, what the agent
# asks for), against `cat FILE > /dev/null` on the same file in the same run.
# Best of three runs each, page cache warm. Usage: bench/read_bench.sh [MB]
# (ZEL_BUILD_DIR: the build tree, default build; ZEL_READ_BEFORE: another
# quarrylog binary, say an older build, timed in the same run beside it)
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-1100}
build=${ZEL_BUILD_DIR:-build}
scripts/build.sh "$build" none >/dev/null
tmp=$(mktemp -d /tmp/read_bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
log=$tmp/bench.qsl

echo "generating $mb MB of log in $tmp"
"$build"/bin/qsl_gen "$log" "$mb"
bytes=$(stat -c %s "$log")

. bench/timing.sh

cat "$log" >/dev/null	# warm the page cache
# best() sends the output to a file: cat's goes to /dev/null through sh.
t_cat=$(best sh -c 'cat "$0" >/dev/null' "$log")
t_raw=$(best "$build"/bin/quarrylog -r "$log" -c -g raw)
recs=$(awk '{print $6}' "$tmp/out")
t_req=$(best "$build"/bin/quarrylog -r "$log" -c -g request)
groups=$(awk '{print $2}' "$tmp/out")
recs_req=$(awk '{print $6}' "$tmp/out")
if [ -n "${ZEL_READ_BEFORE:-}" ]; then
	b_raw=$(best "$ZEL_READ_BEFORE" -r "$log" -c -g raw)
	b_req=$(best "$ZEL_READ_BEFORE" -r "$log" -c -g request)
fi

report() {	# name seconds records
	awk -v n="$1" -v t="$2" -v r="$3" -v by="$bytes" -v c="$t_cat" 'BEGIN {
		printf "%-30s %7.3f s %8.1f MB/s %12.0f records/s  %5.2fx cat time, %4.2f of its rate\n",
		    n, t, by / 1048576 / t, r / t, t / c, c / t }'
}
echo "log: $bytes bytes, $recs records, $groups request groups ($recs_req records delivered)"
report "cat FILE > /dev/null" "$t_cat" "$recs"
report "quarrylog -c -g raw" "$t_raw" "$recs"
report "quarrylog -c -g request" "$t_req" "$recs_req"
if [ -n "${ZEL_READ_BEFORE:-}" ]; then
	report "before: quarrylog -c -g raw" "$b_raw" "$recs"
	report "before: quarrylog -c -g request" "$b_req" "$recs_req"
fi
