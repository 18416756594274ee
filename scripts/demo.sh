#!/usr/bin/env bash
# The main job: builds everything, shows the example log as the log tool reads
# it, then replicates it to two local peers through a running agent.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build none
echo "=== quarrylog -I examples/example.txt -w build/examples/demo.qsl"
build/bin/quarrylog -I examples/example.txt -w build/examples/demo.qsl
echo "=== quarrylog -r build/examples/demo.qsl -g request (the groups the agent is handed)"
build/bin/quarrylog -r build/examples/demo.qsl -g request
echo "=== replication of build/examples/example.qsl to two local peers"
scripts/demo_replication.sh build
