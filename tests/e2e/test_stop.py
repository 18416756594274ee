"""A stop is prompt whatever the peers do, and info lines leave as they
happen, not in bursts at exit."""

import os
import shutil
import signal
import subprocess
import tempfile
import unittest

from zeltest import peers, procs, records


class Stop(unittest.TestCase):

    def test_stop_grace(self):
        # Exchanges in flight at a stop get about a second: a peer that
        # answers 0.3 s after the stop counts as a success; one that never
        # answers, with no time limit (req_timeout=0) or the default one, is
        # dropped once the grace is over: said at the info level, counted in
        # n_dropped, not as the peer's failure. A stop by a termination
        # signal, or by the end of the log.
        for how, timeout in (("signal", "0"), ("signal", "20000"), ("end of log", "0")):
            with self.subTest(stop=how, req_timeout=timeout), \
                    peers.Peer("127.0.0.124", delay=0.3) as late, \
                    peers.FaultPeer("hang", addr="127.0.0.121") as hang:
                clusters = [("X", [("late", "127.0.0.124:%d" % late.port),
                                   ("hang", "127.0.0.121:%d" % hang.port)])]
                with procs.AgentRun(clusters, log="fifo" if how == "end of log" else "pipe",
                                args=("-v", "1", "-p", "req_timeout=" + timeout,
                                      "-p", "connect_timeout=0")) as r:
                    r.feed(records.client_request(10, 11, url="/a"))
                    self.assertTrue(procs.wait_for(lambda: len(late.requests) == 1
                                               and len(hang.requests) == 1))
                    if how == "end of log":
                        r.end_log()
                    else:
                        r.agent.signal(signal.SIGTERM)
                    # Bounded by the harness: a hang would be killed and
                    # show as a status other than 0.
                    self.assertEqual(r.agent.wait(timeout=10), 0, r.agent.stderr())
                    out, err = r.agent.stdout(), r.agent.stderr()
                    st = records.status_ints(r.status)
                self.assertIn("zel_htc: late /a: 200\n", out)
                self.assertIn("zel_htc: Dropped (hang): http://127.0.0.121:%d/a: still in flight "
                              "at the stop\n" % hang.port, out)
                self.assertNotIn("zel_htc: Error", err)
                # The last report, written once the engine has stopped.
                self.assertEqual((st["n_req_total"], st["n_req_failed"], st["n_dropped"]),
                                 (2, 0, 1), st)
                self.assertEqual((st["n_req_failed_late"], st["n_dropped_late"]), (0, 0), st)
                self.assertEqual((st["n_req_failed_hang"], st["n_dropped_hang"]), (0, 1), st)
                self.assertGreater(st["last_ok_late"], 0)

    def test_info_lines_are_not_held_back(self):
        with peers.Peer("127.0.0.123") as p:
            clusters = [("X", [("p", "127.0.0.123:%d" % p.port)])]
            with procs.AgentRun(clusters, records=records.client_request(10, 11, url="/seen"),
                               args=("-v", "1")) as r:
                p.wait_requests(1)
                # The agent still runs: the line is in its stdout already.
                self.assertTrue(r.agent.wait_out("zel_htc: p /seen: 200\n"),
                                r.agent.stdout())
                self.assertIsNone(r.agent.proc.poll())
                self.assertEqual(r.stop(), 0)


    def test_journal_lines_carry_their_priority(self):
        # The journal's stream is named by JOURNAL_STREAM; only there do
        # lines start with <3> (error), <5> (notice: start and stop, no fault),
        # <6> (info) or <7> (debug).
        d = tempfile.mkdtemp(prefix="zel-journal-")
        self.addCleanup(shutil.rmtree, d, True)
        nodes = records.node_file(os.path.join(d, "nodes.conf"), [("X", [("me", "127.0.0.1:1")])])
        log = records.write_log(os.path.join(d, "empty.log"), [])
        for journal in (True, False):
            with self.subTest(journal=journal):
                path = os.path.join(d, "out-%d" % journal)
                with open(path, "wb") as f:
                    st = os.fstat(f.fileno())
                    env = dict(os.environ)
                    if journal:
                        env["JOURNAL_STREAM"] = "%d:%d" % (st.st_dev, st.st_ino)
                    rc = subprocess.run([procs.AGENT, "-N", nodes, "-m", "me", "-r", log, "-v", "2"],
                                        stdin=subprocess.DEVNULL, stdout=f, stderr=f,
                                        env=procs.agent_env(env), timeout=30 * procs.SLOW).returncode
                self.assertEqual(rc, 0)
                with open(path) as f:
                    lines = f.read().splitlines()
                self.assertIn(("<5>" if journal else "") + "zel-agent: Started %d worker threads." % procs.NTHREADS,
                              lines)
                self.assertEqual(lines[-1], ("<5>" if journal else "") + "Exiting.")
                infos = [l for l in lines if "zel-agent: 3.0.0" in l]
                self.assertEqual(len(infos), 1, lines)
                self.assertTrue(infos[0].startswith("<6>" if journal else "zel-agent:"), infos)
                self.assertEqual(all(l[:3] in ("<3>", "<5>", "<6>", "<7>") for l in lines), journal,
                                 lines)


if __name__ == "__main__":
    unittest.main()
