#!/usr/bin/env bash
# The main job: builds everything and shows the log tool on the example transcript.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build none
echo "=== quarrylog -I examples/example.txt -w build/examples/demo.qsl"
build/bin/quarrylog -I examples/example.txt -w build/examples/demo.qsl
echo "=== quarrylog -r build/examples/demo.qsl"
build/bin/quarrylog -r build/examples/demo.qsl
