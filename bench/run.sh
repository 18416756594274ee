#!/usr/bin/env bash
# The benchmark suite: installs what it needs, builds a plain RelWithDebInfo
# tree in build-bench, runs every figure against its reference on loopback
# and writes bench/RESULTS.md, bench/results.png and bench/results.json.
# Usage: bench/run.sh [--quick] [--only 123456]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh nginx-light wrk curl python3-matplotlib
cmake -S . -B build-bench -DZEL_SANITIZE=none -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-bench -j"$(nproc)" --target zel-agent quarrylog qsl_gen bench_dispatch \
	bench_loggen bench_latency
# Debian's interpreter: matplotlib comes from its package.
exec timeout 1140 /usr/bin/python3 bench/suite/suite.py --build build-bench --out bench "$@"
