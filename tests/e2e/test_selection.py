"""The agent on a logged example at -v 2: every selection decision and every
queue insertion shows in its debug lines, in order."""

import os
import tempfile
import unittest

from zeltest import procs, records

EXAMPLE = os.path.join(procs.BUILD, "examples", "example.qsl")


class Selection(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zel-select-")
        # No workers: the queues only grow, so the backlog figures are fixed.
        self.nodes = records.node_file(os.path.join(self.dir, "nodes.conf"), [
            ("east", [("self", "127.0.0.1:9"), ("P1", "127.0.0.2:9")]),
        ])

    def run_log(self, log, verbose="2"):
        rc, out, err = procs.run_agent(["-N", self.nodes, "-m", "self", "-r", log,
                                     "-d", "-v", verbose, "-p", "nthreads=0"])
        self.assertEqual(rc, 0, err)
        self.assertIn("Exiting.\n", err)
        return [l for l in out.splitlines() if l.startswith(("zel_qsl:", "zel_req:"))]

    def test_example_log(self):
        self.assertEqual(self.run_log(EXAMPLE), [
            "zel_qsl: ignoring tx:2 (reason: Not a bereq)",
            "zel_qsl: replicating bereq:3 (fetch) <- req:2 (rxreq) "
            "(req.url: /articles/quarry.html)",
            "zel_req: backlog: 1",
            "zel_qsl: n_trans: 1 n_insert: 1",
            "zel_qsl: ignoring tx:4 (reason: Not a bereq)",
            "zel_qsl: n_trans: 2 n_insert: 1",
            "zel_qsl: ignoring tx:5 (reason: Not a bereq)",
            "zel_qsl: ignoring tx:6 (reason: Transient storage is used)",
            "zel_qsl: n_trans: 3 n_insert: 1",
            "zel_qsl: ignoring tx:7 (reason: Not a bereq)",
            "zel_qsl: replicating bereq:8 (fetch) <- req:7 (rxreq) "
            "(req.url: /index.html)",
            "zel_req: backlog: 2",
            "zel_qsl: ignoring tx:9 (reason: Not a bereq)",
            "zel_qsl: replicating bereq:10 (fetch) <- req:9 (esi) "
            "(req.url: /fragments/header.html)",
            "zel_req: backlog: 3",
            "zel_qsl: n_trans: 4 n_insert: 3",
            "zel_qsl: ignoring tx:11 (reason: Not a bereq)",
            "zel_qsl: replicating bereq:12 (fetch) <- req:11 (rxreq) "
            "(req.url: /api/search)",
            "zel_req: backlog: 4",
            "zel_qsl: n_trans: 5 n_insert: 4",
        ])

    def test_refusals(self):
        recs = []
        # Fetch without storage, then one with a zero TTL.
        recs += records.client_request(1, bereq=2, url="/nostore", storage=None)
        recs += records.client_request(3, bereq=4, url="/zero", ttl="RFC 0 10 0 1 0")
        # Forbidden by the client side; a fetch that failed.
        recs += records.client_request(5, bereq=6, url="/forbid",
                                     extra=[("Debug", "zel-forbid: *")])
        recs += records.client_request(7, bereq=8, url="/failed",
                                     bereq_extra=[("FetchError", "no backend")])
        # The client request logged no method: refused with its own cause.
        no_method = [r for r in records.client_request(9, bereq=10, url="/nomethod")
                     if r[1] != "ReqMethod"]
        recs += no_method
        # A reason code past the named ones is shown as its number.
        odd = records.client_request(11, bereq=12, url="/odd")
        odd = [(q, t, "bereq 11 200" if (q, t) == (12, "Begin") else p)
               for q, t, p in odd]
        recs += odd
        log = records.write_log(os.path.join(self.dir, "refusals.qsl"), recs)
        lines = self.run_log(log)
        for want in [
            "zel_qsl: ignoring tx:2 (reason: Object not inserted in cache)",
            "zel_qsl: ignoring tx:4 (reason: Negative ttl)",
            "zel_qsl: ignoring bereq:6 (fetch) <- req:5 (rxreq) "
            "(reason: Replication forbidden)",
            "zel_qsl: ignoring tx:8 (reason: Fetch failed)",
            "zel_qsl: ignoring bereq:10 (fetch) <- req:9 (rxreq) "
            "(reason: missing method or URL)",
            "zel_qsl: replicating bereq:12 (200) <- req:11 (rxreq) "
            "(req.url: /odd)",
        ]:
            self.assertIn(want, lines)
        self.assertEqual(lines[-1], "zel_qsl: n_trans: 6 n_insert: 1")

    def test_full_queue_drops_its_oldest_with_a_warning(self):
        rc, out, err = procs.run_agent(["-N", self.nodes, "-m", "self", "-r", EXAMPLE,
                                     "-d", "-v", "0", "-p", "nthreads=0",
                                     "-p", "backlog_max=1"])
        self.assertEqual(rc, 0, err)
        warning = ("Warning: P1's backlog is full (node too slow?). "
                   "Increasing n_dropped.")
        # Four requests into a queue of one: three dropped; the first is
        # said at the error level, the next ones within the interval are
        # summed up later rather than each said.
        self.assertEqual([l for l in err.splitlines() if l.startswith("Warning")],
                         [warning])
        self.assertNotIn("zel_req:", out + err)

    def test_no_debug_lines_below_level_2(self):
        self.assertEqual(self.run_log(EXAMPLE, verbose="1"), [])


if __name__ == "__main__":
    unittest.main()
