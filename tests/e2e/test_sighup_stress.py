"""Hang-up signals many times a second while requests flow to several peers:
no crash, no sanitizer report, nothing sent by a map that never loaded, and
counters that add up. Bounded to about ten seconds of signals."""

import os
import re
import signal
import sys
import threading
import time
import unittest

from zeltest.procs import NTHREADS, AgentCase, wait_for
from zeltest.records import node_file, read_status

LOADED = "zel-agent: New configuration loaded\n"
SIGNAL_SECONDS = 8.0
ORIGIN_HTTP = "http://127.0.0.1:1 me x"
ORIGIN_HTTPS = "https://127.0.0.3:9 me x"
DROPPED = re.compile(r"Warning: \w+'s queue of (\d+) dropped by the reload "
                     r"\((not in the node file|another address)\)\. Increasing n_dropped\.")


class ReloadStress(AgentCase):

    def test_sighup_storm_while_replicating(self):
        names = ["p1", "p2", "q1", "q2", "r1", "decoy"]
        peers = {n: self.peer() for n in names}

        def a(n):
            return "127.0.0.1:%d" % peers[n].port

        # (clusters, origin, the peers one request may reach)
        good = [
            ([("x", [("me", "127.0.0.1:1"), ("p1", a("p1")), ("p2", a("p2"))]),
              ("y", [("q1", a("q1")), ("q2", a("q2"))])],
             ORIGIN_HTTP, [{"p1", "p2", "q1"}, {"p1", "p2", "q2"}]),
            ([("y", [("q1", a("q1"))]),
              ("x", [("me", "127.0.0.1:1"), ("p2", a("p2"))]),
              ("z", [("r1", a("r1"))])],
             ORIGIN_HTTP, [{"p2", "q1", "r1"}]),
            ([("x", [("me", "https://127.0.0.3:9"), ("p1", a("p1"))]),
              ("y", [("q2", a("q2"))]),
              ("z", [("r1", a("r1"))])],
             ORIGIN_HTTPS, [{"p1", "q2", "r1"}]),
        ]
        # The decoy appears only in files that are refused.
        bad = [
            [("x", [("p1", a("p1")), ("decoy", a("decoy"))]), ("y", [("q1", a("q1"))])],
            [("x", [("me", "127.0.0.1:1"), ("decoy", a("decoy")), ("broken", "nohost")])],
            None,
        ]
        cycle = [good[0][0], bad[0], good[1][0], bad[1], good[2][0], bad[2]]

        self.start(good[0][0], "-v", "2")
        self.wait_status(lambda d: True)

        stop = threading.Event()
        sent = [0]

        def storm():
            i = 0
            end = time.monotonic() + SIGNAL_SECONDS
            while time.monotonic() < end and not stop.is_set():
                clusters = cycle[i % len(cycle)]
                i += 1
                if clusters is None:
                    try:
                        os.unlink(self.nodes)
                    except FileNotFoundError:
                        pass
                else:
                    node_file(self.nodes + ".new", clusters)
                    os.rename(self.nodes + ".new", self.nodes)
                self.agent.signal(signal.SIGHUP)
                sent[0] += 1
                time.sleep(0.03)
            stop.set()

        t = threading.Thread(target=storm)
        t.start()
        try:
            n = 0
            while not stop.is_set() and n < 2000:
                try:
                    self.feed.request("/s/%d" % n)
                except BrokenPipeError:
                    self.fail("the agent stopped reading: %s" % self.agent.stderr()[-3000:])
                n += 1
                time.sleep(0.004)
        finally:
            stop.set()
            t.join()
        self.assertGreater(sent[0], 50)

        # Drained: nothing queued, every request taken has reached its peer.
        def drained():
            d = read_status(self.status)
            got = sum(len(p.requests) for p in peers.values())
            return (d is not None and d["n_insert"] == str(n) and d["n_backlog"] == "0"
                    and int(d["n_req_total"]) == got + int(d["n_req_failed"])
                    and int(d["time"]) > int(time.time()) - 1)
        self.assertTrue(wait_for(drained, 30.0), (read_status(self.status),
                                                   self.agent.stderr()[-2000:]))
        d = read_status(self.status)
        err = self.finish()
        out = self.agent.stdout()

        print("\nsignals %d, reloads %s (%s refused), requests %d, sent to peers %d"
              % (sent[0], d["n_reload_total"], d["n_reload_failed"], n,
                 sum(len(p.requests) for p in peers.values())), file=sys.stderr)
        self.assertEqual(peers["decoy"].requests, [])
        self.assertEqual(int(d["n_trans"]), n)
        self.assertEqual(int(d["n_insert"]), n)
        self.assertEqual(d["n_req_failed"], "0")
        received = sum(len(p.requests) for p in peers.values())
        self.assertEqual(int(d["n_req_total"]), received)
        self.assertGreater(received, n // 2)

        failed = (err.count('zel-agent: Could not find "me" in config file\n')
                  + err.count("parse error: l4: Could not parse address (nohost)\n")
                  + err.count("Could not open %s (No such file or directory)\n" % self.nodes))
        self.assertEqual(int(d["n_reload_failed"]), failed)
        self.assertEqual(int(d["n_reload_total"]), failed + out.count(LOADED))
        self.assertGreater(failed, 0)
        self.assertGreater(out.count(LOADED), 0)
        self.assertLessEqual(int(d["n_reload_total"]), sent[0])

        allowed = {"zel-agent: Started %d worker threads." % NTHREADS, "Exiting.",
                   'zel-agent: Could not find "me" in config file',
                   "parse error: l4: Could not parse address (nohost)",
                   "Could not open %s (No such file or directory)" % self.nodes}
        # A reload drops and counts the queues of the nodes it removes.
        dropped = [DROPPED.fullmatch(l) for l in err.splitlines()]
        self.assertEqual(sum(int(m.group(1)) for m in dropped if m), int(d["n_dropped"]))
        # Each refusal's second line says where.
        where = re.compile(r"in %s(:4|, whose nodes are: [\w, ]+)" % re.escape(self.nodes))
        self.assertEqual({l for l, m in zip(err.splitlines(), dropped)
                          if not m and not where.fullmatch(l)} - allowed, set())

        # Every request was queued under one loaded map: its peers are a
        # subset of what that map reaches; what stayed queued over a reload
        # went out with the origin of a later map. No peer got it twice.
        by_url = {}
        for name, p in peers.items():
            for r in p.requests:
                by_url.setdefault(r.target, []).append((name, r.header("zel-origin")))
        for url, got in by_url.items():
            who = [w for w, _ in got]
            self.assertEqual(len(who), len(set(who)), (url, got))
            origins = {o for _, o in got}
            self.assertLessEqual(origins, {ORIGIN_HTTP, ORIGIN_HTTPS}, (url, got))
            self.assertTrue(any(set(who) <= s for _, _, sets in good for s in sets),
                            (url, got))


if __name__ == "__main__":
    unittest.main()
