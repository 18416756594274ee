"""Three real nginx caches in two clusters on loopback, each with its log
source and its agent, in front of one origin: every cacheable kind of
response fetched on one node is a hit on the two others with no request to
the origin, SSI fragments included; the uncacheable kinds are never
replicated; only requests that went to the origin are logged; a client
that sends zel-* headers of its own is refused and steers nothing; the receiving side refuses every request without the token
or with a node it must not fetch from."""

import unittest

from zeltest import cluster, procs

# Bytes that mean something to nginx's configuration or to a regular
# expression, so that the receiving side has to compare the token as it is.
TOKEN = "T0k.e*n+$^(x)[y]{2}|?\\\"';#/"

CACHEABLE = ["max-age", "s-maxage", "expires", "x-accel", "default", "vary", "missing", "page"]
UNCACHEABLE = ["private", "no-store", "max-age-0", "cookie", "vary-star", "error", "post"]
PER_KIND = 3
# Sent with every request: the variant a Vary response is stored under.
ASK = {"Accept-Encoding": "gzip"}

world = None


def setUpModule():
    global world
    why = cluster.missing()
    if why is not None:
        raise unittest.SkipTest(why)
    world = cluster.Cluster([("paris", [("a", "127.0.23.11")]),
                          ("london", [("b", "127.0.23.12"), ("c", "127.0.23.13")])],
                         token=TOKEN, origin_addr="127.0.23.10")
    world.start()


def tearDownModule():
    if world is not None:
        world.stop()
        world.cleanup()


def fetch(node, path, kind, headers=ASK):
    if kind == "post":
        return node.request(path, method="POST", body=b"x=1", headers=headers)
    return node.request(path, headers=headers)


def zel_headers_at_origin():
    return [(r.path, n) for r in world.origin.all() for n in r.names() if n.startswith("zel")]


class Kinds(unittest.TestCase):
    def test_cacheable_hit_everywhere_uncacheable_never_replicated(self):
        a, b, c = (world.node(n) for n in "abc")
        # The uncacheable ones first: once the last cacheable object is on
        # both peers, every line before it has been through the agent.
        sent = {}
        for kind in UNCACHEABLE + CACHEABLE:
            for i in range(PER_KIND):
                path = "/%s/kinds-%d" % (kind, i)
                sent[path] = (kind, fetch(a, path, kind))
                # nginx does not look a POST up.
                self.assertEqual(sent[path][1][1].get("x-cache-status"),
                                 None if kind == "post" else "MISS", path)
        stored = [p for p, (k, _) in sent.items() if k in CACHEABLE]
        stored += ["/frag/kinds-%d" % i for i in range(PER_KIND)]
        for n in (b, c):
            self.assertTrue(procs.wait_for(lambda: all(n.cached(p) for p in stored)),
                            "%s lacks %s" % (n.name, [p for p in stored if not n.cached(p)]))

        for n in (b, c):
            for path in stored:
                kind = path.split("/")[1]
                with self.subTest(node=n.name, path=path):
                    status, hdrs, body = fetch(n, path, kind)
                    self.assertEqual(hdrs.get("x-cache-status"), "HIT")
                    if kind != "frag":
                        self.assertEqual((status, body), sent[path][1][::2])
                    if kind == "page":
                        # The page as the origin node served it, its
                        # fragment put in by this node's SSI from its cache.
                        self.assertIn(b"object /frag/", body)
                        self.assertNotIn(b"<!--#", body)
                        # Stored as the origin sent it, not as SSI made it.
                        self.assertTrue(b"<!--# include" in n.cache_text(path))
                    # Nothing added on the way: the one header is ours.
                    self.assertFalse(b"X-Cache-Status" in n.cache_text(path))
        for path in stored:
            self.assertEqual(world.origin.count(path), 1, path)

        never = [p for p, (k, _) in sent.items() if k in UNCACHEABLE]
        for n in (b, c):
            got = [u for u, _ in n.replications()]
            self.assertEqual([p for p in never if p in got], [], n.name)
            self.assertEqual([p for p in never if n.cached(p)], [], n.name)
        for path in never:
            self.assertFalse(a.cached(path), path)
        self.assertEqual(zel_headers_at_origin(), [])


class ClientHeaders(unittest.TestCase):
    # What a client might send to steer the agent of a: "london" served
    # already, its own cluster served (a loop-back refusal), the protocol's
    # other headers, with the right token or not.
    CASES = [
        ("other cluster done", {"zel-done": "london"}),
        ("own cluster done", {"zel-done": "paris"}),
        ("starred, other case", {"Zel-Done": "paris*, london"}),
        ("origin and token", {"zel-origin": "http://127.0.23.12:1 b london", "zel-token": TOKEN}),
        ("protocol headers", {"zel-version": "3.0", "zel-xid": "7", "zel-method": "PURGE"}),
    ]

    def test_own_zel_headers_refused(self):
        a, b, c = (world.node(n) for n in "abc")
        for i, (name, extra) in enumerate(self.CASES):
            path = "/max-age/client-%d" % i
            with self.subTest(name):
                hdrs = dict(ASK, **extra)
                # Refused: it fetches nothing, so nothing of it can be
                # replicated, not even next to another request's store.
                status, got, _ = a.request(path, headers=hdrs)
                self.assertEqual((status, got.get("x-cache-status")), (400, None))
                self.assertEqual(world.origin.count(path), 0)
                # The next ordinary client gets it replicated as usual.
                status, got, _ = a.request(path, headers=ASK)
                self.assertEqual((status, got.get("x-cache-status")), (200, "MISS"))
                for n in (b, c):
                    self.assertTrue(procs.wait_for(lambda: n.cached(path)), n.name)
                    self.assertEqual(n.request(path, headers=ASK)[1].get("x-cache-status"), "HIT")
                self.assertEqual(world.origin.count(path), 1)
                self.assertEqual(a.agent.stdout().count("(req.url: %s)" % path), 1)
        self.assertEqual(zel_headers_at_origin(), [])


class LeanLog(unittest.TestCase):
    def test_only_what_may_have_stored_is_logged(self):
        a, b, c = (world.node(n) for n in "abc")
        path = "/max-age/lean-0"
        mine = dict(ASK, **{"X-Client": "lean 1"})
        marks = {n.name: len(n.log_lines()) for n in (a, b, c)}
        sent = a.request(path, headers=mine)
        self.assertEqual(sent[1].get("x-cache-status"), "MISS")
        for n in (b, c):
            self.assertTrue(procs.wait_for(lambda: n.cached(path)), n.name)
        # Neither a hit nor a request that uses no cache writes a line:
        # a's log ends with the miss and the one after them.
        for n in (a, b, c):
            got = n.request(path, headers=mine)
            self.assertEqual((got[0], got[1].get("x-cache-status"), got[2]),
                             (200, "HIT", sent[2]), n.name)
        a.request("/post/lean-1", method="POST", body=b"x=1")
        self.assertEqual(a.request("/max-age/lean-2", headers=ASK)[1].get("x-cache-status"), "MISS")
        # nginx logs after it answered.
        logged = lambda: [d["request_uri"] for d in a.log_lines()[marks["a"]:]]
        procs.wait_for(lambda: "/max-age/lean-2" in logged())
        self.assertEqual(logged(), [path, "/max-age/lean-2"])
        # A peer logs the replication it fetched, with the client's headers,
        # and not its own hit.
        for n in (b, c):
            self.assertTrue(procs.wait_for(lambda: n.cached("/max-age/lean-2")), n.name)
            lines = [d for d in n.log_lines()[marks[n.name]:] if d["request_uri"] == path]
            self.assertEqual([(d["from_node"], d["method"], d["cache"] in ("MISS", "BYPASS"))
                              for d in lines], [("1", "HEAD", True)], n.name)
            self.assertIn(("X-Client", "lean 1"), lines[0]["headers"])
        self.assertEqual(world.origin.count(path), 1)


class ReceivingSide(unittest.TestCase):
    def test_only_the_token_and_a_listed_peer_make_a_fetch(self):
        a, b = world.node("a"), world.node("b")

        def origin(n, name=None, cl=None):
            return "http://%s:%d %s %s" % (n.addr, n.repl_port, name or n.name, cl or n.cluster)

        a_origin = origin(a)
        cases = [
            ("token, listed peer", TOKEN, a_origin, 200),
            ("no token", None, a_origin, 403),
            ("wrong token", "nope", a_origin, 403),
            ("token in other case", TOKEN.swapcase(), a_origin, 403),
            ("token and one more byte", TOKEN + "x", a_origin, 403),
            ("token cut short", TOKEN[:-1], a_origin, 403),
            # What the token would match as a regular expression.
            ("'.' as any byte", TOKEN.replace(".", "Q"), a_origin, 403),
            ("'e*' as nothing", TOKEN.replace("e*", ""), a_origin, 403),
            ("'n+' as nnn", TOKEN.replace("n+", "nnn"), a_origin, 403),
            ("itself", TOKEN, origin(b), 403),
            ("no origin", TOKEN, None, 403),
            ("unlisted address", TOKEN, "http://127.0.23.99:%d a paris" % a.repl_port, 403),
            ("listed address, other name", TOKEN, origin(a, name="z"), 403),
            ("listed node, other cluster", TOKEN, origin(a, cl="london"), 403),
            ("listed node, other case", TOKEN, origin(a, name="A"), 403),
            ("listed node and more", TOKEN, a_origin + " x", 403),
        ]
        for i, (name, token, orig, want) in enumerate(cases):
            path = "/max-age/receiving-%d" % i
            hdrs = {"zel-version": "3.0", "zel-xid": "5", "zel-done": "paris, london*"}
            if token is not None:
                hdrs["zel-token"] = token
            if orig is not None:
                hdrs["zel-origin"] = orig
            with self.subTest(name):
                status, _, _ = b.request(path, method="HEAD", headers=hdrs, port=b.repl_port)
                self.assertEqual(status, want)
                # a holds nothing: its peer server fetched from the origin.
                self.assertEqual(world.origin.count(path), 1 if want == 200 else 0)
                if want == 200:
                    self.assertTrue(procs.wait_for(lambda: b.cached(path)))
                else:
                    self.assertFalse(b.cached(path))

        # The peer server a node fetches from asks for the token too.
        for i, (token, want) in enumerate([(None, 403), ("nope", 403), (TOKEN, 200)]):
            path = "/max-age/peer-%d" % i
            hdrs = {} if token is None else {"zel-token": token}
            with self.subTest(peer_token=token):
                self.assertEqual(a.request(path, headers=hdrs, port=world.peer_port)[0], want)
                self.assertEqual(world.origin.count(path), 1 if want == 200 else 0)
        self.assertEqual(zel_headers_at_origin(), [])


if __name__ == "__main__":
    unittest.main()
