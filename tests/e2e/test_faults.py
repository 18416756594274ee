"""Faulty peers: the agent keeps replicating to the healthy peer, counts every
failed exchange once, and ends cleanly (no sanitizer report, no leak)."""

import os
import re
import shutil
import ssl
import subprocess
import tempfile
import unittest

from zelharness import (Agent, FaultPeer, LogFeed, Peer, client_request, node_file,
                        status_ints, wait_for)

N = 12          # requests per case
TIMEOUT_MS = 400
SANITIZER_REPORT = re.compile(r"ERROR: (Address|Leak|Thread)Sanitizer|WARNING: ThreadSanitizer|runtime error:|Assert error in|Incomplete code in")


def make_cert(directory, cn="example.com"):
    """A self-signed certificate that the agent does not trust."""
    key = os.path.join(directory, "key.pem")
    crt = os.path.join(directory, "crt.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=" + cn],
                   check=True, capture_output=True)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(crt, key)
    return ctx


class Run:
    """The agent with a healthy peer `good` and the peer under test `bad` in
    its own cluster, fed through a FIFO, reporting every half second."""

    def __init__(self, test, bad, bad_scheme="http", extra=()):
        self.test = test
        self.dir = tempfile.mkdtemp(prefix="zel-faults-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.good = Peer(addr="127.0.0.2")
        test.addCleanup(self.good.close)
        self.bad = bad
        self.nodes = node_file(os.path.join(self.dir, "nodes.conf"), [("site", [
            ("self", "127.0.0.1:9"),
            ("good", "127.0.0.2:%d" % self.good.port),
            ("bad", "%s://%s:%d" % (bad_scheme, bad.addr, bad.port)),
        ])])
        self.status = os.path.join(self.dir, "status")
        self.feed = LogFeed(self.dir)
        test.addCleanup(self.feed.close)
        self.agent = Agent(["-N", self.nodes, "-m", "self", "-r", self.feed.path,
                            "-s", self.status, "-v", "1",
                            "-p", "stat_intvl=0", "-p", "nthreads=4",
                            "-p", "req_timeout=%d" % TIMEOUT_MS,
                            "-p", "connect_timeout=%d" % TIMEOUT_MS] + list(extra))
        test.addCleanup(self.agent.__exit__)
        self.sent = 0

    def send(self, n):
        recs = []
        for i in range(self.sent, self.sent + n):
            recs += client_request(1000 + 2 * i, 1001 + 2 * i, url="/obj/%d" % i)
        self.feed.add(recs)
        self.sent += n

    def stat(self):
        return status_ints(self.status)

    def wait_counts(self, total, failed):
        """Waits until the workers took `total` entries and counted `failed`
        failures, then one more report later: no failure is counted twice."""
        ok = wait_for(lambda: self.stat().get("n_req_total") == total and
                      self.stat().get("n_req_failed") == failed, 30)
        self.test.assertTrue(ok, "status %r, want n_req_total=%d n_req_failed=%d\n%s" % (
            self.stat(), total, failed, self.agent.stderr()[-3000:]))
        t0 = self.stat().get("time", 0)
        wait_for(lambda: self.stat().get("time", 0) >= t0 + 2, 10)
        st = self.stat()
        self.test.assertEqual((st["n_req_total"], st["n_req_failed"], st["n_backlog"]),
                              (total, failed, 0))

    def finish(self):
        """Ends the log; the agent must exit 0 with no sanitizer report."""
        self.feed.close()
        rc = self.agent.wait(60)
        err = self.agent.stderr()
        self.test.assertEqual(rc, 0, err[-3000:])
        self.test.assertIsNone(SANITIZER_REPORT.search(err), err[-3000:])
        return err

    def error_lines(self, name):
        return [l for l in self.agent.stderr().splitlines()
                if l.startswith("zel_htc: Error (%s)" % name)]


class FaultyPeerTests(unittest.TestCase):

    def check_fault(self, bad, scheme="http", extra=()):
        self.addCleanup(bad.close)
        run = Run(self, bad, scheme, extra)
        run.send(N)
        # Every request reaches the healthy peer, whatever the other one does.
        got = run.good.wait_requests(N, 30)
        self.assertEqual(sorted(r.target for r in got),
                         sorted("/obj/%d" % i for i in range(N)))
        run.wait_counts(2 * N, N)
        err = run.finish()
        return run, err

    def test_faults_each_counted_once(self):
        # "hang" and a dribble of 20 bytes a second outlast the time-out.
        # "truncated_body" needs a method with a body in the answer (GET).
        for mode in ("reset", "garbage", "truncated", "truncated_body", "hang", "dribble"):
            with self.subTest(mode=mode):
                bad = FaultPeer(mode, addr="127.0.0.3", delay=0.05)
                run, err = self.check_fault(
                    bad, extra=["-p", "head_method=false"] if mode == "truncated_body" else [])
                # The peer saw the requests (libcurl may retry a dead reused
                # connection once, so at least N).
                self.assertGreaterEqual(len(bad.requests), N)
                # Each failure counted (above); at the error level the
                # failing peer is said at once, not once per exchange; none
                # for the good peer.
                lines = [l for l in err.splitlines() if l.startswith("zel_htc: Error (bad)")]
                self.assertTrue(1 <= len(lines) < N, err[-3000:])
                self.assertNotIn("zel_htc: Error (good)", err)

    def test_slow_dribble_within_the_limit_succeeds(self):
        # One byte every 2 ms: the answer (about 40 bytes) comes in well
        # before the time-out, a byte at a time, and is no failure.
        bad = FaultPeer("dribble", addr="127.0.0.3", delay=0.002)
        self.addCleanup(bad.close)
        run = Run(self, bad, extra=["-p", "req_timeout=5000"])
        run.send(N)
        run.good.wait_requests(N, 30)
        run.wait_counts(2 * N, 0)
        self.assertEqual(len(bad.requests), N)
        run.finish()

    def test_tls_handshake_failures(self):
        d = tempfile.mkdtemp(prefix="zel-cert-")
        self.addCleanup(shutil.rmtree, d, True)
        untrusted = make_cert(d)
        for name, bad in [("untrusted certificate", FaultPeer("ok", addr="127.0.0.3", tls=untrusted)),
                          ("plain text answer", FaultPeer("tls_plain", addr="127.0.0.3")),
                          ("no handshake (time-out)", FaultPeer("silent", addr="127.0.0.3"))]:
            with self.subTest(name):
                # One worker, so that every exchange to the healthy peer
                # and every shared TLS exchange run on the same handles.
                run, err = self.check_fault(bad, scheme="https", extra=["-p", "nthreads=1"])
                self.assertEqual(len(bad.requests), 0)

    def test_tls_peer_trusted_with_k(self):
        # The same untrusted peer with -k: the handshake is the only fault.
        d = tempfile.mkdtemp(prefix="zel-cert-")
        self.addCleanup(shutil.rmtree, d, True)
        bad = FaultPeer("ok", addr="127.0.0.3", tls=make_cert(d))
        self.addCleanup(bad.close)
        run = Run(self, bad, "https", extra=["-k", "-p", "nthreads=1"])
        run.send(N)
        self.assertEqual(len(bad.wait_requests(N, 30)), N)
        self.assertEqual(bad.requests[0].header("host"), "example.com")
        run.wait_counts(2 * N, 0)
        run.finish()

    def test_peer_disappears_and_comes_back(self):
        bad = FaultPeer("ok", addr="127.0.0.3")
        port = bad.port
        run = Run(self, bad)
        run.send(N)
        self.assertEqual(len(bad.wait_requests(N, 30)), N)
        run.wait_counts(2 * N, 0)

        bad.close()
        run.send(N)
        run.good.wait_requests(2 * N, 30)
        run.wait_counts(4 * N, N)

        back = FaultPeer("ok", addr="127.0.0.3", port=port)
        self.addCleanup(back.close)
        run.send(N)
        got = back.wait_requests(N, 30)
        self.assertEqual(sorted(r.target for r in got),
                         sorted("/obj/%d" % i for i in range(2 * N, 3 * N)))
        self.assertEqual(len(run.good.wait_requests(3 * N, 30)), 3 * N)
        run.wait_counts(6 * N, N)
        # Said once as it fails and once as it answers again.
        self.assertTrue(1 <= len(run.error_lines("bad")) < N)
        err = run.finish()
        self.assertEqual(err.count("zel_htc: bad: answering again\n"), 1, err)


if __name__ == "__main__":
    unittest.main()
