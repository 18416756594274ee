"""A real nginx cache in front of an origin, zel-nginx-log following its
access log and zel-agent following the live log: what nginx stored reaches
the peer with the client's method, URL and headers; what it did not store,
or served from its cache, never does."""

import os
import socket
import unittest

from zeltest import cluster, nginx, procs

# Objects nginx stores, one URL of each kind.
STORED = ["/max-age/1", "/s-maxage/1", "/expires/1", "/x-accel/1", "/default/1",
          "/missing/1", "/short/1"]
# Objects it does not store.
NOT_STORED = ["/private/1", "/no-store/1", "/max-age-0/1", "/cookie/1", "/vary-star/1",
              "/error/1", "/max-age/nocache/1"]


class Stored(cluster.NodeCase):
    # proxy_no_cache, a POST location that caches, and one that needs two uses.
    locations = """
        location /max-age/nocache/ { proxy_no_cache 1; proxy_pass http://ORIGIN; }
        location /post/ { proxy_cache_methods GET HEAD POST;
                          proxy_pass http://ORIGIN; }
        location /max-age/twice/ { proxy_cache_min_uses 2; proxy_pass http://ORIGIN; }
        location /max-age/nowrite/ { proxy_pass http://ORIGIN; }
    """

    def request_all(self, paths, **kw):
        for p in paths:
            status, _ = self.node.get(p, **kw)
            self.assertIn(status, (200, 404, 500), p)

    def test_stored_objects_reach_the_peer_others_never(self):
        hdr = {"X-Client": "t1", "Accept": "text/plain"}
        self.request_all(STORED + NOT_STORED, headers=hdr)
        # Hits: served from the cache, nothing to replicate (the short one
        # may have expired by now).
        hits = [p for p in STORED if p != "/short/1"]
        self.request_all(hits, headers=hdr)
        # A Vary response: each variant is stored, under its own file.
        for enc in ("gzip", "br"):
            self.assertEqual(self.node.get("/vary/1", headers={"Accept-Encoding": enc})[0], 200)
        reqs = self.peer.wait_requests(len(STORED) + 2)
        self.assertEqual(self.origin.count("/vary/1"), 2)
        # The last of them is in the live log once the agent has it; one
        # request more shows that nothing else is on its way.
        self.request_all(["/max-age/last"], headers=hdr)
        self.peer.wait_requests(len(STORED) + 3)
        self.stop_all()
        reqs = self.peer.requests
        got = sorted(r.target for r in reqs)
        self.assertEqual(got, sorted(STORED + ["/vary/1", "/vary/1", "/max-age/last"]))
        for r in reqs:
            self.assertIn(r.method, ("GET", "HEAD"), r)
            # The host of the key: nginx's $host has no port.
            self.assertEqual(r.header("Host"), "127.0.0.1")
            if r.target != "/vary/1":
                self.assertEqual(r.header("X-Client"), "t1", r)
                self.assertEqual(r.header("Accept"), "text/plain", r)
            self.assertIsNotNone(r.header("zel-origin"), r)
        self.assertEqual(sorted(r.header("Accept-Encoding") for r in reqs
                                if r.target == "/vary/1"), ["br", "gzip"])
        # The line of every request reached the live log, stored or not.
        n = len(STORED) + len(NOT_STORED) + len(hits) + 3
        self.assertIn("lines %d requests %d " % (n, n), self.source.stdout())
        self.assertEqual(self.source.stderr(), "")

    def test_post_with_its_body(self):
        body = b"q=zel&n=\x00\xff"
        status, _ = self.node.get("/post/search", data=body, method="POST",
                                  headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 200)
        # Not cacheable by default: a POST elsewhere is not replicated.
        self.node.get("/max-age/post", data=b"x=1", method="POST")
        self.node.get("/max-age/after")
        reqs = self.peer.wait_requests(2)
        self.stop_all()
        self.assertEqual(sorted(r.target for r in reqs), ["/max-age/after", "/post/search"])
        post = [r for r in reqs if r.target == "/post/search"][0]
        self.assertEqual(post.method, "POST")
        self.assertEqual(post.body, body)
        self.assertEqual(post.header("Content-Type"), "application/x-www-form-urlencoded")

    def test_header_bytes_that_are_not_utf8(self):
        # Debian 12's njs passes them as they are (see zel-nginx-log(1)).
        with socket.create_connection(("127.0.0.1", self.node.port), timeout=10 * procs.SLOW) as c:
            c.sendall(b"GET /max-age/bytes HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                      b"X-Bin: a\xff\xfeb\r\nConnection: close\r\n\r\n" % self.node.port)
            while c.recv(65536):
                pass
        reqs = self.peer.wait_requests(1)
        self.stop_all()
        self.assertEqual([r.target for r in reqs], ["/max-age/bytes"])
        self.assertEqual(reqs[0].header("X-Bin").encode("latin-1"), b"a\xff\xfeb")

    def test_stored_only_when_nginx_wrote_the_file(self):
        # proxy_cache_min_uses 2: the first miss stores nothing, the second does.
        self.node.get("/max-age/twice/1")
        self.assertTrue(procs.wait_for(lambda: self.source.holds("/max-age/twice/1")))
        self.node.get("/max-age/twice/1")
        # A cache write that fails: the key's directory is not writable.
        d = self.node.cache_dir("/max-age/nowrite/1")
        os.makedirs(d)
        nginx.give(os.path.dirname(d))
        nginx.give(d)
        os.chmod(d, 0o555)
        self.node.get("/max-age/nowrite/1")
        self.node.get("/max-age/end")
        reqs = self.peer.wait_requests(2)
        self.stop_all()
        self.assertEqual(sorted(r.target for r in reqs), ["/max-age/end", "/max-age/twice/1"])
        self.assertEqual(self.origin.count("/max-age/twice/1"), 2)
        self.assertEqual(self.origin.count("/max-age/nowrite/1"), 1)


class Steering(cluster.NodeCase):
    """What a client's request line and headers cannot make the records say:
    the host nginx keyed the object under is the one Host line, whatever
    the request line and the Host header said; credentials never reach the
    peers, nor an object a shared cache must not reuse for others; a
    client's zel- lines and a request without a host are not written."""

    def raw(self, head):
        with socket.create_connection(("127.0.0.1", self.node.port), timeout=10 * procs.SLOW) as c:
            c.sendall(head.encode() + b"\r\n")
            while c.recv(65536):
                pass

    def test_hosts_credentials_and_zel_lines(self):
        host = "Host: 127.0.0.1:%d\r\n" % self.node.port
        # Absolute form: nginx keys it under the request line's host, and
        # logs the origin-form URL.
        self.raw("GET http://Other.TEST:81/max-age/abs?a=1 HTTP/1.1\r\n%s"
                 "Connection: close\r\n" % host)
        self.raw("GET /max-age/two HTTP/1.1\r\n%sX-A: 1\r\nConnection: close\r\n" % host)
        # HTTP/1.0 without Host, in a server without server_name: no host.
        self.raw("GET /max-age/h10 HTTP/1.0\r\n")
        # Credentials: kept from the peers unless the answer is shareable.
        auth = "Authorization: Basic c2VjcmV0\r\nProxy-Authorization: Basic cHJveHk=\r\n"
        self.raw("GET /max-age/auth HTTP/1.1\r\n%s%sConnection: close\r\n" % (host, auth))
        self.raw("GET /s-maxage/auth HTTP/1.1\r\n%s%sConnection: close\r\n" % (host, auth))
        # A client's zel- lines, the first one empty.
        self.raw("GET /max-age/zel HTTP/1.1\r\n%szel-done:\r\nzel-done: london\r\n"
                 "Connection: close\r\n" % host)
        self.node.get("/max-age/last")
        self.peer.wait_requests(4)
        self.stop_all()
        reqs = {r.target: r for r in self.peer.requests}
        self.assertEqual(sorted(reqs), ["/max-age/abs?a=1", "/max-age/last", "/max-age/two",
                                        "/s-maxage/auth"])
        self.assertEqual(reqs["/max-age/abs?a=1"].header("Host"), "other.test")
        for r in reqs.values():
            self.assertEqual([n for n in r.names() if n.lower() == "host"], ["Host"], r)
            self.assertIsNone(r.header("Authorization"), r)
            self.assertIsNone(r.header("Proxy-Authorization"), r)
        self.assertEqual(reqs["/max-age/two"].names()[:2], ["Host", "X-A"])
        # nginx stored every one of them.
        for p in ("/max-age/h10", "/max-age/auth", "/max-age/zel"):
            self.assertEqual(self.origin.count(p), 1, p)
        out = self.source.stdout()
        self.assertIn(" stored 4 refused 0 skipped 0 forged 1 hostless 1 authorized 1 ", out)
        with open(self.source.log, "rb") as f:
            live = f.read()
        for secret in (b"c2VjcmV0", b"cHJveHk=", b"london", b"/max-age/h10", b"Other.TEST"):
            self.assertNotIn(secret, live)


class Includes(cluster.NodeCase):
    """SSI: the page and its include are both replicated, the include as a
    GET of its own URL with the page's header lines."""

    def test_page_and_include(self):
        status, body = self.node.get("/page/1", headers={"X-Client": "t2"})
        self.assertEqual(status, 200)
        self.assertIn(b"/frag/1", body)
        self.node.get("/page/1")
        self.node.get("/max-age/end")
        reqs = self.peer.wait_requests(3)
        self.stop_all()
        self.assertEqual(sorted(r.target for r in reqs),
                         ["/frag/1", "/max-age/end", "/page/1"])
        for r in reqs:
            if r.target.startswith(("/page/", "/frag/")):
                self.assertEqual(r.header("X-Client"), "t2", r)
        self.assertEqual(self.origin.count("/frag/1"), 1)


if __name__ == "__main__":
    unittest.main()
