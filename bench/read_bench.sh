#!/usr/bin/env bash
# Read benchmark: generates a binary log of realistic request groups (1100 MB
# by default) in a temporary directory, then reads it with `quarrylog -r -c`
# in log order (-g raw) and grouped by request (-g request, what the agent
# asks for), against `cat FILE > /dev/null` on the same file in the same run.
# Best of three runs each, page cache warm. Usage: bench/read_bench.sh [MB]
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-1100}
scripts/build.sh build none >/dev/null
tmp=$(mktemp -d /tmp/read_bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
log=$tmp/bench.qsl

echo "generating $mb MB of log in $tmp"
build/bin/qsl_gen "$log" "$mb"
bytes=$(stat -c %s "$log")

. bench/timing.sh

cat "$log" >/dev/null	# warm the page cache
t_cat=$(best cat "$log")
t_raw=$(best build/bin/quarrylog -r "$log" -c -g raw)
recs=$(awk '{print $6}' "$tmp/out")
t_req=$(best build/bin/quarrylog -r "$log" -c -g request)
groups=$(awk '{print $2}' "$tmp/out")
recs_req=$(awk '{print $6}' "$tmp/out")

report() {	# name seconds records
	awk -v n="$1" -v t="$2" -v r="$3" -v by="$bytes" -v c="$t_cat" 'BEGIN {
		printf "%-28s %7.3f s %8.1f MB/s %12.0f records/s  %5.2fx cat time\n",
		    n, t, by / 1048576 / t, r / t, t / c }'
}
echo "log: $bytes bytes, $recs records, $groups request groups ($recs_req records delivered)"
report "cat > /dev/null" "$t_cat" "$recs"
report "quarrylog -c -g raw" "$t_raw" "$recs"
report "quarrylog -c -g request" "$t_req" "$recs_req"
