#!/usr/bin/env bash
# The benchmark suite: installs what it needs, builds a plain RelWithDebInfo
# tree in build-bench, runs the figures against their references on
# loopback and writes bench/RESULTS.md. Bounded: at most 30 minutes.
# Usage: bench/run.sh [--quick] [--large] [--out DIR] [FIGURE...]; bench/run.sh --list
set -euo pipefail
cd "$(dirname "$0")/.."
case " $* " in *" --list "*|*" -h "*|*" --help "*) exec python3 bench/suite.py "$@" ;; esac
scripts/setup.sh nginx-light wrk curl python3-matplotlib
cmake -S . -B build-bench -DZEL_SANITIZE=none -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-bench -j8 --target zel-agent quarrylog zel-nginx-log zel-nginx-conf \
	nginx_module bench_loggen bench_latency bench_dispatch >/dev/null
# Debian's interpreter: matplotlib comes from its package.
exec timeout 1800 /usr/bin/python3 bench/suite.py --build build-bench "$@"
