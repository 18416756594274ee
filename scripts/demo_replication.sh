#!/usr/bin/env bash
# Replication on loopback: two recording peers (one in the agent's own
# cluster, one in a foreign cluster), the example log fed to a running
# agent, then what each peer received and the agent's status file.
# Usage: scripts/demo_replication.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
if [ ! -x "$build/bin/zel-agent" ] || [ ! -f "$build/examples/example.qsl" ]; then
	scripts/setup.sh
	scripts/build.sh "$build" none
fi
ZEL_BUILD_DIR="$PWD/$build" exec python3 - "$build/examples/example.qsl" <<'PY'
import os
import sys

sys.path.insert(0, os.path.join(os.getcwd(), "tests"))
from zeltest.peers import Peer
from zeltest.procs import AgentRun, wait_for
from zeltest.records import read_status

log = sys.argv[1]
with open(log, "rb") as f:
    data = f.read()
with Peer("127.0.0.91") as p1, Peer("127.0.0.92") as p2:
    clusters = [("paris", [("paris-2", "127.0.0.91:%d" % p1.port)]),
                ("london", [("london-1", "127.0.0.92:%d" % p2.port)])]
    print("== node file (the agent's own node is self)")
    r = AgentRun(clusters, own_addr="127.0.0.90:6081",
                      args=("-T", "demo-token", "-v", "1", "-p", "req_timeout=3000"))
    with open(r.nodes) as f:
        print(f.read(), end="")
    print("== feeding %s to the running agent" % log)
    r.agent.feed(data[8:])  # the pipe already carries the file header
    r.wait_counter("n_req_total", 8)
    wait_for(lambda: len(p1.requests) >= 4 and len(p2.requests) >= 4, 5)
    status = read_status(r.status) or {}
    r.stop()
    for name, p in (("paris-2 (own cluster)", p1), ("london-1 (foreign cluster)", p2)):
        print("== %s at %s received %d request(s)" % (name, p.url, len(p.requests)))
        for q in p.requests:
            print("  " + q.line)
            for n, v in q.headers:
                print("    %s: %s" % (n, v))
            if q.body:
                print("    body: %r" % q.body)
    print("== status file")
    for k, v in status.items():
        print("  %s=%s" % (k, v))
    print("== agent output (standard error, then standard output)")
    for line in (r.agent.stderr() + r.agent.stdout()).splitlines():
        print("  " + line)
PY
