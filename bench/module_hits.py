#!/usr/bin/env python3
"""Cache hits on one node: nginx alone against the shipped client server
(zel-log.conf, zel-client.conf, zel-replication.conf) with the checks of
ngx_http_zel_module, and with the njs checks. nginx pinned to two cores,
wrk on others, rounds interleaved; the median ratio to nginx alone of the
same round and its range, for the rate and nginx's CPU per hit.

    bench/module_hits.py [BUILD_DIR] [--rounds N] [--seconds S]

On a hit nothing is logged, so zel-nginx-log and the agent have nothing
to do and are not run."""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))

ADDR = "127.0.29.1"
OBJECT = "/obj"
NGINX_CORES = WRK_CORES = None
# tests/zeltest's, imported once the build directory is known.
nginx = procs = None


def quiet_cores(n):
    """The n cores least busy over a second: the machine is shared."""
    def busy():
        out = {}
        with open("/proc/stat") as f:
            for line in f:
                m = re.match(r"cpu(\d+) (.*)", line)
                if m:
                    v = [int(x) for x in m.group(2).split()]
                    out[int(m.group(1))] = (sum(v) - v[3] - v[4], sum(v))
        return out
    a = busy()
    time.sleep(1)
    b = busy()
    load = {c: (b[c][0] - a[c][0]) / max(1, b[c][1] - a[c][1]) for c in b}
    return sorted(load, key=load.get)[:n]

# The shipped client server's location, with the zel lines or without.
LOCATION = """location / {
            proxy_cache zel;
            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $host;
            %s
        }"""


class Origin:
    def __init__(self):
        class O(nginx.HttpOrigin):
            def answer(self, handler):
                body = b"x" * 1024
                handler.send_response(200)
                handler.send_header("Cache-Control", "max-age=600")
                handler.send_header("Content-Length", str(len(body)))
                handler.end_headers()
                handler.wfile.write(body)
        self.o = O(ADDR)


def node(top, name, kind, origin):
    """kind: alone, module or njs."""
    d = os.path.join(top, name)
    os.makedirs(os.path.join(d, "cache"))
    os.makedirs(os.path.join(d, "zel"))
    nginx.give(os.path.join(d, "cache"))
    modules = []
    zel_http = zel_location = ""
    if kind != "alone":
        gen = os.path.join(procs.BUILD, "bin", "zel-nginx-conf")
        nodes = os.path.join(d, "nodes.conf")
        port_a, port_b = procs.free_port(ADDR), procs.free_port("127.0.29.2")
        with open(nodes, "w") as f:
            f.write("[x]\na = %s:%d\nb = 127.0.29.2:%d\n" % (ADDR, port_a, port_b))
        p = subprocess.run([gen, "-N", nodes, "-m", "a", "-T", "bench-token", "-z", "zel",
                            "-u", "http://origin", "-P", str(procs.free_port(ADDR)),
                            "-o", os.path.join(d, "zel"), "-l", os.path.join(d, "zel.log")],
                           capture_output=True, text=True)
        if p.returncode != 0:
            sys.exit("zel-nginx-conf: " + p.stderr)
        with open(os.path.join(d, "zel-log.conf"), "w") as f:
            f.write(nginx.shipped_log_format(njs_checks=kind == "njs"))
        modules = [nginx.JS_MODULE] + ([nginx.ZEL_MODULE] if kind == "module" else [])
        zel_http = ("include %s/zel-log.conf;\n    access_log %s/zel.log zel if=$zel_may_store;\n"
                    "    include %s/zel/zel-replication.conf;" % (d, d, d))
        zel_location = "include %s/zel/zel-client.conf;" % d

    def conf(port):
        http = """%s
            access_log off;
            proxy_cache_path %s/cache levels=1:2 keys_zone=zel:10m;
            proxy_cache_valid 200 10m;
            upstream origin {
            server %s:%d;
            keepalive 8;
            }""" % (zel_http, d, origin.o.addr, origin.o.port)
        return nginx.nginx_conf(d, nginx.server_block("%s:%d" % (ADDR, port), LOCATION % zel_location),
                                http=http, modules=modules, workers=2, master=True,
                                connections=1024, errors="error")
    path = os.path.join(d, "nginx.conf")
    for _ in range(10):
        port = procs.free_port(ADDR)
        with open(path, "w") as f:
            f.write(conf(port))
        proc = subprocess.Popen(["taskset", "-c", NGINX_CORES] + nginx.nginx_argv(d, path),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        if procs.wait_for(lambda: proc.poll() is not None or procs.listening(ADDR, port), 10) \
                and proc.poll() is None:
            return proc, port
    sys.exit("nginx %s did not start" % name)


def cpu_ticks(pid):
    """utime + stime of nginx's master and its workers."""
    total = 0
    pids = [pid] + [int(c) for c in open("/proc/%d/task/%d/children" % (pid, pid)).read().split()]
    for p in pids:
        fields = open("/proc/%d/stat" % p).read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])
    return total


def round_of(proc, port, seconds):
    url = "http://%s:%d%s" % (ADDR, port, OBJECT)
    subprocess.run(["curl", "-s", "-o", "/dev/null", url], check=True)
    before = cpu_ticks(proc.pid)
    p = subprocess.run(["taskset", "-c", WRK_CORES, "wrk", "-t4", "-c64", "-d%ds" % seconds,
                        url], capture_output=True, text=True, timeout=seconds + 60)
    ticks = cpu_ticks(proc.pid) - before
    reqs = int(re.search(r"(\d+) requests in", p.stdout).group(1))
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", p.stdout)
    if bad:
        sys.exit("wrk saw failures:\n" + p.stdout)
    hz = os.sysconf("SC_CLK_TCK")
    return reqs / seconds, ticks / hz / reqs * 1e6


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default=os.path.join(HERE, "..", "build"))
    ap.add_argument("--rounds", type=int, default=6)
    ap.add_argument("--seconds", type=int, default=4)
    ap.add_argument("--nginx-cores", help="two cores, e.g. 0,1 (default: the quietest)")
    ap.add_argument("--wrk-cores", help="e.g. 2-5 (default: the next four quietest)")
    a = ap.parse_args()
    global NGINX_CORES, WRK_CORES
    cores = quiet_cores(6)
    NGINX_CORES = a.nginx_cores or ",".join(map(str, cores[:2]))
    WRK_CORES = a.wrk_cores or ",".join(map(str, cores[2:]))
    print("nginx on cores %s, wrk on %s" % (NGINX_CORES, WRK_CORES))
    os.environ["ZEL_BUILD_DIR"] = os.path.abspath(a.build)
    global nginx, procs
    from zeltest import nginx, procs
    why = nginx.nginx_missing(zel=True)
    if why:
        sys.exit(why)
    top = tempfile.mkdtemp(prefix="zel-bench-hits-")
    os.chmod(top, 0o755)
    origin = Origin()
    kinds = ("alone", "module", "njs")
    nodes = {}
    try:
        for k in kinds:
            nodes[k] = node(top, k, k, origin)
        res = {k: [] for k in kinds}
        for r in range(a.rounds):
            # Each kind first in turn.
            order = kinds[r % 3:] + kinds[:r % 3]
            for k in order:
                res[k].append(round_of(*nodes[k], a.seconds))
            print("round %d: %s" % (r + 1, "  ".join(
                "%s %.1fk/s %.1f us" % (k, res[k][-1][0] / 1e3, res[k][-1][1]) for k in kinds)),
                flush=True)
        print("\n| | hits/s (median) | ratio to alone, median (range) | CPU per hit | "
              "ratio, median (range) |\n|---|---|---|---|---|")
        for k in kinds:
            rate = [x[0] / y[0] for x, y in zip(res[k], res["alone"])]
            cpu = [x[1] / y[1] for x, y in zip(res[k], res["alone"])]
            print("| %s | %.1fk | %.2f (%.2f-%.2f) | %.1f us | %.2fx (%.2f-%.2f) |" % (
                k, statistics.median(x[0] for x in res[k]) / 1e3, statistics.median(rate),
                min(rate), max(rate), statistics.median(x[1] for x in res[k]),
                statistics.median(cpu), min(cpu), max(cpu)))
    finally:
        for proc, _ in nodes.values():
            procs.stop_process(proc)
        origin.o.close()
        shutil.rmtree(top, True)


if __name__ == "__main__":
    main()
