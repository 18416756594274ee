"""In flight sized to the link: a peer that answers after a delay, as one
across a WAN does, gets more exchanges at once than its share of nthreads
while the others leave their places free, never more than nthreads leaves
them; the status file shows each node's limit and what it holds. A peer
that never answers is not given more than its share."""

import threading
import time
import unittest

from zeltest import peers, procs, records


class DelayGate:
    """A Peer's gate that holds each answer `delay` seconds and counts the
    answers held at once."""

    def __init__(self, delay):
        self.delay = delay
        self.lock = threading.Lock()
        self.now = 0
        self.most = 0

    def wait(self):
        with self.lock:
            self.now += 1
            self.most = max(self.most, self.now)
        time.sleep(self.delay)
        with self.lock:
            self.now -= 1


def requests(n):
    recs = []
    for i in range(n):
        recs += records.client_request(100 + 2 * i, 101 + 2 * i, url="/f%d" % i)
    return recs


class InFlight(unittest.TestCase):

    def setUp(self):
        self.peers = []

    def tearDown(self):
        for p in self.peers:
            p.close()

    def run_far(self, nthreads, n):
        """A near peer that answers at once and a far one after 150 ms, the
        same n requests for both: the far one's most answers held at once
        and the limit the agent ends with for it. The delay is long beside
        what a loaded machine adds to a python peer's answer, which the
        agent would take for a rise."""
        far_gate = DelayGate(0.15)
        near = peers.Peer("127.0.0.161")
        far = peers.Peer("127.0.0.162", gate=far_gate)
        self.peers += [near, far]
        clusters = [("X", [("near", "127.0.0.161:%d" % near.port),
                           ("far", "127.0.0.162:%d" % far.port)])]
        args = ("-p", "nthreads=%d" % nthreads, "-p", "backlog_max=%d" % n)
        with procs.AgentRun(clusters, args=args, records=requests(n)) as r:
            self.assertTrue(r.wait_counter("n_req_total", 2 * n, timeout=60))
            self.assertTrue(r.wait_counter("n_backlog", 0))
            self.assertTrue(r.wait_counter("n_inflight_far", 0))
            st = r.stat()
            self.assertEqual((near.count, far.count), (n, n))
            self.assertEqual((st["n_req_failed"], st["n_dropped"]), (0, 0))
            self.assertLessEqual(st["inflight_limit_far"], nthreads)
            self.assertEqual(r.stop(), 0)
            return far_gate.most, st["inflight_limit_far"]

    def test_far_peer_holds_what_the_near_one_leaves(self):
        # Shares of 8 and 16. The near peer, done with its queue, keeps 4
        # spare places: the far one grows past its share to the rest, and
        # with twice the places it holds twice its share.
        for nthreads, share in ((16, 8), (32, 16)):
            with self.subTest(nthreads=nthreads):
                most, limit = self.run_far(nthreads, 300)
                self.assertGreater(most, share)
                self.assertLessEqual(most, nthreads - 4)
                self.assertGreater(limit, share)

    def test_silent_peer_holds_its_share_only(self):
        # A peer that takes requests and never answers learns nothing: it
        # holds its share beside a good peer that answers every request.
        n = 60
        gate = threading.Event()
        silent = peers.Peer("127.0.0.163", gate=gate)
        good = peers.Peer("127.0.0.164")
        self.peers += [silent, good]
        clusters = [("X", [("silent", "127.0.0.163:%d" % silent.port),
                           ("good", "127.0.0.164:%d" % good.port)])]
        try:
            with procs.AgentRun(clusters, args=("-p", "nthreads=16"),
                            records=requests(n)) as r:
                self.assertEqual(len(good.wait_requests(n)), n)
                self.assertTrue(r.wait_counter("n_req_total", n + 8))
                self.assertTrue(procs.wait_for(lambda: silent.held == 8))
                st = r.stat()
                self.assertEqual((st["n_inflight_silent"],
                                  st["inflight_limit_silent"]), (8, 8))
                self.assertEqual(st["n_backlog_silent"], n - 8)
                self.assertEqual(silent.count, 8)
                gate.set()
                self.assertTrue(r.wait_counter("n_req_total", 2 * n))
                self.assertEqual(r.stop(), 0)
        finally:
            gate.set()


if __name__ == "__main__":
    unittest.main()
