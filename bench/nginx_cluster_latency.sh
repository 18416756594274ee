#!/usr/bin/env bash
# Replication latency in a real nginx cluster on loopback (three nodes, two
# clusters, their log sources and agents), against the same replication
# request sent straight to the peer, and misses under load; writes its
# section of bench/RESULTS.md. Bounded: at most 10 minutes.
# Usage: bench/nginx_cluster_latency.sh [build-dir] [--objects N] [--load N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-bench
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then
	build=$1
	shift
fi
scripts/setup.sh
cmake -S . -B "$build" -DZEL_SANITIZE=none -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target zel-agent zel-nginx-log zel-nginx-conf >/dev/null
ZEL_BUILD_DIR="$PWD/$build" exec timeout 600 python3 bench/nginx_cluster_latency.py \
	--out bench/RESULTS.md "$@"
