"""A peer that answers late, or not at all, shows in the metrics file and,
once late beyond the threshold, in a line at the default level, long
before its queue could fill."""

import os
import shutil
import tempfile
import time
import unittest

from zeltest import peers, procs, records

SLOW_LINE = "zel_htc: slow: slow: "
BACK_LINE = "zel_htc: slow: answering in time again: "


def read_metrics(path):
    try:
        with open(path) as f:
            return records.parse_metrics(f.read())
    except FileNotFoundError:
        return None


class SlowPeer(unittest.TestCase):

    def setUp(self):
        self.peers = []
        self.dir = tempfile.mkdtemp(prefix="zel-slow-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def tearDown(self):
        for p in self.peers:
            p.close()

    def peer(self, **kw):
        p = peers.Peer(**kw)
        self.peers.append(p)
        return p

    def test_slow_peer_is_said_and_timed(self):
        slow = self.peer(addr="127.0.0.141", delay=1.5)
        fast = self.peer(addr="127.0.0.142")
        clusters = [("X", [("slow", "127.0.0.141:%d" % slow.port),
                           ("fast", "127.0.0.142:%d" % fast.port)])]
        prom = os.path.join(self.dir, "metrics.prom")
        with procs.AgentRun(clusters, args=("-p", "prom_file=" + prom), directory=self.dir) as r:
            err = r.agent.stderr

            # A steady trickle, far below what the peer's places carry:
            # nothing queues up, yet every answer takes 1.5 s.
            def trickle(done, limit=60.0):
                end = time.monotonic() + limit * procs.SLOW
                while not done() and time.monotonic() < end:
                    r.send(2)
                    time.sleep(0.25)
                return done()

            self.assertTrue(trickle(lambda: SLOW_LINE in err()), err())
            st = r.stat()
            self.assertEqual(st["n_dropped"], 0)
            self.assertLess(st["n_backlog_slow"], 100)
            self.assertNotIn("backlog is full", err())
            said = records.lines_with(err(), SLOW_LINE)
            self.assertEqual(len(said), 1, said)
            self.assertRegex(said[0], r"^zel_htc: slow: slow: (\d+) of \1 answers in the last "
                             r"\d+ s took over 1 s \(longest 1\.\d{3} s\)$")
            self.assertNotIn("fast", err())

            # Its answers in the buckets above 1 s, the fast one's below.
            m = procs.wait_for(lambda: read_metrics(prom), 10)
            b = dict(records.histogram(m, "zel_agent_exchange_duration_seconds",
                                 node="slow", cluster="X"))
            n = b[float("inf")]
            self.assertGreater(n, 0)
            self.assertEqual(b[1.0], 0)
            self.assertEqual(b[2.5], n)
            s = records.metric(m, "zel_agent_exchange_duration_seconds_sum", node="slow", cluster="X")
            self.assertGreaterEqual(s, 1.5 * n)
            b = dict(records.histogram(m, "zel_agent_exchange_duration_seconds",
                                 node="fast", cluster="X"))
            self.assertGreater(b[float("inf")], 0)
            self.assertEqual(b[1.0], b[float("inf")])

            # Back in time: said once more, as a notice, and no more.
            slow.delay = 0
            self.assertTrue(trickle(lambda: BACK_LINE in err()), err())
            self.assertEqual(len(records.lines_with(err(), SLOW_LINE)), 1)
            self.assertEqual(len(records.lines_with(err(), BACK_LINE)), 1)
            self.assertRegex(records.lines_with(err(), BACK_LINE)[0],
                             r"^zel_htc: slow: answering in time again: (\d+) of \1 answers in "
                             r"the last \d+ s within 1 s$")
            self.assertEqual(r.stop(), 0)
            self.assertFalse(records.sanitizer_report(err()), err())

    def test_hung_peer_shows_in_flight_and_waiting(self):
        # Two places, both taken by a peer that never answers: the rest
        # waits in its queue, older at each report, and nothing is timed.
        hung = self.peer(addr="127.0.0.143", hang=True)
        clusters = [("X", [("hung", "127.0.0.143:%d" % hung.port)])]
        prom = os.path.join(self.dir, "metrics.prom")
        with procs.AgentRun(clusters, args=("-p", "prom_file=" + prom, "-p", "nthreads=2",
                                              "-p", "req_timeout=600s"),
                        directory=self.dir) as r:
            r.send(5)
            per = lambda m, name: records.metric(m, name, node="hung", cluster="X")

            def waiting():
                m = read_metrics(prom)
                return (m is not None and per(m, "zel_agent_inflight") == 2
                        and per(m, "zel_agent_backlog") == 3
                        and per(m, "zel_agent_oldest_queued_age_seconds") > 0 and m)
            first = procs.wait_for(waiting, 10)
            self.assertTrue(first, r.agent.stderr())
            age = per(first, "zel_agent_oldest_queued_age_seconds")
            self.assertGreater(per(first, "zel_agent_queued_bytes"), 0)
            later = procs.wait_for(lambda: (lambda m: m and per(m, "zel_agent_oldest_queued_age_seconds")
                                        > age + 1 and m)(waiting()), 10)
            self.assertTrue(later, r.agent.stderr())
            self.assertEqual(per(later, "zel_agent_exchange_duration_seconds_count"), 0)
            self.assertEqual(per(later, "zel_agent_requests_failed_total"), 0)
            self.assertEqual(r.stop(), 0)


if __name__ == "__main__":
    unittest.main()
