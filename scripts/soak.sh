#!/usr/bin/env bash
# Soak: a high request rate to several peers on loopback, a reload (SIGHUP)
# every second, one peer going away and coming back, for SECONDS (default 600),
# on the AddressSanitizer build (or the plain one). Prints the counters (sent,
# failed, dropped, released at reload, adding up to what was inserted), the
# agent's peak memory and any sanitizer report; exits non-zero on a fault.
#
# Usage: scripts/soak.sh [SECONDS] [RATE] [address|none]   (RATE: requests/s, default 1000)
#
# scripts/soak.sh faults [RATE] [address|none] runs instead the fault table of
# tests/e2e/test_nginx_cluster_faults.py on a real nginx cluster with the long
# durations (a 15 s peer freeze with a reload, a node's nginx down for 60 s,
# the live log's disk full for 20 s, a peer frozen for 30 s, 5 s without an
# agent or a log source) under 90 s of load at RATE new objects/s (default 371);
# about 15 minutes.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = faults ]; then
	shift
	rate=${1:-371}
	san=${2:-address}
	run=(test_nginx_cluster_faults.py --long --rate "$rate" -v)
else
	rate=${2:-1000}
	san=${3:-address}
	run=(test_soak_short.py --seconds "${1:-600}" --rate "$rate")
fi
dir=build-$san
[ "$san" = none ] && dir=build
scripts/setup.sh
scripts/build.sh "$dir" "$san"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd tests/e2e
ZEL_BUILD_DIR="$PWD/../../$dir" ZEL_SANITIZE="$san" PYTHONDONTWRITEBYTECODE=1 PYTHONPATH="$PWD/.." \
	exec python3 "${run[@]}"
