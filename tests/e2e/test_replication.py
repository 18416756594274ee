"""Replication over several clusters: who receives each request, the
rotation inside foreign clusters, failures counted once each, and the
per-node limit that keeps a slow peer from holding up a fast one."""

import unittest

import zelharness as h


def requests_for(n, base=100, **kw):
    recs = []
    for i in range(n):
        recs += h.client_request(base + 2 * i, base + 2 * i + 1, url="/o%d" % i, **kw)
    return recs


def targets(peer):
    return sorted(r.target for r in peer.requests)


class Distribution(unittest.TestCase):

    def test_own_cluster_all_foreign_one_each_in_rotation(self):
        peers = {n: h.Peer("127.0.0.%d" % a) for n, a in
                 (("x1", 51), ("x2", 52), ("y1", 53), ("y2", 54), ("y3", 55), ("z1", 56))}
        try:
            def line(n):
                return (n, "%s:%d" % (peers[n].addr, peers[n].port))
            clusters = [("X", [line("x1"), line("x2")]),
                        ("Y", [line("y1"), line("y2"), line("y3")]),
                        ("Z", [line("z1")])]
            n = 6
            with h.Replication(clusters, records=requests_for(n)) as r:
                self.assertTrue(r.wait_counter("n_req_total", 4 * n))
                for p in ("x1", "x2", "z1"):
                    peers[p].wait_requests(n)
                self.assertEqual(r.counter("n_insert"), n)
                self.assertEqual(r.counter("n_dropped"), 0)
                rc = r.stop()
            self.assertEqual(rc, 0)
            every = ["/o%d" % i for i in range(n)]
            for p in ("x1", "x2", "z1"):
                self.assertEqual(targets(peers[p]), every, p)
            # Foreign nodes take turns in node file order.
            self.assertEqual(targets(peers["y1"]), ["/o0", "/o3"])
            self.assertEqual(targets(peers["y2"]), ["/o1", "/o4"])
            self.assertEqual(targets(peers["y3"]), ["/o2", "/o5"])
            for q in peers["y1"].requests:
                self.assertEqual(q.header("zel-done"), "X, Y*, Z")
            for q in peers["z1"].requests:
                self.assertEqual(q.header("zel-done"), "X, Y, Z*")
            for q in peers["x1"].requests:
                self.assertEqual(q.header("zel-done"), "X, Y, Z")
        finally:
            for p in peers.values():
                p.close()

    def test_served_cluster_skipped(self):
        # From a peer in Y, which starred our cluster: Y is done, so only
        # our own cluster's peers get it; a request starring Y (not ours)
        # is refused by the builder and goes nowhere.
        with h.Peer("127.0.0.57") as x1, h.Peer("127.0.0.58") as y1:
            clusters = [("X", [("x1", "127.0.0.57:%d" % x1.port)]),
                        ("Y", [("y1", "127.0.0.58:%d" % y1.port)])]
            recs = (h.client_request(10, 11, url="/fromy", headers=("zel-done: Y, X*",)) +
                    h.client_request(12, 13, url="/bad", headers=("zel-done: Y*",)) +
                    h.client_request(14, 15, url="/client"))
            with h.Replication(clusters, records=recs) as r:
                self.assertTrue(r.wait_counter("n_req_total", 3))
                x1.wait_requests(2)
                y1.wait_requests(1)
                r.stop()
            self.assertEqual(targets(x1), ["/client", "/fromy"])
            self.assertEqual(targets(y1), ["/client"])
            got = {q.target: q.header("zel-done") for q in x1.requests}
            self.assertEqual(got, {"/fromy": "X, Y", "/client": "X, Y"})


class Failures(unittest.TestCase):

    def test_each_failure_counted_once(self):
        # One request to four peers of the own cluster: one answers the
        # client's status, one another status, one refuses the connection,
        # one never answers within req_timeout.
        closed = h.Peer("127.0.0.62")
        closed_port = closed.port
        closed.close()
        with h.Peer("127.0.0.61") as ok, h.Peer("127.0.0.63", status=404) as other, \
                h.Peer("127.0.0.64", hang=True) as mute:
            clusters = [("X", [("ok", "127.0.0.61:%d" % ok.port),
                               ("refused", "127.0.0.62:%d" % closed_port),
                               ("wrong", "127.0.0.63:%d" % other.port),
                               ("mute", "127.0.0.64:%d" % mute.port)])]
            rec = h.client_request(20, 21, url="/f", status=200)
            with h.Replication(clusters, args=("-v", "1", "-p", "req_timeout=1500"),
                               records=rec) as r:
                self.assertTrue(r.wait_counter("n_req_total", 4))
                self.assertTrue(r.wait_counter("n_req_failed", 3))
                rc = r.stop()
                out, err = r.agent.stdout(), r.agent.stderr()
            self.assertEqual(rc, 0)
            self.assertEqual(len(ok.requests), 1)
            self.assertEqual(len(other.requests), 1)
            self.assertEqual(len(mute.requests), 1)
        self.assertEqual(h.lines_with(out, "zel_htc:"), ["zel_htc: ok /f: 200"])
        # A peer's first wrong status is said at the error level, like the
        # other failures.
        errs = sorted(h.lines_with(err, "zel_htc:"))
        self.assertEqual(len(errs), 3, err)
        self.assertEqual(errs[0], "zel_htc: Error (mute): http://127.0.0.64:%d/f: "
                         "Timeout was reached" % mute.port)
        self.assertEqual(errs[1], "zel_htc: Error (refused): http://127.0.0.62:%d/f: "
                         "Couldn't connect to server" % closed_port)
        self.assertEqual(errs[2], "zel_htc: wrong /f: Got response 404, expected 200")

    def test_unknown_client_status_accepts_any(self):
        # A client status outside 100..599 is unknown: any answer is fine.
        with h.Peer("127.0.0.65", status=503) as p:
            rec = h.client_request(30, 31, url="/u", status=700)
            with h.Replication([("X", [("p", "127.0.0.65:%d" % p.port)])],
                               args=("-v", "1"), records=rec) as r:
                p.wait_requests(1)
                self.assertTrue(r.wait_counter("n_req_total", 1))
                r.stop()
                out = r.agent.stdout()
        self.assertEqual(h.lines_with(out, "zel_htc:"), ["zel_htc: p /u: 503"])


class SlowPeer(unittest.TestCase):

    def test_slow_peer_does_not_hold_up_fast_one(self):
        # Two workers, two peers: at most one worker per node, so while the
        # slow peer holds its exchange, the other worker serves the fast
        # peer through the whole backlog.
        n = 8
        with h.Peer("127.0.0.66", hang=True) as slow, h.Peer("127.0.0.67") as fast:
            clusters = [("X", [("slow", "127.0.0.66:%d" % slow.port),
                               ("fast", "127.0.0.67:%d" % fast.port)])]
            with h.Replication(clusters, args=("-p", "nthreads=2", "-p", "req_timeout=60000"),
                               records=requests_for(n)) as r:
                got = fast.wait_requests(n)
                self.assertEqual(len(got), n)
                self.assertTrue(r.wait_counter("n_req_total", n + 1))
                self.assertEqual(len(slow.requests), 1)
                self.assertEqual(r.counter("n_backlog_slow"), n - 1)
                # Let the slow exchange end, so that shutdown need not wait
                # for its time-out.
                slow.close()
                self.assertEqual(r.stop(), 0)


if __name__ == "__main__":
    unittest.main()
