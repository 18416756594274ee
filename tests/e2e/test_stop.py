"""A stop is prompt whatever the peers do, and info lines leave as they
happen, not in bursts at exit."""

import signal
import time
import unittest

import zelharness as h


class Stop(unittest.TestCase):

    def test_stop_ends_exchanges_in_flight(self):
        # Peers that take a request and never answer, with no time limit
        # (req_timeout=0) or the default one: the stop must not wait for
        # them. What is cut short counts as failed.
        for timeout in ("0", "20000"):
            with self.subTest(req_timeout=timeout), \
                    h.FaultPeer("hang", addr="127.0.0.121") as p1, \
                    h.FaultPeer("silent", addr="127.0.0.122") as p2:
                clusters = [("X", [("p1", "127.0.0.121:%d" % p1.port),
                                   ("p2", "127.0.0.122:%d" % p2.port)])]
                recs = h.client_request(10, 11, url="/a") + h.client_request(12, 13, url="/b")
                with h.Replication(clusters, records=recs,
                                   args=("-p", "req_timeout=" + timeout,
                                         "-p", "connect_timeout=0")) as r:
                    self.assertTrue(h.wait_for(lambda: len(p1.requests) == 2))
                    self.assertTrue(r.wait_counter("n_req_total", 4))
                    r.agent.signal(signal.SIGTERM)
                    # Bounded by the harness: a hang would be killed and
                    # show as a status other than 0.
                    self.assertEqual(r.agent.wait(timeout=10), 0, r.agent.stderr())
                    # Each one is reported as a failure (the status file
                    # is not written at exit).
                    err = h.lines_with(r.agent.stderr(), "zel_htc: Error")
                    self.assertEqual(len(err), 4, err)
                    for line in err:
                        self.assertTrue(line.endswith(
                            ": Operation was aborted by an application callback"), line)

    def test_info_lines_are_not_held_back(self):
        with h.Peer("127.0.0.123") as p:
            clusters = [("X", [("p", "127.0.0.123:%d" % p.port)])]
            with h.Replication(clusters, records=h.client_request(10, 11, url="/seen"),
                               args=("-v", "1")) as r:
                p.wait_requests(1)
                # The agent still runs: the line is in its stdout already.
                self.assertTrue(r.agent.wait_out("zel_htc: p /seen: 200\n"),
                                r.agent.stdout())
                self.assertIsNone(r.agent.proc.poll())
                self.assertEqual(r.stop(), 0)


if __name__ == "__main__":
    unittest.main()
