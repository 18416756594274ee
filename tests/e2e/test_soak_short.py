"""Soak: a steady stream of cacheable requests to several peers, a reload every
second and one peer that keeps disappearing and coming back. The counters must
add up and the agent must end cleanly. ctest runs it for about a minute;
scripts/soak.sh runs the same for ten minutes or more:

    python3 test_soak_short.py --seconds 600 --rate 1000
"""

import argparse
import os
import random
import re
import shutil
import signal
import sys
import threading
import time
import unittest

from zeltest.peers import FaultPeer, TestCA
from zeltest.procs import SANITIZE, AgentRun, wait_for
from zeltest.records import SANITIZER_REPORT, client_request, status_ints

OWN = ["p1", "p2", "p3", "tls"]  # healthy peers of the own cluster; "tls" speaks https
FAR = ["f1", "f2"]              # another cluster: one of them per request
FLAP = "flap"                   # own cluster, down and up in turn
TARGETS = len(OWN) + 1 + 1      # queue entries per request: own peers + flap + one far node
# Long enough that a python peer starved by a loaded machine still answers
# in time; the flapping peer fails at once (refused), not by timing out.
REQ_TIMEOUT_MS = 6000
# The connection phase includes the TLS handshake, which the python peer
# may take seconds to finish while the machine is loaded.
CONNECT_TIMEOUT_MS = 3000


def rss_kb(pid):
    """(VmRSS, VmHWM) of a live process in kB."""
    out = {}
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                if k in ("VmRSS", "VmHWM"):
                    out[k] = int(v.split()[0])
    except OSError:
        pass
    return out.get("VmRSS", 0), out.get("VmHWM", 0)


class Soak:
    def __init__(self, seconds, rate, log=print):
        self.seconds = seconds
        self.rate = rate
        self.log = log
        self.stop = threading.Event()
        self.inserted = 0
        self.reloads = 0
        self.flaps = 0
        self.samples = []       # (t, rss_kb)
        self.peers = {}
        addr = 2
        self.ca = TestCA(hosts=("example.com",))
        tls = self.ca.server_context()
        for name in OWN + FAR + [FLAP]:
            p = FaultPeer("ok", addr="127.0.0.%d" % addr, tls=tls if name == "tls" else None)
            p.keep = False
            self.peers[name] = p
            addr += 1
        self.flap_port = self.peers[FLAP].port
        self.flap_addr = self.peers[FLAP].addr
        self.retired = []       # earlier lives of the flapping peer

    def node_map(self, rnd):
        """The same map each time, lines in another order."""
        own = [("self", "127.0.0.1:9")] + [
            (n, "%s%s:%d" % ("https://" if n == "tls" else "", self.peers[n].addr,
                             self.peers[n].port)) for n in OWN]
        own.append((FLAP, "%s:%d" % (self.flap_addr, self.flap_port)))
        far = [(n, "%s:%d" % (self.peers[n].addr, self.peers[n].port)) for n in FAR]
        rnd.shuffle(own)
        rnd.shuffle(far)
        return [("site", own), ("far", far)]

    def feeder(self, run):
        t0 = time.monotonic()
        i = 0
        while not self.stop.is_set():
            due = int((time.monotonic() - t0) * self.rate)
            if due > i:
                recs = []
                for k in range(i, due):
                    recs += client_request(10 + 2 * k, 11 + 2 * k, url="/soak/%d" % k,
                                           status=200)
                run.feed(recs)
                i = due
                self.inserted = i
            time.sleep(0.02)

    def reloader(self, run):
        rnd = random.Random(2)
        while not self.stop.wait(1.0):
            run.write_nodes(self.node_map(rnd))
            run.agent.signal(signal.SIGHUP)
            self.reloads += 1

    def flapper(self):
        up = True
        while not self.stop.wait(1.5 if up else 1.0):
            if up:
                self.peers[FLAP].close()
                self.retired.append(self.peers[FLAP])
            else:
                self.peers[FLAP] = self.new_flap()
            up = not up
            self.flaps += 1
        if not up:
            self.peers[FLAP] = self.new_flap()

    def new_flap(self):
        p = FaultPeer("ok", addr=self.flap_addr, port=self.flap_port)
        p.keep = False
        return p

    def received(self):
        return sum(p.count for p in self.peers.values()) + sum(p.count for p in self.retired)

    def run(self):
        env = dict(os.environ)
        # A small quarantine, so that memory figures show the agent, not ASan.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "detect_leaks=1") + ":quarantine_size_mb=16"
        run = AgentRun(self.node_map(random.Random(1)), own_addr=None, log="fifo", env=env,
                       args=["-p", "backlog_max=200", "-p", "req_timeout=%d" % REQ_TIMEOUT_MS,
                             "-p", "connect_timeout=%d" % CONNECT_TIMEOUT_MS, "-k"])
        self.status = run.status
        agent = run.agent
        threads = [threading.Thread(target=self.feeder, args=(run,)),
                   threading.Thread(target=self.reloader, args=(run,)),
                   threading.Thread(target=self.flapper)]
        try:
            for t in threads:
                t.start()
            t0 = time.monotonic()
            next_print = 0
            while time.monotonic() - t0 < self.seconds and agent.proc.poll() is None:
                time.sleep(0.5)
                el = time.monotonic() - t0
                self.samples.append((el, rss_kb(agent.pid)[0]))
                if el >= next_print:
                    st = status_ints(self.status)
                    self.log("soak: %4.0fs inserted=%d n_insert=%s n_req_total=%s failed=%s "
                             "dropped=%s backlog=%s reloads=%d rss=%dkB" % (
                                 el, self.inserted, st.get("n_insert"), st.get("n_req_total"),
                                 st.get("n_req_failed"), st.get("n_dropped"), st.get("n_backlog"),
                                 self.reloads, self.samples[-1][1]))
                    next_print += max(5, self.seconds // 20)
            self.stop.set()
            for t in threads:
                t.join()
            res = self.drain(agent)
            # The kernel's RSS figures of a threaded process lag a little:
            # the peak is the larger of its high-water mark and our samples.
            res["rss_peak_kb"] = max([rss_kb(agent.pid)[1]] + [r for _, r in self.samples])
            run.end_log()
            res["rc"] = agent.wait(60)
            err = agent.stderr()
            m = SANITIZER_REPORT.search(err)
            res["sanitizer"] = err[max(0, m.start() - 200):m.start() + 3000] if m else None
            res["error_lines_good"] = [l for l in err.splitlines() if re.match(
                r"zel_htc: Error \((%s)\)" % "|".join(OWN + FAR), l)]
            return res
        finally:
            self.stop.set()
            run.close()
            for p in list(self.peers.values()) + self.retired:
                p.close()
            shutil.rmtree(run.dir, True)
            self.ca.remove()

    def drain(self, agent):
        """After the load: waits until every queue is empty and the exchanges
        in flight have ended, then reads the last report."""
        def settled():
            st = status_ints(self.status)
            return st if st.get("n_insert") == self.inserted and st.get("n_backlog") == 0 else None
        wait_for(settled, 60)
        t_end = status_ints(self.status).get("time", 0) + REQ_TIMEOUT_MS // 1000 + 2
        wait_for(lambda: status_ints(self.status).get("time", 0) >= t_end, 30)
        st = status_ints(self.status)
        n = len(self.samples)
        first = max((r for _, r in self.samples[: n // 3]), default=0)
        last = max((r for _, r in self.samples[2 * n // 3:]), default=0)
        return {
            "inserted": self.inserted, "status": st, "reloads": self.reloads,
            "flaps": self.flaps, "received": self.received(),
            "rss_first_third_kb": first, "rss_last_third_kb": last,
            "entries": TARGETS * st.get("n_insert", 0),
            # Entries still queued on a node when a reload replaced it are
            # released with the node and counted nowhere.
            "released_at_reload": TARGETS * st.get("n_insert", 0) - st.get("n_req_total", 0)
            - st.get("n_dropped", 0) - st.get("n_backlog", 0),
        }


def report(res, out=print):
    st = res["status"]
    out("soak: inserted %d (n_trans %s, n_insert %s), queue entries %d = %d per request" % (
        res["inserted"], st.get("n_trans"), st.get("n_insert"), res["entries"], TARGETS))
    out("soak: sent %s (failed %s), dropped %s, released at reload %d, left %s" % (
        st.get("n_req_total"), st.get("n_req_failed"), st.get("n_dropped"),
        res["released_at_reload"], st.get("n_backlog")))
    out("soak: peers received %d; reloads %d (n_reload_total %s, failed %s); flaps %d" % (
        res["received"], res["reloads"], st.get("n_reload_total"), st.get("n_reload_failed"),
        res["flaps"]))
    out("soak: rss max first third %d kB, last third %d kB, peak %d kB; exit %s; sanitizer: %s" % (
        res["rss_first_third_kb"], res["rss_last_third_kb"], res["rss_peak_kb"], res["rc"],
        "none" if res["sanitizer"] is None else "REPORT"))
    if res["sanitizer"]:
        out(res["sanitizer"])
    for line in res["error_lines_good"][:10]:
        out("soak: a healthy peer failed: " + line)


def check(t, res):
    st = res["status"]
    t.assertEqual(res["rc"], 0)
    t.assertIsNone(res["sanitizer"])
    # Every group was read and replicated once.
    t.assertEqual(st["n_trans"], res["inserted"])
    t.assertEqual(st["n_insert"], res["inserted"])
    t.assertEqual(st["n_backlog"], 0)
    # Sent, dropped and released add up to the queue entries made.
    t.assertGreaterEqual(res["released_at_reload"], 0)
    t.assertLessEqual(st["n_req_total"] + st["n_dropped"], res["entries"])
    # Each successful exchange reached a peer; only the flapping peer fails.
    t.assertGreaterEqual(res["received"], st["n_req_total"] - st["n_req_failed"])
    t.assertEqual(res["error_lines_good"], [])
    t.assertEqual(st["n_reload_total"], res["reloads"])
    t.assertEqual(st["n_reload_failed"], 0)
    # Memory levels off: the last third stays near the first.
    t.assertLess(res["rss_last_third_kb"], 1.5 * res["rss_first_third_kb"] + 64 * 1024)


class SoakShortTest(unittest.TestCase):
    def test_soak_one_minute(self):
        lines = []
        # ThreadSanitizer slows the agent most.
        res = Soak(45, 100 if SANITIZE == "thread" else 300, log=lines.append).run()
        report(res, lines.append)
        print("\n".join(lines), file=sys.stderr)
        check(self, res)


def main():
    ap = argparse.ArgumentParser(description="zel-agent soak")
    ap.add_argument("--seconds", type=int, default=600)
    ap.add_argument("--rate", type=int, default=1000, help="client requests per second")
    a = ap.parse_args()
    res = Soak(a.seconds, a.rate, log=lambda s: print(s, flush=True)).run()
    report(res)

    class T(unittest.TestCase):
        def runTest(self):
            pass
    t = T()
    try:
        check(t, res)
    except AssertionError as e:
        print("soak: FAILED: %s" % e)
        return 1
    print("soak: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
