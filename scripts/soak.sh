#!/usr/bin/env bash
# Soak: a high request rate to several peers on loopback, a reload (SIGHUP)
# every second, one peer going away and coming back, for SECONDS (default 600),
# on the AddressSanitizer build (or the plain one). Prints the counters (sent,
# failed, dropped, released at reload, adding up to what was inserted), the
# agent's peak memory and any sanitizer report; exits non-zero on a fault.
#
# Usage: scripts/soak.sh [SECONDS] [RATE] [address|none]   (RATE: requests/s, default 1000)
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-600}
rate=${2:-1000}
san=${3:-address}
dir=build-$san
[ "$san" = none ] && dir=build
scripts/setup.sh
scripts/build.sh "$dir" "$san"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd tests/e2e
ZEL_BUILD_DIR="$PWD/../../$dir" ZEL_SANITIZE="$san" PYTHONDONTWRITEBYTECODE=1 \
	exec python3 test_soak_short.py --seconds "$secs" --rate "$rate"
