"""The replication request on the wire: what a peer of the own cluster and
a peer of a foreign cluster receive for one client request, header by
header, and the requests that are not sent at all."""

import os
import unittest

import zelharness as h

OWN = "127.0.0.40:8080"


def exchange(records, args=(), clusters_extra=(), n=1):
    """Runs the agent with own cluster X (self, x1) and foreign cluster Y
    (y1) on recording peers; returns what x1 and y1 received, the agent's
    stdout, stderr and exit status."""
    with h.Peer("127.0.0.41") as x1, h.Peer("127.0.0.42") as y1:
        clusters = [("X", [("x1", "127.0.0.41:%d" % x1.port)]),
                    ("Y", [("y1", "127.0.0.42:%d" % y1.port)])] + list(clusters_extra)
        with h.Replication(clusters, args=args, own_addr=OWN, records=records) as r:
            x1.wait_requests(n)
            y1.wait_requests(n)
            rc = r.stop()
            return x1.requests, y1.requests, r.agent.stdout(), r.agent.stderr(), rc


class Wire(unittest.TestCase):

    def test_own_and_foreign_cluster(self):
        rec = h.client_request(
            1001, 1002, url="/obj?a=1&b", host="www.example.com",
            headers=("User-Agent: client/1.0", "X-Empty:", "X-Blank: ",
                     "Accept: text/html", "zel-token: forged",
                     "zel-origin: http://192.0.2.1:80 evil E"))
        x, y, out, err, rc = exchange(rec, args=("-T", "s3cret", "-v", "1"))
        # libcurl sends "X-Empty;" as an empty header and leaves out a
        # header whose value is blank, such as "X-Blank: ".
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(x), 1, x)
        self.assertEqual(len(y), 1, y)
        common = [("Host", "www.example.com"), ("User-Agent", "client/1.0"),
                  ("X-Empty", ""), ("Accept", "text/html"),
                  ("zel-xid", "1001"), ("zel-version", "3.0"),
                  ("connection", "keep-alive"),
                  ("zel-origin", "http://127.0.0.40:8080 self X")]
        for got, done in ((x[0], "X, Y"), (y[0], "X, Y*")):
            self.assertEqual(got.line, "HEAD /obj?a=1&b HTTP/1.1")
            self.assertEqual(got.headers, common + [("zel-done", done),
                                                    ("zel-token", "s3cret")])
            self.assertEqual(got.body, b"")
        self.assertEqual(h.lines_with(err, "zel_htc:"), [])
        self.assertEqual(sorted(h.lines_with(out, "zel_htc:")),
                         ["zel_htc: x1 /obj?a=1&b: 200", "zel_htc: y1 /obj?a=1&b: 200"])

    def test_method_body_and_no_token(self):
        rec = h.client_request(
            2001, 2002, url="/api", method="POST", host="www.example.com",
            headers=("Content-Type: application/json",),
            body_chunks=(b'{"q":', b'"\x00x"}'))
        x, y, out, err, rc = exchange(rec)
        self.assertEqual(rc, 0, err)
        for got, done in ((x[0], "X, Y"), (y[0], "X, Y*")):
            self.assertEqual(got.line, "POST /api HTTP/1.1")
            self.assertEqual(got.body, b'{"q":"\x00x"}')
            # libcurl adds only the length of the body it sends.
            own = [hd for hd in got.headers if hd[0] != "Content-Length"]
            self.assertEqual(got.header("Content-Length"), "10")
            self.assertEqual(own, [
                ("Host", "www.example.com"), ("Content-Type", "application/json"),
                ("zel-method", "POST"), ("zel-xid", "2001"), ("zel-version", "3.0"),
                ("connection", "keep-alive"),
                ("zel-origin", "http://127.0.0.40:8080 self X"), ("zel-done", done)])

    def test_head_method_off(self):
        rec = h.client_request(3001, 3002, url="/get", headers=("Accept: */*",))
        x, y, out, err, rc = exchange(rec, args=("-p", "head_method=false"))
        self.assertEqual(x[0].line, "GET /get HTTP/1.1")
        self.assertEqual(x[0].header("zel-method"), "GET")
        self.assertEqual(y[0].line, "GET /get HTTP/1.1")

    def test_client_head_with_head_method_off(self):
        # Sent with its own method, a HEAD still expects no answer body.
        rec = h.client_request(3003, 3004, url="/hd", method="HEAD")
        x, y, out, err, rc = exchange(rec, args=("-p", "head_method=false", "-v", "1",
                                                 "-p", "req_timeout=3000"))
        self.assertEqual(rc, 0, err)
        for got in (x[0], y[0]):
            self.assertEqual(got.line, "HEAD /hd HTTP/1.1")
            self.assertEqual(got.header("zel-method"), "HEAD")
        self.assertEqual(h.lines_with(err, "zel_htc:"), [])
        self.assertEqual(sorted(h.lines_with(out, "zel_htc:")),
                         ["zel_htc: x1 /hd: 200", "zel_htc: y1 /hd: 200"])

    def test_seen_clusters_follow_done(self):
        # A request replicated to us from cluster W, which starred ours; W is
        # in our map too but already served, V is not in our map.
        rec = h.client_request(4001, 4002, url="/seen",
                               headers=("zel-done: V, W, X*",))
        with h.Peer("127.0.0.43") as w1:
            x, y, out, err, rc = exchange(
                rec, clusters_extra=[("W", [("w1", "127.0.0.43:%d" % w1.port)])])
            self.assertEqual(w1.requests, [])
        self.assertEqual(rc, 0, err)
        self.assertEqual(x[0].header("zel-done"), "X, Y, W, V")
        self.assertEqual(y[0].header("zel-done"), "X, Y*, W, V")

    def test_https_origin(self):
        rec = h.client_request(5001, 5002, url="/o")
        with h.Peer("127.0.0.44") as x1:
            clusters = [("X", [("x1", "127.0.0.44:%d" % x1.port)])]
            with h.Replication(clusters, own_addr="https://127.0.0.40", records=rec) as r:
                got = x1.wait_requests(1)
                r.stop()
        self.assertEqual(got[0].header("zel-origin"), "https://127.0.0.40:443 self X")
        self.assertEqual(got[0].header("zel-done"), "X")


    def test_proxy_from_the_environment_is_not_used(self):
        # The agent is configured by its command line and node file only; a
        # proxy would also see the token.
        rec = h.client_request(6001, 6002, url="/p", host="www.example.com")
        with h.Peer("127.0.0.43") as proxy, h.Peer("127.0.0.44") as p1:
            env = dict(os.environ)
            for k in ("http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"):
                env[k] = proxy.url
            env.pop("no_proxy", None)
            env.pop("NO_PROXY", None)
            clusters = [("X", [("x1", "127.0.0.44:%d" % p1.port)])]
            with h.Replication(clusters, args=("-T", "s3cret"), own_addr=OWN,
                               records=rec, env=env) as r:
                got = p1.wait_requests(1)
                self.assertEqual(r.stop(), 0, r.agent.stderr())
            self.assertEqual([q.line for q in got], ["HEAD /p HTTP/1.1"])
            self.assertEqual(proxy.requests, [])


class NotSent(unittest.TestCase):
    """Requests whose URL or method could rewrite the request line go to no
    one; each counts one failure."""

    CASES = [
        # (url, method, args, cause)
        ("http://elsewhere.example/x", "GET", (), "URL is not a path"),
        ("@elsewhere.example/x", "GET", (), "URL is not a path"),
        ("/x", "GET /y HTTP/1.1", ("-p", "head_method=false"), "Method is not a token"),
        ("/x", "GET\t", ("-p", "head_method=false"), "Method is not a token"),
        ("/x", "GE T", ("-p", "head_method=false"), "Method is not a token"),
    ]

    def test_refused(self):
        for url, method, args, cause in self.CASES:
            with self.subTest(url=url, method=method):
                rec = h.client_request(6001, 6002, url=url, method=method)
                good = h.client_request(6003, 6004, url="/after")
                with h.Peer("127.0.0.45") as x1:
                    clusters = [("X", [("x1", "127.0.0.45:%d" % x1.port)])]
                    with h.Replication(clusters, args=args, records=rec + good) as r:
                        x1.wait_requests(1)
                        self.assertTrue(r.wait_counter("n_req_total", 2))
                        self.assertTrue(r.wait_counter("n_req_failed", 1))
                        rc = r.stop()
                        err = r.agent.stderr()
                    self.assertEqual(rc, 0)
                    self.assertEqual([q.target for q in x1.requests], ["/after"])
                    self.assertEqual(h.lines_with(err, "zel_htc:"), [
                        "zel_htc: Error (x1): http://127.0.0.45:%d%s: %s"
                        % (x1.port, url, cause)])


if __name__ == "__main__":
    unittest.main()
