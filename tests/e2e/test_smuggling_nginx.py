"""Request smuggling against a real HTTP server: client requests crafted
so that a copied framing header, or a line break taken over, would make
nginx read a request of the client's own on the agent's connection. nginx's
access log shows exactly the requests the agent meant, each with the token."""

import os
import unittest
from collections import Counter

from zeltest import nginx, procs, records

SMUGGLED = b"PURGE /smuggled:%s HTTP/1.1\r\nHost: a\r\n\r\n"

# (name, client_request arguments, what nginx is to log: method, URI and
# body length, or None when the agent refuses the request)
CASES = [
    ("length on a HEAD", dict(headers=("Content-Length: 40",)), ("HEAD", None)),
    ("chunked on a HEAD", dict(headers=("Transfer-Encoding: chunked",)), ("HEAD", None)),
    ("chunked body that ends early",
     dict(method="POST", headers=("Transfer-Encoding: chunked",),
          body_chunks=(b"0\r\n\r\n" + SMUGGLED % b"te",)), ("POST", "body")),
    ("short length on a body",
     dict(method="POST", headers=("content-length: 5",),
          body_chunks=(b"x=1&y" + SMUGGLED % b"cl",)), ("POST", "body")),
    ("configured length on a body",
     dict(method="POST", extra=(("Debug", "zel-header:Content-Length: 0"),),
          body_chunks=(SMUGGLED % b"cfg",)), ("POST", "body")),
    ("connection headers",
     dict(headers=("Connection: close", "Expect: 100-continue", "Upgrade: h2c",
                   "Keep-Alive: timeout=1", "TE: trailers")), ("HEAD", None)),
    ("line breaks in a header",
     dict(headers=("X-A: 1\r\n\r\n" + (SMUGGLED % b"hdr").decode(),)), ("HEAD", None)),
    ("line breaks in a configured header",
     dict(extra=(("Debug", b"zel-header:X-A: 1\r\n\r\n" + SMUGGLED % b"cfghdr"),)),
     ("HEAD", None)),
    ("line breaks in the URL",
     dict(url=b"/u HTTP/1.1\r\nHost: a\r\n\r\n" + SMUGGLED % b"url"), None),
    ("request line in the method",
     dict(method="PURGE /smuggled:method HTTP/1.1", body_chunks=(b"b",)), None),
]


@unittest.skipUnless(os.access(nginx.NGINX, os.X_OK),
                     "%s missing: scripts/setup.sh installs nginx-light" % nginx.NGINX)
class Smuggling(unittest.TestCase):

    def test_nginx_logs_what_was_meant(self):
        recs, want = [], []
        for i, (name, kw, logged) in enumerate(CASES):
            kw = dict(kw)
            kw.setdefault("url", "/s%d" % i)
            recs += records.client_request(100 + 2 * i, 101 + 2 * i, **kw)
            if logged is not None:
                method, body = logged
                length = str(len(b"".join(kw["body_chunks"]))) if body else "-"
                want.append("%s %s %s s3cret 200" % (method, kw["url"], length))
        # One worker, so that every request rides the same connection, and
        # a last plain one: once nginx logs it, it has read all before it.
        recs += records.client_request(900, 901, url="/last")
        want.append("HEAD /last - s3cret 200")
        refused = len(CASES) + 1 - len(want)

        with nginx.Nginx("127.0.0.210", log_format="$request_method $request_uri "
                     "$content_length $http_zel_token $status") as ngx:
            clusters = [("X", [("n1", "127.0.0.210:%d" % ngx.port)])]
            with procs.AgentRun(clusters, own_addr="127.0.0.209:8080",
                               args=("-T", "s3cret", "-p", "nthreads=1")) as r:
                r.feed(recs)
                self.assertTrue(procs.wait_for(
                    lambda: any(" /last " in l for l in ngx.access())),
                    "access log: %r\n%s" % (ngx.access(), r.agent.stderr()))
                self.assertTrue(r.wait_counter("n_req_total", len(CASES) + 1))
                failed = r.counter("n_req_failed")
                self.assertEqual(r.stop(), 0)
                err = r.agent.stderr()
            ngx.stop()
            got = ngx.access()
            errors = ngx.errors()

        self.assertEqual(Counter(got), Counter(want), errors)
        self.assertFalse([l for l in got if "smuggled" in l])
        self.assertEqual(failed, refused, err)
        self.assertEqual(len(records.lines_with(err, "zel_htc: Error (n1): ")), refused, err)


if __name__ == "__main__":
    unittest.main()
