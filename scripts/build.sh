#!/usr/bin/env bash
# Configures and builds one tree. Usage: scripts/build.sh DIR [none|address|thread]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
san=${2:-none}
cmake -S . -B "$dir" -DZEL_SANITIZE="$san" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" -j"$(nproc)"
