"""Reload of the node file on a hang-up signal, on the real agent: the new
map's order, refused files, the task limit, and the own node's new place."""

import os
import re
import signal
import threading
import unittest

from zeltest.procs import AgentCase, wait_for
from zeltest.records import backlog_lines, lines_with, node_file

LOADED = "zel-agent: New configuration loaded\n"


def addr(p):
    return "127.0.0.1:%d" % p.port


class Reload(AgentCase):

    def reload(self, clusters, n):
        """Writes the node file (None removes it), sends a hang-up and waits
        for the n-th reload attempt in the status file."""
        if clusters is None:
            os.unlink(self.nodes)
        else:
            node_file(self.nodes + ".new", clusters)
            os.rename(self.nodes + ".new", self.nodes)
        self.agent.signal(signal.SIGHUP)
        return self.wait_status(lambda d: d["n_reload_total"] == str(n))

    def test_three_clusters_come_back_in_file_order(self):
        three = [("a", [("a1", "127.0.0.1:1"), ("a2", "127.0.0.1:2")]),
                 ("b", [("me", "127.0.0.1:3"), ("b1", "127.0.0.1:4")]),
                 ("c", [("c1", "127.0.0.1:5"), ("c2", "127.0.0.1:6")])]
        self.start(three, "-v", "2")
        st = self.wait_status(lambda d: True)
        self.assertEqual(backlog_lines(st), [("c2", 0), ("c1", 0), ("b1", 0),
                                             ("a2", 0), ("a1", 0)])
        for n in (1, 2):
            st = self.reload(three, n)
            self.check_head(st, n_reload_total=n, n_reload_failed=0)
            self.assertEqual(backlog_lines(st), [("a2", 0), ("a1", 0), ("b1", 0),
                                                 ("c2", 0), ("c1", 0)])
        self.finish()
        # standard output is a file, buffered until the exit
        self.assertEqual(self.agent.stdout().count(LOADED), 2)

    # Each refused file leaves the running map: the requests after it go
    # to the old peers, and the node that only the refused file names gets
    # nothing.
    def test_refused_files_keep_running_map(self):
        p, q, n = self.peer(), self.peer(), self.peer()
        good = [("x", [("me", "127.0.0.1:1"), ("p", addr(p))]), ("y", [("q", addr(q))])]
        self.start(good)
        self.wait_status(lambda d: True)
        cases = [
            ("own node missing",
             [("x", [("p", addr(p)), ("n", addr(n))]), ("y", [("q", addr(q))])],
             'zel-agent: Could not find "me" in config file\n'
             'in %s, whose nodes are: n, p, q\n' % self.nodes),
            ("file cannot be opened", None,
             "Could not open %s (No such file or directory)\n" % self.nodes),
            ("parse error after the new node",
             [("x", [("me", "127.0.0.1:1"), ("n", addr(n)), ("n2", "nohost")])],
             "parse error: l4: Could not parse address (nohost)\nin %s:4\n" % self.nodes),
        ]
        for i, (what, clusters, msg) in enumerate(cases, 1):
            with self.subTest(what):
                before = self.agent.stderr()
                st = self.reload(clusters, i)
                self.check_head(st, n_reload_total=i, n_reload_failed=i)
                self.assertEqual(backlog_lines(st), [("q", 0), ("p", 0)])
                self.assertTrue(wait_for(lambda: len(self.agent.stderr()) > len(before)))
                self.assertEqual(self.agent.stderr()[len(before):], msg)
                self.feed.request("/after/%d" % i)
                self.assertEqual(len(p.wait_requests(i)), i)
                self.assertEqual(len(q.wait_requests(i)), i)
        self.finish()
        self.assertEqual(n.requests, [])

    def test_own_node_moves_cluster_and_address(self):
        p, q = self.peer(), self.peer()
        self.start([("x", [("me", "127.0.0.1:1"), ("p", addr(p))]),
                    ("y", [("q", addr(q))])])
        self.wait_status(lambda d: True)
        self.feed.request("/before")
        rp, rq = p.wait_requests(1)[0], q.wait_requests(1)[0]
        self.assertEqual(rp.header("zel-origin"), "http://127.0.0.1:1 me x")
        self.assertEqual(rq.header("zel-origin"), "http://127.0.0.1:1 me x")
        # map y, x: the done list is in reverse map order
        self.assertEqual(rp.header("zel-done"), "x, y")
        self.assertEqual(rq.header("zel-done"), "x, y*")

        self.reload([("x", [("p", addr(p))]),
                     ("y", [("me", "https://127.0.0.2:8443"), ("q", addr(q))])], 1)
        self.feed.request("/after")
        rp, rq = p.wait_requests(2)[1], q.wait_requests(2)[1]
        self.assertEqual(rp.target, "/after")
        self.assertEqual(rq.target, "/after")
        self.assertEqual(rp.header("zel-origin"), "https://127.0.0.2:8443 me y")
        self.assertEqual(rq.header("zel-origin"), "https://127.0.0.2:8443 me y")
        # map x, y after the reload; q is in the own cluster now
        self.assertEqual(rq.header("zel-done"), "y, x")
        self.assertEqual(rp.header("zel-done"), "y, x*")
        self.finish()

    def test_only_own_node_left(self):
        p = self.peer()
        self.start([("x", [("me", "127.0.0.1:1"), ("p", addr(p))])])
        self.wait_status(lambda d: True)
        st = self.reload([("x", [("me", "127.0.0.1:1")])], 1)
        self.assertEqual(backlog_lines(st), [])
        self.feed.request("/alone")
        st = self.wait_status(lambda d: d["n_insert"] == "1")
        self.check_head(st, n_trans=1, n_req_total=0, n_backlog=0, n_reload_failed=0)
        self.reload([("x", [("me", "127.0.0.1:1"), ("p", addr(p))])], 2)
        self.feed.request("/back")
        got = p.wait_requests(1)
        self.assertEqual([r.target for r in got], ["/back"])
        self.finish()

    def test_a_reload_says_the_new_maps_warnings(self):
        # At -v 0, as at a start: a reload that puts two nodes on one
        # address is accepted and said, not only by -K.
        p = self.peer()
        self.start([("x", [("me", "127.0.0.1:1"), ("p", addr(p))])])
        self.wait_status(lambda d: True)
        before = self.agent.stderr()
        self.reload([("x", [("me", "127.0.0.1:1"), ("p", addr(p)), ("q", addr(p))])], 1)
        want = re.compile(r"^Warning: nodes (p and q|q and p) have the same address %s$"
                          % re.escape(addr(p)), re.M)
        self.assertTrue(wait_for(lambda: want.search(self.agent.stderr()[len(before):])),
                        repr(self.agent.stderr()))
        self.finish()

    # Requests queued for a node of the same name and address stay queued
    # over a reload; those of a node gone are counted as dropped, with a
    # line; the per-node counts follow the name.
    def test_queued_requests_follow_their_node(self):
        clusters = [("x", [("me", "127.0.0.1:1"), ("p", "127.0.0.1:2")]),
                    ("y", [("q", "127.0.0.1:3")])]
        self.start(clusters, "-p", "nthreads=0")
        for i in range(3):
            self.feed.request("/q/%d" % i)
        st = self.wait_status(lambda d: d["n_backlog"] == "6")
        st = self.reload(clusters, 1)
        self.check_head(st, n_insert=3, n_dropped=0, n_backlog=6, n_reload_failed=0)
        self.assertEqual(backlog_lines(st), [("p", 3), ("q", 3)])
        st = self.reload([("x", [("me", "127.0.0.1:1"), ("p", "127.0.0.1:2")])], 2)
        self.check_head(st, n_insert=3, n_dropped=3, n_backlog=3, n_reload_failed=0)
        self.assertEqual(backlog_lines(st), [("p", 3)])
        self.assertEqual(dict(st)["n_dropped_p"], "0")
        self.finish()
        self.assertIn("Warning: q's queue of 3 dropped by the reload (not in the "
                      "node file). Increasing n_dropped.\n", self.agent.stderr())

    # A frozen peer holds 10 exchanges and has 190 queued: a reload of the
    # same file keeps them, and once it thaws it gets all 200. Frozen again,
    # a reload that removes it counts its queue as dropped; what it held
    # still ends, and every count agrees with what it got.
    def test_frozen_peer_over_reloads(self):
        gate = threading.Event()
        p, q = self.peer(gate=gate), self.peer()
        self.addCleanup(gate.set)
        with_p = [("x", [("me", "127.0.0.1:1"), ("p", addr(p))])]
        self.start(with_p, "-p", "req_timeout=0", "-p", "nthreads=10")
        self.wait_status(lambda d: True)
        for i in range(200):
            self.feed.request("/f/%d" % i)
        self.wait_status(lambda d: d["n_backlog_p"] == "190" and p.held == 10)

        st = dict(self.reload(with_p, 1))
        self.assertEqual((st["n_backlog_p"], st["n_dropped"], st["n_req_total_p"]),
                         ("190", "0", "10"))
        gate.set()
        self.assertEqual(len(p.wait_requests(200)), 200)
        st = self.wait_status(lambda d: d["n_req_total"] == "200" and d["n_backlog"] == "0"
                              and d["last_ok_p"] != "0")
        self.check_head(st, n_dropped=0, n_req_failed=0, n_reload_failed=0)
        st = dict(st)
        self.assertEqual((st["n_req_total_p"], st["n_req_failed_p"], st["n_dropped_p"]),
                         ("200", "0", "0"))
        self.assertEqual(sorted(r.target for r in p.requests),
                         sorted("/f/%d" % i for i in range(200)))

        gate.clear()
        for i in range(50):
            self.feed.request("/g/%d" % i)
        self.wait_status(lambda d: d["n_backlog_p"] == "40" and p.held == 10)
        st = self.reload([("x", [("me", "127.0.0.1:1"), ("q", addr(q))])], 2)
        self.check_head(st, n_insert=250, n_dropped=40, n_backlog=0, n_reload_failed=0)
        self.assertEqual(backlog_lines(st), [("q", 0)])
        self.assertNotIn("n_req_total_p", dict(st))
        gate.set()
        self.feed.request("/after")
        self.assertEqual(len(q.wait_requests(1)), 1)
        self.assertEqual(len(p.wait_requests(210)), 210)
        st = dict(self.wait_status(lambda d: d["n_req_total"] == "211"
                                   and d["n_req_total_q"] == "1"))
        self.assertEqual((st["n_req_failed"], st["n_dropped"]), ("0", "40"))
        err = self.finish()
        self.assertEqual(lines_with(err, "Warning:"),
                         ["Warning: p's queue of 40 dropped by the reload (not in the "
                          "node file). Increasing n_dropped."])
        self.assertEqual(len(p.requests) + len(q.requests), 211)

    # With 10 workers, 3 peers allow 4 exchanges per node at a time and 5
    # peers allow 2. The gated peer s holds its answers; the others answer
    # at once, so every worker that may serve s does.
    def test_more_peers_lower_task_max(self):
        g1, g2 = threading.Event(), threading.Event()
        s1, s2 = self.peer(gate=g1), self.peer(gate=g2)
        a, b, c, d = self.peer(), self.peer(), self.peer(), self.peer()
        self.addCleanup(g1.set)
        self.addCleanup(g2.set)
        self.start([("x", [("me", "127.0.0.1:1"), ("s", addr(s1))]),
                    ("y", [("a", addr(a)), ("b", addr(b))])], "-p", "nthreads=10")
        self.wait_status(lambda d: True)

        def steady(gated, limit, n, others):
            for i in range(n):
                self.feed.request("/%d/%d" % (limit, i))
            want = lambda st: (dict(backlog_lines(st)).get("s") == n - limit
                               and sum(len(o.requests) for o in others) == n)
            for _ in range(3):
                st = self.wait_status(lambda d: want(list(d.items())))
                self.assertTrue(wait_for(lambda: gated.held == limit))
                self.assertEqual(gated.held, limit)
                prev = dict(st)["time"]
                # a few more ticks must not change it
                self.wait_status(lambda d: d["time"] != prev)
            self.assertEqual(gated.held, limit)

        steady(s1, 4, 12, [a, b])
        g1.set()
        self.wait_status(lambda d: d["n_backlog"] == "0" and len(s1.requests) == 12)
        self.reload([("x", [("me", "127.0.0.1:1"), ("s", addr(s2))]),
                     ("y", [("a", addr(a)), ("b", addr(b)), ("c", addr(c)), ("d", addr(d))])], 1)
        before = len(a.requests) + len(b.requests)
        for o in (a, b):
            o.requests.clear()
        self.assertEqual(before, 12)
        steady(s2, 2, 12, [a, b, c, d])
        g2.set()
        self.assertEqual(len(s2.wait_requests(12)), 12)
        self.finish()


if __name__ == "__main__":
    unittest.main()
