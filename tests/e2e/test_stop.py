"""A stop is prompt whatever the peers do, and info lines leave as they
happen, not in bursts at exit."""

import os
import shutil
import signal
import subprocess
import tempfile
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
                with h.AgentRun(clusters, records=recs,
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
            with h.AgentRun(clusters, records=h.client_request(10, 11, url="/seen"),
                               args=("-v", "1")) as r:
                p.wait_requests(1)
                # The agent still runs: the line is in its stdout already.
                self.assertTrue(r.agent.wait_out("zel_htc: p /seen: 200\n"),
                                r.agent.stdout())
                self.assertIsNone(r.agent.proc.poll())
                self.assertEqual(r.stop(), 0)


    def test_journal_lines_carry_their_priority(self):
        # The journal's stream is named by JOURNAL_STREAM; only there do
        # lines start with <3> (error), <6> (info) or <7> (debug).
        d = tempfile.mkdtemp(prefix="zel-journal-")
        self.addCleanup(shutil.rmtree, d, True)
        nodes = h.node_file(os.path.join(d, "nodes.conf"), [("X", [("me", "127.0.0.1:1")])])
        log = h.write_log(os.path.join(d, "empty.log"), [])
        for journal in (True, False):
            with self.subTest(journal=journal):
                path = os.path.join(d, "out-%d" % journal)
                with open(path, "wb") as f:
                    st = os.fstat(f.fileno())
                    env = dict(os.environ)
                    if journal:
                        env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
                    rc = subprocess.run([h.AGENT, "-N", nodes, "-m", "me", "-r", log, "-v", "2"],
                                        stdin=subprocess.DEVNULL, stdout=f, stderr=f,
                                        env=h.agent_env(env), timeout=30 * h.SLOW).returncode
                self.assertEqual(rc, 0)
                with open(path) as f:
                    lines = f.read().splitlines()
                self.assertIn(("<3>" if journal else "") + "zel-agent: Started 10 worker threads.",
                              lines)
                self.assertEqual(lines[-1], ("<3>" if journal else "") + "Exiting.")
                infos = [l for l in lines if "zel-agent: 3.0.0" in l]
                self.assertEqual(len(infos), 1, lines)
                self.assertTrue(infos[0].startswith("<6>" if journal else "zel-agent:"), infos)
                self.assertEqual(all(l[:3] in ("<3>", "<6>", "<7>") for l in lines), journal,
                                 lines)


if __name__ == "__main__":
    unittest.main()
