"""What a client can and cannot make a cluster of real nginx nodes do: any
zel- header line in any form is refused at the client's node and steers
nothing; a zel- name outside the protocol never passes a replication
server; every variant of a Vary answer reaches every node under its own
file, directly and relayed, and a refreshed copy replaces the older one;
requests without a Host or in absolute form are keyed by the host their
node used or not replicated; a TLS client's object and a plain one's are
one object at every node; an answer to Authorization is shared only
when it says so; a URL at the length limit is cached everywhere."""

import os
import shutil
import unittest

from zeltest import cluster, peers, procs

ASK = {"Accept-Encoding": "gzip"}
NAMES = ["zel-version", "zel-origin", "zel-done", "zel-token", "zel-xid", "zel-method",
         "zel-foo"]
# Header lines as a client might send them, NAME standing for the name.
FORMS = [
    ("empty", "NAME:"),
    ("blank", "NAME:   "),
    ("other case", "UPPER: london"),
    ("repeated", "NAME: paris\r\nNAME: london"),
    ("after an empty one", "NAME:\r\nNAME: london"),
    ("folded", "X-Fold: 1\r\n NAME: london"),
]
URL_MAX = 8192

world = None
ca = None


def setUpModule():
    global world, ca
    why = cluster.missing()
    if why is not None:
        raise unittest.SkipTest(why)
    # The nodes are http://; their clients may also come over TLS.
    ca = peers.TestCA(hosts=(cluster.HOST,), ips=["127.0.27.11", "127.0.27.12", "127.0.27.13"])
    world = cluster.Cluster([("paris", [("a", "127.0.27.11")]),
                          ("london", [("b", "127.0.27.12"), ("c", "127.0.27.13")])],
                         origin_addr="127.0.27.10",
                         # Room in the clients' server for a target at the
                         # limit; beside the shipped log, one an operator
                         # might keep (relative to nginx's prefix).
                         extra_http="large_client_header_buffers 4 16k;\n"
                                    "    access_log combined.log combined;",
                         agent_args=["-p", "url_maxlen=8704"], client_tls=ca)
    world.start()


def tearDownModule():
    if world is not None:
        world.stop()
        world.cleanup()
    if ca is not None:
        shutil.rmtree(ca.dir, True)


def nodes():
    return [world.node(n) for n in "abc"]


def line(name, form):
    return form.replace("UPPER", name.upper()).replace("NAME", name)


def replicated_everywhere(path, host=cluster.HOST):
    """Waits until b and c hold path: a's replication went through."""
    for n in nodes()[1:]:
        if not procs.wait_for(lambda: n.cached(path, host)):
            return False
    return True


def bodies(n, path):
    """The bodies of n's cache files for path, sorted."""
    out = []
    for name in n.files_of(path):
        try:
            with open(name, "rb") as f:
                out.append(f.read().split(b"\r\n\r\n", 1)[1])
        except (OSError, IndexError):
            pass
    return sorted(out)


def access_text():
    out = ""
    for n in nodes():
        with open(n.access, "rb") as f:
            out += f.read().decode("latin-1")
    return out


class HostileHeaders(unittest.TestCase):
    def test_any_zel_line_refused_and_nothing_replicated(self):
        a, b, c = nodes()
        refused = []
        for name in NAMES:
            for form, text in FORMS:
                path = "/max-age/hostile-%s-%s" % (name, form.replace(" ", "-"))
                req = ("GET %s HTTP/1.1\r\nHost: %s\r\nAccept-Encoding: gzip\r\n%s\r\n"
                       "Connection: close\r\n\r\n" % (path, cluster.HOST, line(name, text)))
                with self.subTest(name=name, form=form):
                    self.assertEqual(a.raw(req.encode()), 400)
                refused.append(path)
        # An ordinary request after them: once it is on both peers, every
        # line before it has been through a's log source and agent.
        self.assertEqual(a.request("/max-age/hostile-after", headers=ASK)[0], 200)
        self.assertTrue(replicated_everywhere("/max-age/hostile-after"))
        for n in (a, b, c):
            self.assertEqual([p for p in refused if n.cached(p)], [], n.name)
            self.assertEqual([p for p, _ in n.replications() if p in refused], [], n.name)
        self.assertEqual([p for p in refused if world.origin.count(p)], [])

    def test_foreign_zel_name_stops_at_the_replication_and_peer_servers(self):
        a, b = world.node("a"), world.node("b")
        base = {"zel-version": "3.0", "zel-xid": "5", "zel-done": "paris",
                "zel-token": world.token,
                "zel-origin": "http://%s:%d a paris" % (a.addr, a.repl_port)}
        cases = [("protocol names only", {}, b.repl_port, 200),
                 ("zel-foo", {"zel-foo": "1"}, b.repl_port, 400),
                 ("Zel-Extra, empty", {"Zel-Extra": ""}, b.repl_port, 400),
                 ("zel-foo at the peer server", {"zel-foo": "1"}, world.peer_port, 400)]
        for i, (name, extra, port, want) in enumerate(cases):
            path = "/max-age/foreign-%d" % i
            with self.subTest(name):
                status = b.request(path, method="HEAD", headers=dict(base, **extra),
                                   port=port)[0]
                self.assertEqual(status, want)
                self.assertEqual(world.origin.count(path), 1 if want == 200 else 0)
                if want == 200:
                    self.assertTrue(procs.wait_for(lambda: b.cached(path)))
                else:
                    self.assertFalse(b.cached(path))
        self.assertEqual([r.path for r in world.origin.all() if "zel-foo" in r.names()], [])


class Variants(unittest.TestCase):
    def variants_at(self, n, path):
        """The Accept-Encoding values of path's variants n answers as HITs."""
        return [n.request(path, headers={"Accept-Encoding": e})[1].get("x-cache-status")
                for e in self.ENCODINGS[path]]

    ENCODINGS = {"/serial/two": ["gzip", "identity"],
                 "/serial/three": ["gzip", "identity", "br"],
                 "/serial/from-london": ["gzip", "identity", "br"]}

    def fetch_all(self, n, path):
        return {e: n.request(path, headers={"Accept-Encoding": e})[2]
                for e in self.ENCODINGS[path]}

    def test_every_variant_everywhere_and_a_fresh_copy_replaces(self):
        a, b, c = nodes()
        # From a: to one node of london, which relays to the other. From b:
        # to c directly and to a.
        where = {"/serial/two": a, "/serial/three": a, "/serial/from-london": b}
        first = {}
        for path, n in where.items():
            first[path] = self.fetch_all(n, path)
            self.assertEqual(world.origin.count(path), len(self.ENCODINGS[path]))
        for path, sender in where.items():
            for n in nodes():
                if n is sender:
                    continue
                with self.subTest(path=path, node=n.name):
                    # Waited for on disk: a client's miss would ask the origin.
                    k = len(self.ENCODINGS[path])
                    self.assertTrue(procs.wait_for(lambda: len(n.files_of(path)) == k),
                                    n.files_of(path))
                    self.assertEqual(self.variants_at(n, path), ["HIT"] * k)
                    self.assertEqual(self.fetch_all(n, path), first[path])
        for path in where:
            self.assertEqual(world.origin.count(path), len(self.ENCODINGS[path]), path)

        # The sender loses its copies and fetches them again, newer; the
        # other nodes' copies are still fresh, and are replaced all the same.
        path = "/serial/three"
        for f in a.files_of(path):
            os.unlink(f)
        second = self.fetch_all(a, path)
        self.assertEqual(world.origin.count(path), 2 * len(self.ENCODINGS[path]))
        self.assertNotEqual(second, first[path])
        for n in (b, c):
            with self.subTest(refreshed=n.name):
                # Every file written again, none added: waited for on disk.
                self.assertTrue(procs.wait_for(lambda: bodies(n, path) == sorted(second.values())),
                                (bodies(n, path), second))
                self.assertTrue(procs.wait_for(lambda: len(n.files_of(path)) == 3), n.name)
                self.assertEqual(self.fetch_all(n, path), second)
                self.assertEqual(self.variants_at(n, path), ["HIT"] * 3)
        self.assertEqual(world.origin.count(path), 2 * len(self.ENCODINGS[path]))


class Hosts(unittest.TestCase):
    def test_host_of_the_key_or_not_replicated(self):
        a, b, c = nodes()
        # Absolute form: the request line's host is the key's, and the
        # peers store it under that host, not under the Host header's.
        abs_path = "/max-age/absolute"
        req = ("GET http://other.test%s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n"
               % (abs_path, cluster.HOST))
        self.assertEqual(a.raw(req.encode()), 200)
        self.assertTrue(replicated_everywhere(abs_path, host="other.test"))
        for n in (b, c):
            self.assertFalse(n.cached(abs_path), n.name)
            self.assertEqual(n.request(abs_path, host="other.test")[1].get("x-cache-status"),
                             "HIT", n.name)
        # HTTP/1.0 without Host: nginx keys it under its server name, empty
        # here; not replicated (counted by the log source).
        bare = "/max-age/no-host"
        self.assertEqual(a.raw(("GET %s HTTP/1.0\r\n\r\n" % bare).encode()), 200)
        self.assertTrue(procs.wait_for(lambda: a.cached(bare, host="")))
        after = "/max-age/no-host-after"
        self.assertEqual(a.request(after)[0], 200)
        self.assertTrue(replicated_everywhere(after))
        for n in (b, c):
            self.assertEqual([p for p, _ in n.replications() if p == bare], [], n.name)
        self.assertEqual(world.origin.count(bare), 1)
        self.assertEqual(world.origin.count(abs_path), 1)


class Schemes(unittest.TestCase):
    def test_tls_and_plain_clients_find_one_object_everywhere(self):
        a, b, c = nodes()
        # Stored at a for a client of either scheme, a hit at every peer for
        # a client of either scheme: one key, asked of the origin once.
        for first, path in ((True, "/max-age/scheme-tls"), (False, "/max-age/scheme-plain")):
            self.assertEqual(a.request(path, tls=first)[1].get("x-cache-status"), "MISS")
            self.assertTrue(replicated_everywhere(path), path)
            for n in (b, c):
                for tls in (True, False):
                    self.assertEqual(n.request(path, tls=tls)[1].get("x-cache-status"),
                                     "HIT", (n.name, path, tls))
            self.assertEqual(a.request(path, tls=not first)[1].get("x-cache-status"), "HIT")
            self.assertEqual(world.origin.count(path), 1, path)


class KeptAliveOrigin(unittest.TestCase):
    # Raw requests to a's client port (or, with the token, its peer
    # server) that would make the origin read a request of the client's
    # own if a framing or connection header reached it as sent: each
    # carries a request for a /smuggled path.
    SMUGGLED = "GET /max-age/smuggled-%s HTTP/1.1\r\nHost: x\r\n\r\n"
    CONNECTION = ("Connection: Upgrade, Keep-Alive\r\nUpgrade: h2c\r\n"
                  "Keep-Alive: timeout=1\r\nTE: trailers\r\n")

    def cases(self):
        te, cl, both, peer = (self.SMUGGLED % k for k in ("te", "cl", "both", "peer"))
        chunked = lambda body: "%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
        return [
            ("chunked body", "POST /post/kept-te", "Transfer-Encoding: chunked\r\n",
             chunked(te), te),
            ("length and a request in the body", "POST /post/kept-cl",
             "Content-Length: %d\r\n" % len(cl), cl, cl),
            ("length and chunked", "POST /post/kept-both",
             "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", chunked(both), None),
            ("connection headers", "GET /max-age/kept-conn", self.CONNECTION, "", ""),
            ("connection headers, chunked, at the peer server", "GET /max-age/kept-peer",
             "zel-token: %s\r\nTransfer-Encoding: chunked\r\n%s" % (world.token,
                                                                     self.CONNECTION),
             chunked(peer), peer),
        ]

    def test_no_client_header_frames_the_origin_connection(self):
        a = world.node("a")
        for name, line, hdrs, body, want_body in self.cases():
            path = line.split(" ")[1]
            port = world.peer_port if "peer server" in name else None
            req = "%s HTTP/1.1\r\nHost: %s\r\n%s\r\n%s" % (line, cluster.HOST, hdrs, body)
            with self.subTest(name):
                status = a.raw(req.encode(), port=port)
                got = [r for r in world.origin.all() if r.path == path]
                if want_body is None:
                    # nginx may refuse it or pass it on, framed by itself.
                    self.assertIn(status, (200, 400), name)
                    continue
                self.assertEqual(status, 200)
                self.assertEqual([(r.method, r.body) for r in got],
                                 [(line.split(" ")[0], want_body.encode())])
                names = got[0].names()
                self.assertEqual([n for n in ("connection", "upgrade", "keep-alive", "te",
                                              "transfer-encoding") if n in names], [], name)
        # The origin's connections were kept and are still in step.
        after = [a.request("/max-age/kept-after-%d" % i, headers=ASK) for i in range(3)]
        self.assertEqual([r[2] for r in after],
                         [b"object /max-age/kept-after-%d\n" % i for i in range(3)])
        self.assertEqual([r.path for r in world.origin.all() if "smuggled" in r.path], [])
        peers = {r.peer for r in world.origin.all()}
        self.assertLess(len(peers), len(world.origin.all()))


class Authorization(unittest.TestCase):
    SECRET = "Basic c2VjcmV0OnBhc3M="

    def test_shared_only_when_the_answer_says_so(self):
        a, b, c = nodes()
        cred = {"Authorization": self.SECRET}
        # (path, shared by every node)
        cases = [("/max-age/auth", False), ("/s-maxage/auth", True)]
        for path, shared in cases:
            with self.subTest(path):
                self.assertEqual(a.request(path, headers=cred)[0], 200)
                # Never answered from the cache for a request with
                # credentials, whatever is there.
                self.assertEqual(a.request(path, headers=cred)[1].get("x-cache-status"),
                                 "BYPASS")
                self.assertEqual(world.origin.count(path), 2)
                if shared:
                    self.assertTrue(procs.wait_for(lambda: a.cached(path)))
                else:
                    self.assertFalse(a.cached(path))
        self.assertTrue(replicated_everywhere("/s-maxage/auth"))
        self.assertEqual(a.request("/max-age/auth-after")[0], 200)
        self.assertTrue(replicated_everywhere("/max-age/auth-after"))
        for n in (b, c):
            self.assertFalse(n.cached("/max-age/auth"), n.name)
            self.assertEqual(n.request("/s-maxage/auth")[1].get("x-cache-status"), "HIT")
        # The credentials reach the origin from the client's node only, and
        # no log.
        sent = [(r.path, dict((k.lower(), v) for k, v in r.headers).get("authorization"))
                for r in world.origin.all() if r.path.endswith("/auth")]
        self.assertEqual(sorted(sent), sorted([(p, self.SECRET) for p, _ in cases] * 2))
        self.assertNotIn(self.SECRET.split()[1], access_text())
        self.assertIn("Authorization:", access_text())


class Logs(unittest.TestCase):
    def test_cookie_presence_only_and_no_client_values_in_other_logs(self):
        a, b, c = nodes()
        agent = "Agent-" + "q7" * 8
        path = "/cookie/logs"
        self.assertEqual(a.request(path, headers={"User-Agent": agent})[0], 200)
        self.assertTrue(procs.wait_for(lambda: any(d["request_uri"] == path
                                               for d in a.log_lines())))
        self.assertEqual([d["set_cookie"] for d in a.log_lines() if d["request_uri"] == path],
                         ["1"])
        self.assertNotIn("s=1; Path=/", access_text())
        # A replication is in the receiver's shipped log, which its log
        # source reads, and in no other log of the http block.
        path = "/max-age/logs"
        self.assertEqual(a.request(path, headers={"User-Agent": agent})[0], 200)
        self.assertTrue(replicated_everywhere(path))
        for n in nodes():
            with open(os.path.join(n.dir, "combined.log")) as f:
                combined = f.read()
            with self.subTest(node=n.name):
                self.assertEqual(agent in combined, n is a)
                if n is not a:
                    self.assertIn(path, [p for p, _ in n.replications()])


class LongUrls(unittest.TestCase):
    def test_url_at_the_limit_everywhere_longer_nowhere(self):
        a, b, c = nodes()
        head = "/max-age/long?"
        at_limit = head + "x" * (URL_MAX - len(head))
        over = head + "y" * (URL_MAX + 1 - len(head))
        self.assertEqual(a.request(at_limit)[1].get("x-cache-status"), "MISS")
        self.assertTrue(replicated_everywhere(at_limit))
        for n in (b, c):
            self.assertEqual(n.request(at_limit)[1].get("x-cache-status"), "HIT", n.name)
        self.assertEqual(a.request(over)[1].get("x-cache-status"), "BYPASS")
        self.assertFalse(a.cached(over))
        self.assertEqual(world.origin.count(at_limit), 1)


if __name__ == "__main__":
    unittest.main()
