"""The exchange engine: a few threads that each drive several exchanges.
Peers that hold every request at a gate show what is in flight at once: no
peer more than its share, the places filled in round-robin order on every
thread, a reload while every place of every thread is taken; and an idle
engine sleeps until one new request wakes it."""

import os
import signal
import threading
import unittest

from zeltest import peers, procs, records


def requests(n, base=100):
    recs = []
    for i in range(n):
        recs += records.client_request(base + 2 * i, base + 2 * i + 1, url="/e%d" % i)
    return recs


def held(peers):
    out = []
    for p in peers:
        with p.lock:
            out.append(p.held)
    return out


def later_report(r):
    """Waits (bounded) for a status report written at least a second after
    the current one: the agent has had that long to take more."""
    t0 = int(records.read_status(r.status)["time"])
    return procs.wait_for(lambda: int(records.read_status(r.status)["time"]) > t0)


def settled(pid):
    """Waits (bounded) until the engine threads have not run for a while:
    what they were doing is over."""
    def still():
        a = engine_switches(pid)
        threading.Event().wait(0.3)
        return a == engine_switches(pid)
    return procs.wait_for(still)


def engine_switches(pid):
    """Context switches so far of each engine thread, by thread id."""
    out = {}
    for t in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, t)) as f:
                if f.read().strip() != "zel-htc":
                    continue
            n = 0
            with open("/proc/%d/task/%s/status" % (pid, t)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches",
                                        "nonvoluntary_ctxt_switches")):
                        n += int(line.split()[1])
            out[t] = n
        except OSError:
            pass
    return out


class Engine(unittest.TestCase):

    def setUp(self):
        self.gate = threading.Event()
        self.peers = []

    def tearDown(self):
        self.gate.set()
        for p in self.peers:
            p.close()

    def peer(self, addr, gated=True):
        p = peers.Peer(addr, gate=self.gate if gated else None)
        self.peers.append(p)
        return p

    def test_slow_peer_gets_no_more_than_its_share(self):
        # 10 exchanges at once over two peers: 5 each at most. The slow one
        # holds its 5; the fast one gets every request meanwhile on the
        # other places, and the slow one never a sixth.
        n = 40
        slow, fast = self.peer("127.0.0.141"), self.peer("127.0.0.142", gated=False)
        clusters = [("X", [("slow", "127.0.0.141:%d" % slow.port),
                           ("fast", "127.0.0.142:%d" % fast.port)])]
        with procs.AgentRun(clusters, args=("-p", "nthreads=10"), records=requests(n)) as r:
            self.assertEqual(len(fast.wait_requests(n)), n)
            self.assertTrue(r.wait_counter("n_req_total", n + 5))
            self.assertTrue(later_report(r))
            self.assertEqual(r.counter("n_req_total"), n + 5)
            self.assertEqual(held([slow]), [5])
            self.assertEqual(slow.count, 5)
            self.assertEqual(dict(records.backlog_lines(records.report_lines(r.status))),
                             {"slow": n - 5, "fast": 0})
            self.gate.set()
            self.assertEqual(len(slow.wait_requests(n)), n)
            self.assertTrue(r.wait_counter("n_req_total", 2 * n))
            self.assertTrue(r.wait_counter("n_backlog", 0))
            self.assertEqual(r.counter("n_req_failed"), 0)
            self.assertEqual(r.stop(), 0)
            self.assertEqual(records.lines_with(r.agent.stderr(), "zel_htc:"), [])

    def test_places_filled_in_round_robin_on_every_thread(self):
        # 8 places on two threads, five peers with the same three requests
        # queued each: 2 per peer at most, and round robin hands the places
        # out in turn, so that no peer has two while another has none.
        addrs = ["127.0.0.%d" % (151 + i) for i in range(5)]
        peers = [self.peer(a) for a in addrs]
        clusters = [("X", [("p%d" % i, "%s:%d" % (a, p.port))
                           for i, (a, p) in enumerate(zip(addrs, peers))])]
        with procs.AgentRun(clusters, args=("-p", "nthreads=8"),
                           records=requests(3)) as r:
            self.assertTrue(r.wait_counter("n_req_total", 8))
            self.assertTrue(procs.wait_for(lambda: sum(held(peers)) == 8))
            self.assertTrue(later_report(r))
            self.assertEqual(r.counter("n_req_total"), 8)
            self.assertEqual(sorted(held(peers)), [1, 1, 2, 2, 2])
            self.gate.set()
            for p in peers:
                self.assertEqual(sorted(q.target for q in p.wait_requests(3)),
                                 ["/e0", "/e1", "/e2"])
            self.assertTrue(r.wait_counter("n_req_total", 15))
            self.assertEqual(r.counter("n_req_failed"), 0)
            self.assertEqual(r.stop(), 0)

    def test_reload_with_every_place_taken(self):
        # 12 places on three threads, all held by three peers when the map
        # is replaced: the 12 exchanges end well on the nodes of the old
        # map, what was still queued for them is dropped and counted (no
        # node of the new map has their names), and new requests go to the
        # new map only.
        addrs = ["127.0.0.%d" % (161 + i) for i in range(4)]
        peers = [self.peer(a) for a in addrs[:3]] + [self.peer(addrs[3], gated=False)]
        old = [("X", [("p%d" % i, "%s:%d" % (addrs[i], peers[i].port)) for i in range(3)])]
        with procs.AgentRun(old, args=("-p", "nthreads=12", "-v", "1"),
                           records=requests(6)) as r:
            self.assertTrue(procs.wait_for(lambda: sum(held(peers[:3])) == 12))
            self.assertEqual(held(peers[:3]), [4, 4, 4])
            new = [("X", [("self", "127.0.0.1:1")] +
                    [("q%d" % i, "%s:%d" % (addrs[i], peers[i].port)) for i in (3, 0)])]
            records.node_file(r.nodes, new)
            r.agent.signal(signal.SIGHUP)
            self.assertTrue(r.wait_counter("n_reload_total", 1))
            self.assertEqual(r.counter("n_reload_failed"), 0)
            self.assertEqual(r.counter("n_backlog"), 0)
            self.gate.set()
            done = lambda: records.lines_with(r.agent.stdout(), "zel_htc: p")
            self.assertTrue(procs.wait_for(lambda: len(done()) == 12), done())
            self.assertEqual(sorted(done()), sorted("zel_htc: p%d /e%d: 200" % (i, j)
                                                    for i in range(3) for j in range(4)))
            r.feed(requests(2, base=300))
            self.assertEqual(len(peers[3].wait_requests(2)), 2)
            self.assertTrue(r.wait_counter("n_req_total", 16))
            self.assertTrue(procs.wait_for(lambda: len(peers[0].requests) == 6))
            self.assertEqual([len(p.requests) for p in peers], [6, 4, 4, 2])
            self.assertEqual(r.counter("n_req_failed"), 0)
            self.assertEqual(r.counter("n_dropped"), 6)
            self.assertEqual(r.stop(), 0)
            self.assertEqual(records.lines_with(r.agent.stderr(), "zel_htc:"), [])
            self.assertEqual(sorted(records.lines_with(r.agent.stderr(), "Warning:")),
                             ["Warning: p%d's queue of 2 dropped by the reload (not in the "
                              "node file). Increasing n_dropped." % i for i in range(3)])

    def test_idle_engine_sleeps_until_one_request_wakes_it(self):
        # No timer: idle, no engine thread wakes at all, before its first
        # exchange or after it; one request is enough to wake one.
        p = self.peer("127.0.0.171", gated=False)
        with procs.AgentRun([("X", [("p", "127.0.0.171:%d" % p.port)])],
                           args=("-p", "nthreads=10"), status=False) as r:
            self.assertTrue(r.agent.wait_out("worker threads.", stream="stderr"))
            self.assertTrue(procs.wait_for(lambda: len(engine_switches(r.agent.pid)) == 3))
            for delivered in (0, 1):
                self.assertTrue(settled(r.agent.pid))
                before = engine_switches(r.agent.pid)
                threading.Event().wait(1.0)
                self.assertEqual(engine_switches(r.agent.pid), before)
                r.feed(records.client_request(200 + 2 * delivered, 201 + 2 * delivered,
                                        url="/w%d" % delivered))
                self.assertEqual(len(p.wait_requests(delivered + 1)), delivered + 1)
                woken = engine_switches(r.agent.pid)
                self.assertTrue(any(woken[t] > before[t] for t in before), (before, woken))
            self.assertEqual(r.stop(), 0)


if __name__ == "__main__":
    unittest.main()
