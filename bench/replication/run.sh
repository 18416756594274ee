#!/usr/bin/env bash
# Replication benchmark: installs nginx-light and wrk, builds, runs bench.py.
# Usage: bench/replication/run.sh [bench.py options]
set -euo pipefail
cd "$(dirname "$0")/../.."
scripts/setup.sh nginx-light wrk
scripts/build.sh build none >/dev/null
ZEL_BUILD_DIR="$PWD/build" exec python3 bench/replication/bench.py "$@"
