"""Leak check: the plain agent under valgrind replicates the example log to an
http and an https peer, reloads once and exits with no definite leak and no
memory error."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from zeltest.peers import FaultPeer, Peer, TestCA
from zeltest.procs import AGENT, BUILD, SANITIZE, LogFeed, wait_for
from zeltest.records import node_file, status_ints

VALGRIND = shutil.which("valgrind")
EXAMPLE = os.path.join(BUILD, "examples", "example.qsl")


@unittest.skipIf(SANITIZE not in ("", "none"), "valgrind runs on the plain build")
@unittest.skipIf(VALGRIND is None, "valgrind is not installed")
class ValgrindTest(unittest.TestCase):
    def test_example_log_no_definite_leak(self):
        d = tempfile.mkdtemp(prefix="zel-vg-")
        self.addCleanup(shutil.rmtree, d, True)
        peer = Peer(addr="127.0.0.2")
        self.addCleanup(peer.close)
        ca = TestCA(hosts=("example.com",))
        self.addCleanup(ca.remove)
        tls = FaultPeer("ok", addr="127.0.0.3", tls=ca.server_context())
        self.addCleanup(tls.close)
        nodes = node_file(os.path.join(d, "nodes.conf"), [
            ("site", [("self", "127.0.0.1:9"), ("peer", "127.0.0.2:%d" % peer.port),
                      ("tls", "https://127.0.0.3:%d" % tls.port)])])
        status = os.path.join(d, "status")
        feed = LogFeed(d)
        self.addCleanup(feed.close)
        vlog = os.path.join(d, "valgrind.log")
        with open(EXAMPLE, "rb") as f:
            log = f.read()
        self.assertEqual(log[:4], b"QSLF")
        out = open(os.path.join(d, "out"), "wb")
        self.addCleanup(out.close)
        proc = subprocess.Popen(
            [VALGRIND, "--leak-check=full", "--show-leak-kinds=definite",
             "--errors-for-leak-kinds=definite", "--error-exitcode=99",
             "--log-file=" + vlog, AGENT, "-N", nodes, "-m", "self", "-r", feed.path,
             "-s", status, "-p", "stat_intvl=0", "-p", "nthreads=1", "-k", "-v", "2"],
            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        feed.write(log[8:])
        # Everything the example replicates reaches the peer...
        self.assertTrue(wait_for(lambda: status_ints(status).get("n_insert", 0) > 0 and
                                 status_ints(status).get("n_req_total") ==
                                 2 * status_ints(status).get("n_insert"), 120),
                        status_ints(status))
        want = status_ints(status)["n_insert"]
        self.assertEqual(len(peer.wait_requests(want, 60)), want)
        self.assertEqual(len(tls.wait_requests(want, 60)), want)
        # ... a reload replaces the map ...
        total = status_ints(status).get("n_reload_total", 0)
        proc.send_signal(signal.SIGHUP)
        self.assertTrue(wait_for(lambda: status_ints(status).get("n_reload_total", 0) > total, 60))
        # ... and the end of the log ends the agent.
        feed.close()
        rc = proc.wait(120)
        with open(vlog) as f:
            report = f.read()
        for line in report.splitlines():
            if re.search(r"in use at exit|total heap usage|definitely lost|ERROR SUMMARY", line):
                print(line, file=sys.stderr)
        self.assertEqual(rc, 0, report[-4000:])
        m = re.search(r"definitely lost: ([\d,]+) bytes", report)
        if m is not None:
            self.assertEqual(m.group(1), "0", report[-4000:])
        self.assertIn("ERROR SUMMARY: 0 errors", report, report[-4000:])


if __name__ == "__main__":
    unittest.main()
