#!/usr/bin/env bash
# The main job: a replicating cache cluster on loopback. An origin, three
# nginx cache nodes in two clusters (paris-1; london-1 and london-2), each
# with the configuration zel-nginx-conf writes from the node file, its log
# source (zel-nginx-log) and its agent. A few objects are asked of
# paris-1; the two other nodes then serve them from their own caches
# without asking the origin. Whatever ends the demo, everything it started
# is stopped again, by PID.
# Usage: scripts/demo.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
# Build output only when the build fails.
buildlog=$(mktemp)
# Only the four programs it runs and the nginx module, not the tests and
# benchmarks.
programs="zel-agent zel-nginx-log zel-nginx-conf quarrylog nginx_module"
echo "\$ scripts/setup.sh && cmake -S . -B $build && cmake --build $build --target $programs"
if ! { scripts/setup.sh &&
	cmake -S . -B "$build" -DZEL_SANITIZE=none -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
	cmake --build "$build" -j"$(nproc)" --target $programs; } >"$buildlog" 2>&1; then
	cat "$buildlog"
	rm -f "$buildlog"
	echo "== Verdict: the build failed"
	exit 1
fi
rm -f "$buildlog"

pids=$(mktemp)
# Each line "PID PROGRAM", written as the demo starts them; a PID is only
# signalled while it still runs that program.
ours() {
	local exe
	exe=$(readlink -f "/proc/$1/exe" 2>/dev/null) || return 1
	[ "$exe" = "$(readlink -f "$2")" ]
}
py=""
stop() {
	local pid prog left
	# The Python part first: it stops what it started, and says so.
	if [ -n "$py" ] && kill -0 "$py" 2>/dev/null; then
		kill -s TERM "$py" 2>/dev/null || true
		wait "$py" 2>/dev/null || true
	fi
	for sig in TERM KILL; do
		left=0
		while read -r pid prog; do
			if ours "$pid" "$prog"; then
				kill -s "$sig" "$pid" 2>/dev/null || true
				left=1
			fi
		done <"$pids"
		[ "$left" -eq 0 ] && break
		for _ in $(seq 50); do
			left=0
			while read -r pid prog; do
				ours "$pid" "$prog" && left=1
			done <"$pids"
			[ "$left" -eq 0 ] && break
			sleep 0.1
		done
	done
	rm -f "$pids"
}
trap stop EXIT
trap 'exit 130' INT TERM HUP

ZEL_BUILD_DIR="$PWD/$build" ZEL_DEMO_PIDS="$pids" timeout -s TERM 300 python3 -u - <<'PY' &
import os
import shlex
import signal
import sys

sys.path.insert(0, os.path.join(os.getcwd(), "tests"))
import zeltest.cluster
from zeltest.cluster import Cluster, missing
from zeltest.procs import wait_for
from zeltest.records import read_status


def stopped(sig, frame):
    raise SystemExit("stopped by signal %d" % sig)


signal.signal(signal.SIGTERM, stopped)
signal.signal(signal.SIGHUP, stopped)
zeltest.cluster.PID_FILE = os.environ["ZEL_DEMO_PIDS"]

why = missing()
if why is not None:
    sys.exit("demo: " + why)

OBJECTS = [("/max-age/1", "Cache-Control: max-age"),
           ("/x-accel/1", "X-Accel-Expires"),
           ("/vary/1", "Vary: Accept-Encoding"),
           ("/page/1", "an SSI page (its fragment /frag/1 comes with it)"),
           ("/private/1", "Cache-Control: private, not stored")]
ASK = {"Accept-Encoding": "gzip"}

cluster = Cluster([("paris", [("paris-1", "127.0.31.11")]),
                      ("london", [("london-1", "127.0.31.12"), ("london-2", "127.0.31.13")])],
                     token="demo-Token.42", origin_addr="127.0.31.10")
try:
    print("== node file (the same on every node; each address is the node's replication server)")
    with open(cluster.nodes_file) as f:
        print(f.read(), end="")
    print("== starting the origin, then on each node: zel-nginx-conf, nginx, zel-nginx-log, zel-agent")
    cluster.start()
    a = cluster.node("paris-1")
    print("== zel-nginx-conf -N nodes.conf -m paris-1 -t token -z zel -u http://origin -P %d -o DIR"
          % cluster.peer_port)
    print("   wrote zel-replication.conf; the peers it may fetch from, and its servers:")
    with open(os.path.join(a.zel_dir, "zel-replication.conf")) as f:
        for line in f:
            if line.lstrip().startswith(("listen", "server 127", "upstream", "\"~^1")):
                print("   " + line.rstrip())
    for n in cluster.nodes.values():
        print("   %-9s clients http://%s:%d  replication %s:%d  peer %s:%d  (cluster %s)"
              % (n.name, n.addr, n.port, n.addr, n.repl_port, n.addr, cluster.peer_port, n.cluster))
    with open("/proc/%d/cmdline" % a.agent.proc.pid) as f:
        argv = f.read().rstrip("\0").split("\0")
    print("== paris-1's agent: " + shlex.join(argv).replace(os.path.dirname(a.dir), "DIR"))

    print("== asking paris-1")
    for path, what in OBJECTS:
        status, hdrs, _ = a.request(path, headers=ASK)
        print("   GET %-12s %d %-4s  %s" % (path, status, hdrs.get("x-cache-status", "-"), what))
    stored = [p for p, _ in OBJECTS if p != "/private/1"] + ["/frag/1"]
    others = [n for n in cluster.nodes.values() if n is not a]
    ok = wait_for(lambda: all(n.cached(p) for n in others for p in stored), 10)
    print("== %s in the caches of %s" % ("all stored objects are" if ok else "NOT ALL objects are",
                                        " and ".join(n.name for n in others)))
    before = len(cluster.origin.all())
    for n in others:
        print("== asking %s" % n.name)
        for path, _ in OBJECTS:
            status, hdrs, _ = n.request(path, headers=ASK)
            print("   GET %-12s %d %s" % (path, status, hdrs.get("x-cache-status", "-")))
    asked = [r.path for r in cluster.origin.all()[before:]]
    print("== the origin was asked %d times in all; while london served: %s"
          % (len(cluster.origin.all()), ", ".join(asked) or "never"))
    print("   (/private/1 is not cacheable: it was never replicated, and each node asks the origin)")
    verdict = ok and all(p == "/private/1" for p in asked)
    print("== what each node's replication server received (from its access log)")
    for n in cluster.nodes.values():
        for uri, sender in n.replications():
            print("   %-9s <- %-9s HEAD %s" % (n.name, sender, uri))
    print("   no request to the origin carried a zel-* header: %s" % (not any(
        x.startswith("zel") for r in cluster.origin.all() for x in r.names())))
    print("== agents' counters")
    sent = sum(len(n.replications()) for n in cluster.nodes.values())
    wait_for(lambda: sum(n.agent_counter("n_req_total") or 0
                           for n in cluster.nodes.values()) >= sent, 5)
    for n in cluster.nodes.values():
        st = read_status(n.status) or {}
        print("   %-9s %s" % (n.name, " ".join("%s=%s" % (k, st.get(k, "?")) for k in
                                               ("n_trans", "n_insert", "n_req_total",
                                                "n_req_failed", "n_dropped"))))
    refused = sum(n.agent.stdout().count("Cluster already in zel-done") for n in cluster.nodes.values())
    print("   %d relayed request(s) came back to a node of london and were not sent on" % refused)
finally:
    print("== stopping everything")
    for name, rc in cluster.stop().items():
        print("   %-9s exit statuses %s" % (name, " ".join("%s=%s" % kv for kv in rc.items())))
    cluster.cleanup()
    verdict = globals().get("verdict", False)
    print("== Verdict: %s" % ("OK: the other nodes served every cacheable object from their "
                              "own caches, the origin was not asked again" if verdict else
                              "FAILED: see above"))
    sys.exit(0 if verdict else 1)
PY
py=$!
wait "$py"
