"""Faulty peers: the agent keeps replicating to the healthy peer, counts every
failed exchange once, and ends cleanly (no sanitizer report, no leak)."""

import shutil
import unittest

from zeltest.peers import FaultPeer, Peer, TestCA
from zeltest.procs import AgentRun, wait_for
from zeltest.records import lines_with

N = 12          # requests per case
TIMEOUT_MS = 400


def untrusted_tls(test):
    """A server TLS context whose certificate the agent does not trust."""
    ca = TestCA(hosts=("example.com",))
    test.addCleanup(ca.remove)
    return ca.server_context()


def start(test, bad, bad_scheme="http", extra=()):
    """The agent with a healthy peer `run.good` and the peer under test
    `bad` in its own cluster, fed through a FIFO, reporting every tick."""
    good = Peer(addr="127.0.0.2")
    test.addCleanup(good.close)
    run = AgentRun([("site", [("good", "127.0.0.2:%d" % good.port),
                              ("bad", "%s://%s:%d" % (bad_scheme, bad.addr, bad.port))])],
                   own_addr="127.0.0.1:9", log="fifo",
                   args=["-v", "1", "-p", "nthreads=4",
                         "-p", "req_timeout=%d" % TIMEOUT_MS,
                         "-p", "connect_timeout=%d" % TIMEOUT_MS] + list(extra))
    test.addCleanup(shutil.rmtree, run.dir, True)
    test.addCleanup(run.close)
    run.good = good
    return run


def wait_counts(test, run, total, failed):
    """Waits until the workers took `total` entries and counted `failed`
    failures, then one more report later: no failure is counted twice."""
    ok = wait_for(lambda: run.stat().get("n_req_total") == total and
                  run.stat().get("n_req_failed") == failed, 30)
    test.assertTrue(ok, "status %r, want n_req_total=%d n_req_failed=%d\n%s" % (
        run.stat(), total, failed, run.agent.stderr()[-3000:]))
    t0 = run.stat().get("time", 0)
    wait_for(lambda: run.stat().get("time", 0) >= t0 + 2, 10)
    st = run.stat()
    test.assertEqual((st["n_req_total"], st["n_req_failed"], st["n_backlog"]),
                     (total, failed, 0))


class FaultyPeerTests(unittest.TestCase):

    def check_fault(self, bad, scheme="http", extra=()):
        self.addCleanup(bad.close)
        run = start(self, bad, scheme, extra)
        run.send(N)
        # Every request reaches the healthy peer, whatever the other one does.
        got = run.good.wait_requests(N, 30)
        self.assertEqual(sorted(r.target for r in got),
                         sorted("/obj/%d" % i for i in range(N)))
        wait_counts(self, run, 2 * N, N)
        err = run.finish(self, 60)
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
        run = start(self, bad, extra=["-p", "req_timeout=5000"])
        run.send(N)
        run.good.wait_requests(N, 30)
        wait_counts(self, run, 2 * N, 0)
        self.assertEqual(len(bad.requests), N)
        run.finish(self, 60)

    def test_tls_handshake_failures(self):
        untrusted = untrusted_tls(self)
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
        bad = FaultPeer("ok", addr="127.0.0.3", tls=untrusted_tls(self))
        self.addCleanup(bad.close)
        run = start(self, bad, "https", extra=["-k", "-p", "nthreads=1"])
        run.send(N)
        self.assertEqual(len(bad.wait_requests(N, 30)), N)
        self.assertEqual(bad.requests[0].header("host"), "example.com")
        wait_counts(self, run, 2 * N, 0)
        run.finish(self, 60)

    def test_peer_disappears_and_comes_back(self):
        bad = FaultPeer("ok", addr="127.0.0.3")
        port = bad.port
        run = start(self, bad)
        run.send(N)
        self.assertEqual(len(bad.wait_requests(N, 30)), N)
        wait_counts(self, run, 2 * N, 0)

        bad.close()
        run.send(N)
        run.good.wait_requests(2 * N, 30)
        wait_counts(self, run, 4 * N, N)

        back = FaultPeer("ok", addr="127.0.0.3", port=port)
        self.addCleanup(back.close)
        run.send(N)
        got = back.wait_requests(N, 30)
        self.assertEqual(sorted(r.target for r in got),
                         sorted("/obj/%d" % i for i in range(2 * N, 3 * N)))
        self.assertEqual(len(run.good.wait_requests(3 * N, 30)), 3 * N)
        wait_counts(self, run, 6 * N, N)
        # Said once as it fails and once as it answers again.
        self.assertTrue(1 <= len(lines_with(run.agent.stderr(), "zel_htc: Error (bad)")) < N)
        err = run.finish(self, 60)
        self.assertEqual(err.count("zel_htc: bad: answering again\n"), 1, err)


if __name__ == "__main__":
    unittest.main()
