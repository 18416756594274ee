#!/usr/bin/env bash
# Dispatch benchmark: request groups per second through the agent's
# selection, request build and queue insertion (no worker sending), against
# the raw read rate of the read benchmark (`quarrylog -r FILE -c -g request`)
# on the same generated log, in the same run. Best of three runs each, page
# cache warm. Usage: bench/dispatch/dispatch_bench.sh [MB] (default 300);
# ZEL_BUILD_DIR names the plain tree to build and use (default build).
set -euo pipefail
cd "$(dirname "$0")/../.."
mb=${1:-300}
dir=${ZEL_BUILD_DIR:-build}
scripts/build.sh "$dir" none >/dev/null
tmp=$(mktemp -d /tmp/dispatch_bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
log=$tmp/bench.qsl

echo "generating $mb MB of log in $tmp"
"$dir"/bin/qsl_gen "$log" "$mb"
cat "$log" >/dev/null	# warm the page cache

. bench/timing.sh

t_req=$(best "$dir"/bin/quarrylog -r "$log" -c -g request)
groups=$(awk '{print $2}' "$tmp/out")
"$dir"/bin/bench_dispatch "$log" >"$tmp/dispatch"
cat "$tmp/dispatch"
awk -v g="$groups" -v t="$t_req" '
	/-v 0:/ { for (i = 1; i <= NF; i++) if ($i == "groups/s") d = $(i - 1) }
	END {
		printf "quarrylog -c -g request:           %10.0f groups/s (%.3f s)\n", g / t, t
		printf "ratio, dispatch -v 0 to quarrylog -g request: %.2f\n", d / (g / t)
	}' "$tmp/dispatch"
