#!/usr/bin/env bash
# Node file load benchmark: generates node files of 5 000, 50 000 and
# 500 000 nodes (1 000 per cluster) in a temporary directory and loads each
# with `zel-agent -N FILE -m me -h` (the whole load, then the usage text),
# best of three, against a file of the own node alone in the same run. Prints
# wall time and peak RSS (the child's rusage), each above that base, with the
# ratio to the step before: a linear load gives the ratio of the node counts.
# Lines are short ("1f3a=10.0.0.5"): a 500 000 node file only fits in the
# loader's 8 MiB cap that way. Every run is stopped after 60 s, and a step
# that needs that long ends the benchmark. The 500 000 step holds about
# 4 GB of memory for a few seconds.
# Usage: bench/node_load.sh [NODES...]; ZEL_AGENT=BINARY to measure another
# build, ZEL_BUILD_DIR to build another tree than build.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then set -- 5000 50000 500000; fi
agent=${ZEL_AGENT:-}
if [ -z "$agent" ]; then
	dir=${ZEL_BUILD_DIR:-build}
	scripts/build.sh "$dir" none >/dev/null
	agent=$dir/bin/zel-agent
fi
tmp=$(mktemp -d /tmp/node_load.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

python3 - "$agent" "$tmp" "$@" <<'EOF'
import os
import subprocess
import sys
import time

agent, tmp, sizes = sys.argv[1], sys.argv[2], [int(a) for a in sys.argv[3:]]
LIMIT = 60.0


def write(n):
    path = os.path.join(tmp, "nodes-%d.conf" % n)
    lines = ["[me]\nme=127.0.0.1\n"]
    for i in range(n):
        if i % 1000 == 0:
            lines.append("[c%x]\n" % (i // 1000))
        lines.append("%x=10.0.0.%d\n" % (i, i % 9 + 1))
    with open(path, "w") as f:
        f.write("".join(lines))
    return path


def run(path):
    """(seconds, peak RSS in kB) of one load, None when it took too long."""
    with open(os.path.join(tmp, "err"), "w+") as err:
        t0 = time.monotonic()
        p = subprocess.Popen([agent, "-N", path, "-m", "me", "-h"],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=err)
        while True:
            pid, status, ru = os.wait4(p.pid, os.WNOHANG)
            if pid:
                break
            if time.monotonic() - t0 > LIMIT:
                p.kill()
                os.wait4(p.pid, 0)
                return None
            time.sleep(0.001)
        t = time.monotonic() - t0
        if os.waitstatus_to_exitcode(status) != 0:
            err.seek(0)
            sys.exit("%s did not load: %s" % (path, err.read()))
    return t, ru.ru_maxrss


def best(path):
    runs = []
    for _ in range(3):
        r = run(path)
        if r is None:
            return None
        runs.append(r)
    return min(r[0] for r in runs), min(r[1] for r in runs)


base_t, base_rss = best(write(0))
print("agent: %s" % agent)
print("base (own node only): %.4f s, peak RSS %d kB" % (base_t, base_rss))
print("%8s %8s %9s %8s %10s %8s %10s %8s" % (
    "nodes", "file MB", "load s", "ratio", "RSS MB", "ratio", "us/node", "B/node"))
prev = None
for n in sizes:
    path = write(n)
    mb = os.path.getsize(path) / 1e6
    r = best(path)
    if r is None:
        print("%8d %8.2f   over %.0f s: stopped" % (n, mb, LIMIT))
        break
    t, rss = r[0] - base_t, (r[1] - base_rss) * 1024
    ratios = ("%8.1f" % (t / prev[0]), "%8.1f" % (rss / prev[1])) if prev else ("", "")
    print("%8d %8.2f %9.3f %8s %10.1f %8s %10.2f %8.0f" % (
        n, mb, t, ratios[0], rss / 1e6, ratios[1], t / n * 1e6, rss / n))
    prev = (t, rss)
    os.unlink(path)
EOF
