"""Agents on every node of a real nginx cluster: each object goes exactly
once to every other node, the foreign cluster relays inside itself and the
node it relays to refuses to send it on, whichever node the client asked;
and an agent with another token is refused by every peer."""

import re
import unittest

from zeltest import cluster, procs, records

REFUSED = "(reason: Cluster already in zel-done)"
ASK = {"Accept-Encoding": "gzip"}


def skip_unless_cluster():
    why = cluster.missing()
    if why is not None:
        raise unittest.SkipTest(why)


class Loops(unittest.TestCase):
    # Asked first on: node -> how many objects.
    ASKED = {"a": 6, "b": 3, "c": 3}

    def test_every_node_once_no_loop(self):
        skip_unless_cluster()
        cl = cluster.Cluster([("paris", [("a", "127.0.24.11")]),
                         ("london", [("b", "127.0.24.12"), ("c", "127.0.24.13")])],
                        origin_addr="127.0.24.10")
        self.addCleanup(cl.cleanup)
        self.addCleanup(cl.stop)
        cl.start()
        nodes = [cl.node(n) for n in "abc"]
        first = {}
        for name, count in self.ASKED.items():
            for i in range(count):
                path = "/max-age/loop-%s%d" % (name, i)
                first[path] = name
                self.assertEqual(cl.node(name).request(path, headers=ASK)[1]["x-cache-status"],
                                 "MISS")
        for n in nodes:
            self.assertTrue(procs.wait_for(lambda: all(n.cached(p) for p in first)), n.name)

        def hops():
            got = {}
            for n in nodes:
                for uri, sender in n.replications():
                    got.setdefault(uri, []).append((sender, n.name))
            return got

        # Two hops an object, and each comes back once to a node that
        # refuses it: the second node of london, for the objects of a;
        # the other node of london, for those of b and c.
        refused = lambda: sum(n.agent.stdout().count(REFUSED) for n in nodes)
        self.assertTrue(procs.wait_for(lambda: sum(map(len, hops().values())) == 2 * len(first)
                                   and refused() == len(first)), (hops(), refused()))
        own = self.ASKED["b"] + self.ASKED["c"]
        want = {"a": self.ASKED["a"], "london": self.ASKED["a"] + 2 * own}
        sent = lambda: {"a": nodes[0].agent_counter("n_req_total"),
                        "london": sum(n.agent_counter("n_req_total") or 0 for n in nodes[1:])}
        self.assertTrue(procs.wait_for(lambda: sent() == want), sent())
        for n in nodes:
            self.assertEqual((n.agent_counter("n_req_failed"), n.agent_counter("n_dropped")),
                             (0, 0), n.name)
        stopped = cl.stop()
        for n in nodes:
            self.assertEqual(stopped[n.name]["agent"], 0, n.agent.stderr())
        # Nothing more came until the agents stopped.
        self.assertEqual(refused(), len(first))
        got = hops()
        self.assertEqual(sum(map(len, got.values())), 2 * len(first))

        for path, name in first.items():
            with self.subTest(path=path):
                if name == "a":
                    # To one node of london, which relays to the other.
                    to = [r for s, r in got[path] if s == "a"]
                    self.assertEqual(len(to), 1, got[path])
                    other = "c" if to[0] == "b" else "b"
                    self.assertEqual(sorted(got[path]), sorted([("a", to[0]), (to[0], other)]))
                else:
                    # To its own cluster's other node, and to a, which has
                    # no peer of its own to serve.
                    other = "c" if name == "b" else "b"
                    self.assertEqual(sorted(got[path]), sorted([(name, other), (name, "a")]))
        # The foreign cluster's node is taken in rotation.
        self.assertEqual({r for p, n in first.items() if n == "a"
                          for s, r in got[p] if s == "a"}, {"b", "c"})
        for path in first:
            self.assertEqual(cl.origin.count(path), 1, path)


class OtherToken(unittest.TestCase):
    def test_agent_with_another_token_refused_by_every_peer(self):
        skip_unless_cluster()
        cl = cluster.Cluster([("paris", [("a", "127.0.24.21")]),
                         ("london", [("b", "127.0.24.22"), ("c", "127.0.24.23")])],
                        origin_addr="127.0.24.20", agent_tokens={"a": "not-the-token"})
        self.addCleanup(cl.cleanup)
        self.addCleanup(cl.stop)
        cl.start()
        a, b, c = (cl.node(n) for n in "abc")
        paths = ["/max-age/token-%d" % i for i in range(4)]
        for p in paths:
            a.request(p, headers=ASK)
        # A refusal is a failure: each request is tried on the other node
        # of london too, then counted as reaching neither.
        self.assertTrue(procs.wait_for(lambda: a.agent_counter("n_unreachable") == len(paths)),
                        records.read_status(a.status))
        n_total = a.agent_counter("n_req_total")
        self.assertEqual(a.agent_counter("n_req_failed"), n_total)
        self.assertTrue(len(paths) <= n_total <= 2 * len(paths), n_total)
        for p in paths:
            self.assertFalse(b.cached(p) or c.cached(p), p)
            self.assertEqual(cl.origin.count(p), 1, p)
        # Each refusal was a 403 that went to no peer, so it may have
        # stored nothing and is not even logged. A client's request after
        # them, not stored, shows that the agents have read that far.
        self.assertEqual(set(re.findall(r"Got response (\d+)", a.agent.stderr())), {"403"})
        self.assertEqual([d["request_uri"] for n in (b, c) for d in n.log_lines()], [])
        for n in (b, c):
            lines = len(n.log_lines())
            n.request("/no-store/after")
            self.assertTrue(procs.wait_for(lambda: (n.agent_counter("n_trans") or 0) >= 1),
                            records.read_status(n.status))
            self.assertEqual(n.agent_counter("n_insert"), 0, n.name)
            self.assertEqual(n.log_source.stop(), 0)
            self.assertIn(" forged %d " % lines, n.log_source.stdout())


if __name__ == "__main__":
    unittest.main()
