"""Replication latency in a real nginx cluster on loopback: from the end of
a client's response on node a (a miss, fetched from the origin) to the
object's file in the cache of the peer the agent of a sent it to, and of
the peer that peer relayed it to; the file in place is a hit for the next
client. The reference, in the same run and on the same nodes: the same
replication request sent straight to the peer's replication server,
without log, log source or agent. Then misses under load, every one of
them to be replicated with nothing failed or dropped.

Usage: nginx_cluster_latency.py [--objects N] [--load N] [--out RESULTS.md]"""

import argparse
import http.client
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import zelharness as h      # noqa: E402
import zelcluster as zc     # noqa: E402

ASK = {"Accept-Encoding": "gzip"}
POLL = 20e-6        # between two looks at the peers' caches
WAIT = 10.0         # the most one object is waited for


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100.0 * (len(xs) - 1))))]


def ms(x):
    return "%.2f" % (x * 1000)


def until_files(paths, t0):
    """Seconds from t0 until each file exists (None if not within WAIT)."""
    got = [None] * len(paths)
    end = t0 + WAIT
    while None in got and time.perf_counter() < end:
        for i, p in enumerate(paths):
            if got[i] is None and os.path.exists(p):
                got[i] = time.perf_counter() - t0
        time.sleep(POLL)
    return got


class Keep:
    """One keep-alive connection, as a client or an agent keeps it."""

    def __init__(self, addr, port):
        self.c = http.client.HTTPConnection(addr, port, timeout=10)

    def ask(self, method, path, headers):
        self.c.request(method, path, headers=headers)
        r = self.c.getresponse()
        r.read()
        return r.status, r.getheader("x-cache-status")


def through_agents(cl, n, name="lat"):
    """Latency to the first peer and to the second (relayed), seconds."""
    a, b, c = (cl.node(x) for x in "abc")
    client = Keep(a.addr, a.port)
    first, second, lost = [], [], 0
    for i in range(n):
        path = "/max-age/%s-%d" % (name, i)
        hdrs = dict(ASK, Host=zc.HOST)
        status, cache = client.ask("GET", path, hdrs)
        t0 = time.perf_counter()
        assert (status, cache) == (200, "MISS"), (status, cache)
        got = until_files([b.cache_file(path), c.cache_file(path)], t0)
        if None in got:
            lost += 1
            continue
        first.append(min(got))
        second.append(max(got))
    return first, second, lost


def direct(cl, n):
    """The agent's request sent by hand to b for objects fresh on a."""
    a, b = cl.node("a"), cl.node("b")
    client = Keep(a.addr, a.port)
    peer = Keep(b.addr, b.repl_port)
    origin = "http://%s:%d a %s" % (a.addr, a.repl_port, a.cluster)
    out = []
    for i in range(n):
        path = "/max-age/ref-%d" % i
        client.ask("GET", path, dict(ASK, Host=zc.HOST))
        hdrs = dict(ASK, Host=zc.HOST)
        hdrs.update({"zel-version": "3.0", "zel-xid": str(i + 1), "zel-origin": origin,
                     "zel-done": "london*, paris", "zel-token": cl.token})
        t0 = time.perf_counter()
        status, _ = peer.ask("HEAD", path, hdrs)
        assert status == 200, status
        got = until_files([b.cache_file(path)], t0)[0]
        if got is not None:
            out.append(got)
    return out


def load(cl, n, clients=8):
    """n misses on a from `clients` connections; (misses/s, seconds from the
    last response until every object is on both peers, objects missing)."""
    a, b, c = (cl.node(x) for x in "abc")
    paths = ["/max-age/load-%d" % i for i in range(n)]
    todo = list(reversed(paths))
    lock = threading.Lock()
    bad = []
    deadline = time.monotonic() + 120

    def run():
        k = Keep(a.addr, a.port)
        while time.monotonic() < deadline:
            with lock:
                if not todo:
                    return
                p = todo.pop()
            if k.ask("GET", p, dict(ASK, Host=zc.HOST)) != (200, "MISS"):
                with lock:
                    bad.append(p)

    t0 = time.perf_counter()
    threads = [threading.Thread(target=run) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    t1 = time.perf_counter()
    files = [n.cache_file(p) for p in paths for n in (b, c)]
    end = time.monotonic() + 60
    missing = files
    while missing and time.monotonic() < end:
        missing = [f for f in missing if not os.path.exists(f)]
        time.sleep(0.01)
    t2 = time.perf_counter()
    return n / (t1 - t0), t2 - t1, len(missing) + len(bad)


def report(args, first, second, lost, ref, rate, tail, missing, counters, hits):
    lines = [
        "## nginx cluster: replication latency",
        "",
        "Written by `bench/nginx_cluster_latency.sh` on %s (%d CPUs). Three nginx cache nodes "
        "on loopback (a in cluster paris; b and c in london), each with the configuration of "
        "`zel-nginx-conf`, its `zel-nginx-log` and its agent (default settings), in front of "
        "one origin. Latency: from the end of a client's response on a (a miss) to the "
        "object's file in a peer's cache, which the next client of that peer gets as a hit; "
        "%d objects one after the other. Reference: the agent's own request sent by this "
        "benchmark straight to b's replication server (no log, log source or agent), from "
        "its start to the file in b's cache." % (
            time.strftime("%Y-%m-%d %H:%M"), os.cpu_count(), args.objects),
        "",
        "| | median | p99 | objects |",
        "|---|---|---|---|",
        "| first peer (sent by a's agent) | %s ms | %s ms | %d |" % (
            ms(statistics.median(first)), ms(pct(first, 99)), len(first)),
        "| second peer (relayed inside london) | %s ms | %s ms | %d |" % (
            ms(statistics.median(second)), ms(pct(second, 99)), len(second)),
        "| reference: the request sent straight to b | %s ms | %s ms | %d |" % (
            ms(statistics.median(ref)), ms(pct(ref, 99)), len(ref)),
        "",
        "Median first peer / reference: %.1f. The agents' way starts when nginx logs the "
        "line, a little before the client has read the end of its answer; the reference "
        "starts with this benchmark's own request, and takes in the round trip of its "
        "answer. Not replicated within %.0f s: %d; peers' answers to a client afterwards: "
        "%s." % (
            statistics.median(first) / statistics.median(ref), WAIT, lost, hits),
        "",
        "Under load: %d misses on a from 8 keep-alive clients at %.0f misses/s; every object "
        "on both peers %.2f s after the last response, %d missing; agents' counters at the "
        "end: %s." % (args.load, rate, tail, missing, counters),
        "",
    ]
    text = "\n".join(lines)
    print(text)
    if args.out:
        try:
            with open(args.out) as f:
                old = f.read()
        except FileNotFoundError:
            old = ""
        # Our section replaced in place, or added at the end.
        head = lines[0]
        if head in old:
            start = old.index(head)
            nxt = old.find("\n## ", start + len(head))
            old = old[:start] + (old[nxt + 1:] if nxt >= 0 else "")
        with open(args.out, "w") as f:
            f.write(old.rstrip("\n") + "\n\n" + text if old.strip() else text)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--objects", type=int, default=300)
    ap.add_argument("--load", type=int, default=3000)
    ap.add_argument("--out", help="RESULTS.md to put the section in")
    args = ap.parse_args()
    why = zc.missing()
    if why:
        sys.exit("nginx_cluster_latency: " + why)
    cl = zc.Cluster([("paris", [("a", "127.0.32.11")]),
                     ("london", [("b", "127.0.32.12"), ("c", "127.0.32.13")])],
                    origin_addr="127.0.32.10", verbose=0)
    try:
        cl.start()
        # Warm: connections to the origin and between the nodes.
        through_agents(cl, 20, "warm")
        first, second, lost = through_agents(cl, args.objects)
        ref = direct(cl, args.objects)
        hits = set()
        for i in range(0, args.objects, max(1, args.objects // 20)):
            for n in ("b", "c"):
                hits.add(cl.node(n).request("/max-age/lat-%d" % i, headers=ASK)[1]
                         .get("x-cache-status"))
        rate, tail, missing = load(cl, args.load)
        counters = []
        for n in cl.nodes.values():
            st = h.read_status(n.status) or {}
            counters.append("%s %s failed, %s dropped" % (
                n.name, st.get("n_req_failed", "?"), st.get("n_dropped", "?")))
        report(args, first, second, lost, ref, rate, tail, missing, "; ".join(counters),
               "/".join(sorted(x or "-" for x in hits)))
    finally:
        cl.stop()
        cl.cleanup()


if __name__ == "__main__":
    main()
