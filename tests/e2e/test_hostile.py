"""Hostile clients: whatever the client put into its request, the agent
sends to the node's own address only, frames the request itself, sends the
URL byte for byte or not at all, never sends the token in clear to an https
node, and cannot be made to print a line or a terminal control of the
client's choosing."""

import errno
import socket
import unittest

from zeltest import peers, procs, records, scenarios
from zeltest.scenarios import PeerSpec, Receives, Scenario

OWN = "127.0.0.150:8080"
# Where the forms of a client's Host below lead, if the agent connected to
# the host it reads in them.
DECOY = "127.0.0.200"
CERT_HOST = "peer.test"
VERIFY_FAILED = "SSL peer certificate or SSH remote key was not OK"


def esc(b):
    """A byte text as the agent shows outside text in its messages."""
    named = {0x5c: "\\\\", 0x0a: "\\n", 0x0d: "\\r", 0x09: "\\t", 0x00: "\\0"}
    out = []
    for c in b:
        if c in named:
            out.append(named[c])
        elif c < 0x20 or c >= 0x7f:
            out.append("\\x%02x" % c)
        else:
            out.append(chr(c))
    return "".join(out)


def requests_of(cases, base):
    """One replicable client request per case (a dict of client_request
    arguments); the transaction ids, in case order."""
    recs, xids = [], []
    for i, kw in enumerate(cases):
        xid = base + 2 * i
        recs += records.client_request(xid, xid + 1, **kw)
        xids.append(xid)
    return recs, xids


def by_xid(peer):
    out = {}
    for q in peer.requests:
        out.setdefault(int(q.header("zel-xid")), []).append(q)
    return out


def raw_output(agent):
    with open(agent.out_path, "rb") as f:
        out = f.read()
    with open(agent.err_path, "rb") as f:
        return out, f.read()


def on_same_port(make_node, make_decoy, tries=20):
    """A node on a port of the system's choice, then a decoy on the same
    port at another address; another port when that one is taken there."""
    for _ in range(tries):
        node = make_node()
        try:
            return node, make_decoy(node.port)
        except OSError as e:
            node.close()
            if e.errno != errno.EADDRINUSE:
                raise
    raise RuntimeError("no port free on both addresses")


def connections_before_now(listener):
    """How many connections the listener has accepted, counting those
    still in its backlog: a connection of our own, accepted after every
    earlier one, marks the end."""
    before = len(listener.conns)
    with socket.create_connection((listener.addr, listener.port)):
        procs.wait_for(lambda: len(listener.conns) > before)
    return len(listener.conns) - 1


# A certificate for a DNS name only, and one that names the address of
# the peer in NoHost too.
CA = IP_CA = None


def setUpModule():
    global CA, IP_CA
    CA = peers.TestCA(hosts=(CERT_HOST,))
    IP_CA = peers.TestCA(hosts=(CERT_HOST,), ips=("127.0.0.170",))


def tearDownModule():
    CA.remove()
    IP_CA.remove()


class Destination(unittest.TestCase):
    """The client's Host names the server, never the address: each form of
    the decoy's address, on the port of the node, still goes to the node.
    An https node s1 on 127.0.0.151 and an http node p1 on 127.0.0.152,
    each with a decoy on DECOY at the same port."""

    def exchange(self, hosts, args):
        s1, s1_decoy = on_same_port(
            lambda: peers.TlsPeer(CA, addr="127.0.0.151"),
            lambda port: peers.TlsPeer(CA, addr=DECOY, port=port))
        try:
            p1, p1_decoy = on_same_port(
                lambda: peers.Peer("127.0.0.152"),
                lambda port: peers.Peer(DECOY, port=port))
        except Exception:
            s1.close()
            s1_decoy.close()
            raise
        listeners = (s1, s1_decoy, p1, p1_decoy)
        try:
            recs, xids = requests_of([dict(url="/d%d" % i, host=x)
                                  for i, x in enumerate(hosts)], 100)
            clusters = [("X", [("s1", "https://127.0.0.151:%d" % s1.port),
                               ("p1", "127.0.0.152:%d" % p1.port)])]
            n = len(hosts)
            # At -v 1 every failed exchange has its line: after a peer's
            # first, at the info level.
            with procs.AgentRun(clusters, args=("-T", "s3cret", "-v", "1") + tuple(args),
                               own_addr=OWN, records=recs) as r:
                self.assertTrue(r.wait_counter("n_req_total", 2 * n), r.agent.stderr())
                p1.wait_requests(n)
                procs.wait_for(lambda: len(s1.requests) + r.counter("n_req_failed") >= n)
                failed = r.counter("n_req_failed")
                self.assertEqual(r.stop(), 0)
                err = r.agent.stderr() + r.agent.stdout()
            decoys = {"s1": connections_before_now(s1_decoy),
                      "p1": connections_before_now(p1_decoy)}
            self.assertEqual(s1_decoy.requests + p1_decoy.requests, [])
            return s1, p1, xids, decoys, failed, err
        finally:
            for lsn in listeners:
                lsn.close()

    def check(self, hosts):
        for args, verified in ((("-k",), False), (("-c", CA.ca), True)):
            with self.subTest(args=args):
                s1, p1, xids, decoys, failed, err = self.exchange(hosts, args)
                self.assertEqual(decoys, {"s1": 0, "p1": 0})
                p1_got = by_xid(p1)
                s1_got = by_xid(s1)
                for host, xid in zip(hosts, xids):
                    with self.subTest(host=host):
                        self.assertEqual([q.header("Host") for q in p1_got[xid]], [host])
                        self.assertEqual(p1_got[xid][0].header("zel-token"), "s3cret")
                        if verified:
                            # Checked against the client's host, which the
                            # certificate does not name.
                            self.assertNotIn(xid, s1_got)
                            self.assertEqual(records.lines_with(
                                err, "zel_htc: Error (s1): https://%s:%d/" % (host, s1.port)),
                                ["zel_htc: Error (s1): https://%s:%d/d%d: %s"
                                 % (host, s1.port, xids.index(xid), VERIFY_FAILED)])
                        else:
                            self.assertEqual([q.header("Host") for q in s1_got[xid]], [host])
                            self.assertEqual(s1_got[xid][0].header("zel-token"), "s3cret")
                if verified:
                    self.assertEqual(failed, len(hosts))
                    self.assertEqual(len(records.lines_with(err, "zel_htc: Error")), len(hosts), err)
                else:
                    self.assertEqual(failed, 0, err)
                    self.assertEqual(records.lines_with(err, "zel_htc: Error"), [])

    def test_numeric_forms_of_an_address(self):
        # 127.0.0.200 as the resolver and the URL parser read numbers.
        self.check(["127.200", "0x7f0000c8", "2130706632", "0177.0.0.0310",
                    "127.0.0.200", "127.0.200"])

    def test_bracketed_ipv6(self):
        self.check(["[::1]", "[::ffff:127.0.0.200]", "[0:0:0:0:0:ffff:7f00:c8]"])


def no_host(name, ca, args, accepted):
    """A request without Host to the https node s1 (certificate from ca):
    over TLS to the node's address, checked against that address, the
    node's address and port its Host; the first byte of every connection
    opens a TLS handshake, so the token never goes in clear."""
    spec = {"s1": PeerSpec("127.0.0.170", tls=ca, tls_only=True,
                           handshake_failures=0 if accepted else None)}
    want = {"s1": [Receives("HEAD /nh HTTP/1.1", has={
        "zel-token": "s3cret", "Host": "127.0.0.170:{s1.port}"})]} if accepted else {}
    return Scenario(
        "no host: " + name, records.client_request(300, 301, url="/nh", host=None), spec,
        [("X", ["s1"])], want=want, args=("-T", "s3cret") + args, own_addr=OWN,
        status={"n_req_total": 1, "n_req_failed": 0 if accepted else 1},
        err=[] if accepted else [
            "zel_htc: Error (s1): https://127.0.0.170:{s1.port}/nh: " + VERIFY_FAILED])


class NoHost(unittest.TestCase):

    ROWS = [
        no_host("not checked with -k", "dns", ("-k",), True),
        no_host("certificate names a host only", "dns", ("-c", "{dns.ca}"), False),
        no_host("default authorities", "dns", (), False),
        no_host("certificate names the address", "ip", ("-c", "{ip.ca}"), True),
    ]

    def test_rows(self):
        scenarios.play_rows(self, self.ROWS, {"dns": CA, "ip": IP_CA})


def tail(xid, done, method=None):
    """The headers after the rebuilt client headers."""
    return ([("zel-method", method)] if method else []) + [
        ("zel-xid", str(xid)), ("zel-version", "3.0"),
        ("connection", "keep-alive"),
        ("zel-origin", "http://127.0.0.150:8080 self X"),
        ("zel-done", done), ("zel-token", "s3cret")]


FRAMING = ("Content-Length: 40", "transfer-encoding: chunked",
           "CONNECTION: close", "Keep-Alive: timeout=5", "TE: trailers",
           "tRaIlEr: X-T", "Upgrade: h2c", "Expect: 100-continue",
           "Proxy-Authorization: Basic Zm9vOmJhcg==",
           "proxy-connection: keep-alive", "PROXY-Other: x")


# Own cluster X (self, x1) and foreign cluster Y (y1).
XY = {"x1": PeerSpec("127.0.0.160"), "y1": PeerSpec("127.0.0.161")}


class Framing(unittest.TestCase):
    """Only the agent frames the request: no framing or connection header,
    and no line that peers could read in more than one way, is copied from
    the client or from the cache's configuration."""

    BODY = (b"a=1&", b"b=2")

    CASES = [
        # (name, client_request arguments, client headers expected on the wire)
        ("framing, no body",
         dict(headers=("Accept: */*",) + FRAMING[:6] + ("X-Keep: 1",) + FRAMING[6:]),
         [("Accept", "*/*"), ("X-Keep", "1")]),
        ("framing, body",
         dict(method="POST", body_chunks=BODY,
              headers=("Content-Type: text/plain",) + FRAMING + ("X-Keep: 2",)),
         [("Content-Type", "text/plain"), ("X-Keep", "2")]),
        ("not a header line",
         dict(headers=("zel-token : forged", "X-A: 1", "X Y: z", ": novalue",
                       "GET /x HTTP/1.1", "X(bad): v", "X@: v", "X-B: 2", "NoColon",
                       "X-Tab: a\tb")),
         [("X-A", "1"), ("X-B", "2"), ("X-Tab", "a\tb")]),
        ("control byte in the value",
         dict(headers=("X-Soh: a\x01b", "X-A: 1", "X-Esc: \x1b[2J", "X-Del: a\x7fb",
                       "X-Cr: a\rb", "X-Vt: a\x0bb", "X-B: 2")),
         [("X-A", "1"), ("X-B", "2")]),
        ("configured headers, body",
         dict(method="POST", body_chunks=BODY,
              headers=("Content-Type: text/plain",),
              extra=(("Debug", "zel-header:Content-Length: 99"),
                     ("Debug", "zel-header:X-Cfg: 1"),
                     ("Debug", "zel-header:Transfer-Encoding: chunked"),
                     ("Debug", "zel-header:connection: close"),
                     ("Debug", "zel-header:Expect: 100-continue"),
                     ("Debug", "zel-header:Proxy-Authorization: x"),
                     ("Debug", "zel-header:X Y: z"),
                     ("Debug", "zel-header:X-Ctl: a\x1bb"),
                     ("Debug", "zel-header:X-Cfg: 2"))),
         [("Content-Type", "text/plain"), ("X-Cfg", "1"), ("X-Cfg", "2")]),
        ("configured headers, no body",
         dict(extra=(("Debug", "zel-header:Content-Length: 99"),
                     ("Debug", "zel-header:Upgrade: websocket"),
                     ("Debug", "zel-header:X-Cfg: 3"))),
         [("X-Cfg", "3")]),
    ]

    def test_headers_on_the_wire(self):
        recs, xids = requests_of([dict(url="/f%d" % i, host="www.example.com", **kw)
                              for i, (_, kw, _) in enumerate(self.CASES)], 1000)
        n = len(self.CASES)
        want = {peer: [Receives("%s /f%d HTTP/1.1" % (kw.get("method") or "HEAD", i),
                                [("Host", "www.example.com")] + headers
                                + tail(xid, done, kw.get("method")),
                                body=b"".join(kw.get("body_chunks", ())))
                       for i, ((_, kw, headers), xid) in enumerate(zip(self.CASES, xids))]
                for peer, done in (("x1", "X, Y"), ("y1", "X, Y*"))}
        scenarios.play(self, Scenario("framing", recs, XY, [("X", ["x1"]), ("Y", ["y1"])], want=want,
                              args=("-T", "s3cret"), own_addr=OWN,
                              status={"n_insert": n, "n_req_total": 2 * n, "n_req_failed": 0}))

    def test_two_host_headers(self):
        # Peers differ on which one counts: the request goes to no one.
        cases = [
            dict(host="a.example", headers=("Host: b.example",)),
            dict(host="a.example", headers=("X-A: 1", "HOST: a.example")),
            dict(host=None, headers=("host:a.example", "Host: a.example")),
        ]
        good = dict(host="www.example.com", url="/good")
        recs, xids = requests_of([dict(url="/dup%d" % i, **kw) for i, kw in enumerate(cases)]
                             + [good], 2000)
        out = scenarios.play(self, Scenario(
            "two host headers", recs, XY, [("X", ["x1"]), ("Y", ["y1"])],
            want={"x1": [Receives("HEAD /good HTTP/1.1")], "y1": [Receives("HEAD /good HTTP/1.1")]},
            args=("-T", "s3cret", "-v", "2"), own_addr=OWN,
            status={"n_insert": 1, "n_req_total": 2, "n_req_failed": 0})).out
        for xid in xids[:-1]:
            with self.subTest(xid=xid):
                self.assertEqual(len([l for l in out.splitlines() if l.startswith(
                    "zel_qsl: ignoring bereq:%d " % (xid + 1))]), 1, out)

    def test_zel_done_lines(self):
        # A second zel-done line refuses the request, whatever the first
        # holds: an empty one would hide the names of the next.
        cases = [("zel-done:", "zel-done: Y"), ("zel-done: ", "ZEL-DONE: Y"),
                 ("zel-done: Y", "Zel-Done: W"), ("zel-done: Y", "zel-done:")]
        good = dict(host="www.example.com", url="/good", headers=("zel-done: W",))
        recs, xids = requests_of([dict(url="/zd%d" % i, headers=c) for i, c in enumerate(cases)]
                             + [good], 2100)
        out = scenarios.play(self, Scenario(
            "zel-done lines", recs, XY, [("X", ["x1"]), ("Y", ["y1"])],
            want={"x1": [Receives("HEAD /good HTTP/1.1", has={"zel-done": "X, Y, W"})],
                  "y1": [Receives("HEAD /good HTTP/1.1", has={"zel-done": "X, Y*, W"})]},
            args=("-T", "s3cret", "-v", "2"), own_addr=OWN,
            status={"n_insert": 1, "n_req_total": 2, "n_req_failed": 0})).out
        for xid in xids[:-1]:
            with self.subTest(xid=xid):
                self.assertEqual(len([l for l in out.splitlines() if l.startswith(
                    "zel_qsl: ignoring bereq:%d " % (xid + 1)) and
                    "zel-done headers, aborting" in l]), 1, out)


class Urls(unittest.TestCase):
    """The request line carries the logged URL byte for byte, or the
    request goes nowhere: a URL that libcurl would change on its way (a
    fragment cut, bytes encoded, a blank refused) or that is too long is
    refused and counted."""

    SENT = [b"/a/../../b", b"/a/./b", b"//x", b"/%2e%2e/x", b"/a%zz", b"/?q=a/../b",
            b"/a{b}|c^\"<>`\\x", b"/a;b=c", b"/[x]", b"/a/..", b"/.", b"/~u/*", b"/a?", b"/a??b=?"]
    REFUSED = [b"/a#b", b"/#", b"/a b", b"/a\tb", b"/a\nb", b"/a\rb", b"/a\x1bb",
               b"/a\x01", b"/a\x7fb", "/café".encode(), b"/a\xffb"]

    def test_sent_as_logged_or_not_at_all(self):
        urls = self.SENT + self.REFUSED
        recs, _ = requests_of([dict(url=u, host=CERT_HOST) for u in urls], 3000)
        prefix = {"p1": "http://{p1.addr}:{p1.port}", "s1": "https://%s:{s1.port}" % CERT_HOST}
        refused = "URL holds a '#', a blank, a control or a non-ASCII byte"
        scenarios.play(self, Scenario(
            "urls", recs, {"p1": PeerSpec("127.0.0.175"), "s1": PeerSpec("127.0.0.176", tls="ca")},
            [("X", ["p1", "s1"])], args=("-c", "{ca.ca}", "-v", "1"), own_addr=OWN,
            want={node: [Receives(scenarios.literal("HEAD %s HTTP/1.1" % u.decode("latin-1")))
                         for u in self.SENT] for node in ("p1", "s1")},
            out=[scenarios.literal("zel_htc: %s %s: 200" % (node, esc(u)))
                 for u in self.SENT for node in ("p1", "s1")],
            err=["zel_htc: Error (%s): %s%s: %s" % (node, prefix[node], scenarios.literal(esc(u)), refused)
                 for u in self.REFUSED for node in ("p1", "s1")],
            status={"n_req_total": 2 * len(urls), "n_req_failed": 2 * len(self.REFUSED)}),
            {"ca": CA})

    def test_too_long_not_cut(self):
        with peers.Peer("127.0.0.177") as p1:
            base = "http://127.0.0.177:%d" % p1.port
            # The whole URL in 63 characters, in 64, and a 100-byte path.
            fits = "/" + "a" * (63 - len(base) - 1)
            cases = [(fits, True), (fits + "b", False), ("/" + "c" * 99, False)]
            recs, xids = requests_of([dict(url=u) for u, _ in cases], 4000)
            clusters = [("X", [("p1", "127.0.0.177:%d" % p1.port)])]
            with procs.AgentRun(clusters, args=("-p", "url_maxlen=64"), own_addr=OWN,
                               records=recs) as r:
                self.assertTrue(r.wait_counter("n_req_total", len(cases)))
                procs.wait_for(lambda: len(p1.requests) + r.counter("n_req_failed") >= len(cases))
                failed = r.counter("n_req_failed")
                self.assertEqual(r.stop(), 0)
                err = r.agent.stderr()
        self.assertEqual([q.target for q in p1.requests], [fits])
        self.assertEqual(failed, 2)
        for url, sent in cases:
            with self.subTest(length=len(base + url)):
                self.assertEqual(len(records.lines_with(
                    err, "zel_htc: Error (p1): %s%s: " % (base, url))), 0 if sent else 1, err)


class Messages(unittest.TestCase):
    """Outside text in the agent's messages is escaped: a client cannot
    start a line of its own, nor send the terminal a control sequence."""

    def test_escaped(self):
        cases = [
            dict(url=b"/x\nExiting.\n"),
            dict(url=b"/y\x1b[2J"),
            dict(url=b"/z", client="192.0.2.1\x1b[2J 1234",
                 headers=("X-B: a\\nExiting.", "X-U: café")),
            dict(url=b"/m", method="GET\x1b[2J"),
            dict(url=b"/b\\\\"),
        ]
        with peers.Peer("127.0.0.185") as p1:
            recs, xids = requests_of(cases, 5000)
            clusters = [("X", [("p1", "127.0.0.185:%d" % p1.port)])]
            with procs.AgentRun(clusters, args=("-T", "s3cret", "-v", "2"), own_addr=OWN,
                               records=recs) as r:
                self.assertTrue(r.wait_counter("n_req_total", len(cases)))
                self.assertTrue(r.wait_counter("n_req_failed", 2))
                p1.wait_requests(3)
                self.assertEqual(r.stop(), 0)
                out, err = raw_output(r.agent)
        port = p1.port
        self.assertEqual(sorted(q.target for q in p1.requests), ["/b\\\\", "/m", "/z"])
        self.assertNotIn(b"\x1b", out + err)
        self.assertNotIn(b"s3cret", out + err)
        self.assertEqual(out.splitlines().count(b"Exiting."), 0)
        self.assertEqual(err.splitlines().count(b"Exiting."), 1)
        self.assertTrue(err.endswith(b"\nExiting.\n"), err)
        out, err = out.decode("latin-1"), err.decode("latin-1")
        errors = records.lines_with(err, "zel_htc:")
        self.assertEqual(len(errors), 2, err)
        for url in (b"/x\nExiting.\n", b"/y\x1b[2J"):
            with self.subTest(url=url):
                self.assertEqual(len(records.lines_with(err, "zel_htc: Error (p1): http://127.0.0.185:%d%s: "
                                                  % (port, esc(url)))), 1, err)
                # The debug lines show it too, escaped.
                self.assertIn("\t\"url\": \"%s\",\n" % esc(url), out)
                self.assertIn("grabbed req '%s (p1)'" % esc(url), out)
        self.assertIn("\t\"client_ip\": \"192.0.2.1\\x1b[2J\",\n", out)
        self.assertIn("\t  \"X-B: a\\\\nExiting.\",\n", out)
        self.assertIn("\t  \"X-U: caf\\xc3\\xa9\",\n", out)
        self.assertIn("\t\"method\": \"GET\\x1b[2J\",\n", out)
        self.assertIn("\t\"url\": \"/b\\\\\\\\\",\n", out)
        self.assertIn("zel_htc: p1 /b\\\\\\\\: 200\n", out)


if __name__ == "__main__":
    unittest.main()
