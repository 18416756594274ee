"""Worker pool life: shutdown with every worker waiting, shutdown while
workers send (their exchanges get a grace, queued requests stay unsent), and the
debug dump of each request taken."""

import re
import unittest

from zeltest import peers, procs, records


def requests_for(n, base=100, **kw):
    recs = []
    for i in range(n):
        recs += records.client_request(base + 2 * i, base + 2 * i + 1, url="/w%d" % i, **kw)
    return recs


class Shutdown(unittest.TestCase):

    def test_all_workers_waiting(self):
        with peers.Peer("127.0.0.71") as p:
            with procs.AgentRun([("X", [("p", "127.0.0.71:%d" % p.port)])],
                               args=("-p", "nthreads=10")) as r:
                self.assertTrue(r.wait_counter("n_trans", 0))
                rc = r.stop()
                err = r.agent.stderr()
        self.assertEqual(rc, 0)
        self.assertIn("zel-agent: Started 10 worker threads.\n", err)
        self.assertTrue(err.endswith("Exiting.\n"), err)
        self.assertEqual(p.requests, [])

    def test_workers_sending(self):
        # Two workers, both held by a slow peer when the signal comes: their
        # exchanges get the stop's grace, then are dropped, not counted as
        # failed; the rest stays queued, unsent.
        n = 6
        with peers.Peer("127.0.0.72", delay=3.0) as p:
            with procs.AgentRun([("X", [("p", "127.0.0.72:%d" % p.port)])],
                               args=("-p", "nthreads=2", "-v", "1"),
                               records=requests_for(n)) as r:
                p.wait_requests(2)
                self.assertTrue(r.wait_counter("n_req_total", 2))
                rc = r.stop()
                out, err = r.agent.stdout(), r.agent.stderr()
                st = r.stat()
            self.assertEqual(rc, 0)
            self.assertEqual(len(p.requests), 2)
        self.assertEqual(records.lines_with(out, "zel_htc: p /w"), [], out)
        self.assertEqual(records.lines_with(err, "zel_htc:"), [], err)
        dropped = records.lines_with(out, "zel_htc: Dropped (p): ")
        self.assertEqual(len(dropped), 2, out)
        for line in dropped:
            self.assertTrue(line.endswith(": still in flight at the stop"), line)
        self.assertEqual((st["n_req_total"], st["n_req_failed"], st["n_dropped"]), (2, 0, 2), st)
        # Said as the stop begins, before the workers end.
        self.assertEqual(err.splitlines()[:2],
                         ["zel-agent: Started 2 worker threads.", "Exiting."], err)


class Debug(unittest.TestCase):

    def test_dump_without_token(self):
        rec = records.client_request(40, 41, url="/d", headers=("X-A: 1",), client="192.0.2.5 4444")
        with peers.Peer("127.0.0.73") as p:
            with procs.AgentRun([("X", [("p", "127.0.0.73:%d" % p.port)])],
                               args=("-v", "2", "-T", "tok3n"), records=rec) as r:
                got = p.wait_requests(1)
                r.stop()
                out = r.agent.stdout()
        self.assertEqual(got[0].header("zel-token"), "tok3n")
        self.assertNotIn("tok3n", out)
        m = re.search(r"Thread (\d+) grabbed req '/d \(p\)'\n (\{\n.*?\n\}\n)", out, re.S)
        self.assertIsNotNone(m, out)
        self.assertEqual(m.group(2), "{\n"
                         "\t\"url\": \"/d\",\n"
                         "\t\"method\": \"GET\",\n"
                         "\t\"client_ip\": \"192.0.2.5\",\n"
                         "\t\"headers\": [\n"
                         "\t  \"accept:\",\n"
                         "\t  \"Host: example.com\",\n"
                         "\t  \"X-A: 1\",\n"
                         "\t  \"zel-xid: 40\",\n"
                         "\t  \"zel-version: 3.0\",\n"
                         "\t  \"connection:\",\n"
                         "\t  \"connection: keep-alive\",\n"
                         "\t  \"zel-origin: http://127.0.0.1:1 self X\",\n"
                         "\t  \"zel-done: X\" \n"
                         "\t]\n"
                         "}\n")

    def test_dump_without_client_address(self):
        # No start record: no client address, shown as an empty text.
        rec = [r for r in records.client_request(42, 43, url="/n") if r[1] != "ReqStart"]
        with peers.Peer("127.0.0.74") as p:
            with procs.AgentRun([("X", [("p", "127.0.0.74:%d" % p.port)])],
                               args=("-v", "2"), records=rec) as r:
                p.wait_requests(1)
                r.stop()
                out = r.agent.stdout()
        self.assertIn("grabbed req '/n (p)'\n {\n"
                      "\t\"url\": \"/n\",\n"
                      "\t\"method\": \"GET\",\n"
                      "\t\"client_ip\": \"\",\n"
                      "\t\"headers\": [\n", out)
        self.assertNotIn("(null)", out)


if __name__ == "__main__":
    unittest.main()
