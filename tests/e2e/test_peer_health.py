"""Which peer fails: per-peer counters in the status file and the metrics
file, and failures said at the default level without a line per request."""

import os
import re
import shutil
import tempfile
import time
import unittest

import zelharness as h

N = 40


class PeerHealth(unittest.TestCase):

    def test_four_peers(self):
        ok = h.Peer("127.0.0.131")
        refusing = h.Peer("127.0.0.132", status=403)
        slow = h.Peer("127.0.0.134", delay=0.05)
        self.addCleanup(ok.close)
        self.addCleanup(refusing.close)
        self.addCleanup(slow.close)
        down = h.free_port("127.0.0.133")
        clusters = [("X", [("ok", "127.0.0.131:%d" % ok.port),
                           ("refusing", "127.0.0.132:%d" % refusing.port),
                           ("down", "127.0.0.133:%d" % down),
                           ("slow", "127.0.0.134:%d" % slow.port)])]
        recs = []
        for i in range(N):
            recs += h.client_request(100 + 2 * i, 101 + 2 * i, url="/o%d" % i)
        d = tempfile.mkdtemp(prefix="zel-health-")
        self.addCleanup(shutil.rmtree, d, True)
        prom = os.path.join(d, "metrics.prom")
        with h.AgentRun(clusters, records=recs,
                           args=("-p", "prom_file=" + prom)) as r:
            self.assertTrue(r.wait_counter("n_req_total", 4 * N, timeout=30))
            self.assertTrue(h.wait_for(lambda: (r.counter("n_req_failed") or 0) == 2 * N
                                       and r.counter("n_req_total_slow") == N
                                       and (r.counter("last_ok_slow") or 0) > 0, 30))
            st = h.read_status(r.status)
            with open(prom) as f:
                metrics = f.read()
            self.assertEqual(r.stop(), 0)
            err = r.agent.stderr()

        # Per peer, adding up to the global counters.
        for node, failed in (("ok", 0), ("refusing", N), ("down", N), ("slow", 0)):
            self.assertEqual(int(st["n_req_total_" + node]), N, node)
            self.assertEqual(int(st["n_req_failed_" + node]), failed, node)
            self.assertEqual(int(st["n_dropped_" + node]), 0, node)
            self.assertEqual(int(st["last_ok_" + node]) > 0, failed == 0, node)
        self.assertEqual(sum(int(st["n_req_failed_" + n]) for n in ("ok", "refusing", "down", "slow")),
                         int(st["n_req_failed"]))
        self.assertRegex(st["last_cause_refusing"], r"^/o\d+: Got response 403, expected 200$")
        self.assertRegex(st["last_cause_down"], r"^http://127\.0\.0\.133:%d/o\d+: " % down)
        self.assertEqual(st["last_cause_ok"], "")
        self.assertGreater(int(st["last_record_time"]), 0)

        # The same in the text exposition format, node and cluster as labels.
        for line in metrics.splitlines():
            if not line.startswith("#"):
                self.assertRegex(line, r'^zel_agent_[a-z_]+(\{node="[^"]+",cluster="X"\})? \d+$')
        self.assertIn('zel_agent_requests_failed_total{node="down",cluster="X"} %d' % N, metrics)
        self.assertIn('zel_agent_requests_total{node="ok",cluster="X"} %d' % N, metrics)
        self.assertIn("zel_agent_requests_failed_all_total %d" % (2 * N), metrics)
        self.assertIn("# TYPE zel_agent_requests_total counter", metrics)

        # At the default level: each failing peer said at once, by name, not
        # once per request.
        down_lines = [l for l in err.splitlines() if "(down)" in l or "zel_htc: down:" in l]
        refusing_lines = [l for l in err.splitlines() if "refusing" in l]
        self.assertTrue(down_lines and down_lines[0].startswith("zel_htc: Error (down): "),
                        down_lines)
        self.assertTrue(1 <= len(refusing_lines) <= 3, refusing_lines)
        self.assertTrue(refusing_lines[0].startswith("zel_htc: refusing /o"), refusing_lines)
        self.assertIn("Got response 403, expected 200", refusing_lines[0])
        self.assertFalse(re.search(r"\b(ok|slow)\b", err), err)

    def test_failure_after_answering_again_is_said(self):
        # At the default level: a peer that fails, answers, then fails again
        # within the interval is said to fail again at once. Once more in
        # the interval it is left to the summary: a flapping peer cannot
        # fill the journal.
        with h.Peer("127.0.0.136", status=403) as p:
            clusters = [("X", [("p", "127.0.0.136:%d" % p.port)])]
            with h.AgentRun(clusters) as r:
                said = lambda: h.lines_with(r.agent.stderr(), "zel_htc: p")
                steps = [(403, "/f1", ["zel_htc: p /f1: Got response 403, expected 200"]),
                         (200, "/ok1", ["zel_htc: p: answering again"]),
                         (403, "/f2", ["zel_htc: p /f2: Got response 403, expected 200"]),
                         (200, "/ok2", ["zel_htc: p: answering again"]),
                         (403, "/f3", [])]
                want = []
                t0 = time.monotonic()
                for n, (status, url, lines) in enumerate(steps, 1):
                    p.status = status
                    r.feed(h.client_request(10 + 2 * n, 11 + 2 * n, url=url))
                    self.assertTrue(r.wait_counter("n_req_total_p", n))
                    want += lines
                    self.assertTrue(h.wait_for(lambda: said() == want), (said(), want))
                self.assertEqual(r.counter("n_req_failed_p"), 3)
                self.assertEqual(r.stop(), 0)
            # /f3 would be said once the 10 s interval has passed.
            if time.monotonic() - t0 < 9:
                self.assertEqual(said(), want)

    def test_hostile_cause_stays_on_its_line(self):
        # A client's URL reaches the status file through the last cause:
        # escaped, it cannot add lines or terminal controls there.
        with h.Peer("127.0.0.135") as p:
            clusters = [("X", [("p", "127.0.0.135:%d" % p.port)])]
            rec = h.client_request(10, 11, url="/x\x1b[2J\nn_req_failed=0\n")
            with h.AgentRun(clusters, records=rec) as r:
                self.assertTrue(r.wait_counter("n_req_failed_p", 1))
                with open(r.status, "rb") as f:
                    raw = f.read()
                self.assertEqual(r.stop(), 0)
        self.assertNotIn(b"\x1b", raw)
        lines = raw.decode().splitlines()
        self.assertEqual(sum(l.startswith("n_req_failed=") for l in lines), 1, lines)
        cause = [l for l in lines if l.startswith("last_cause_p=")]
        self.assertEqual(cause, ["last_cause_p=http://127.0.0.135:%d/x\\x1b[2J\\nn_req_failed=0"
                                 "\\n: URL holds a '#', a blank, a control or a non-ASCII byte"
                                 % p.port])


if __name__ == "__main__":
    unittest.main()
