"""The replication request on the wire: what a peer of the own cluster and
a peer of a foreign cluster receive for one client request, header by
header, and the requests that are not sent at all. One row per scenario."""

import unittest

from zeltest import records, scenarios
from zeltest.scenarios import PeerSpec, Receives, Scenario

OWN = "127.0.0.40:8080"
ORIGIN = ("zel-origin", "http://127.0.0.40:8080 self X")
# Own cluster X (self, x1) and foreign cluster Y (y1).
PEERS = {"x1": PeerSpec("127.0.0.41"), "y1": PeerSpec("127.0.0.42")}
XY = [("X", ["x1"]), ("Y", ["y1"])]
PROXY_VARS = ("http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy")


def both(line, head, tail=(), **kw):
    """The same request to x1 and y1, which differ in zel-done only."""
    return {peer: [Receives(line, list(head) + [("zel-done", done)] + list(tail), **kw)]
            for peer, done in (("x1", "X, Y"), ("y1", "X, Y*"))}


ROWS = [
    # libcurl sends "X-Empty;" as an empty header and leaves out a header
    # whose value is blank, such as "X-Blank: ". The client's own zel-
    # headers are not taken over.
    Scenario(
        "own and foreign cluster",
        records.client_request(1001, 1002, url="/obj?a=1&b", host="www.example.com",
                         headers=("User-Agent: client/1.0", "X-Empty:", "X-Blank: ",
                                  "Accept: text/html", "zel-token: forged",
                                  "zel-origin: http://192.0.2.1:80 evil E")),
        PEERS, XY, args=("-T", "s3cret", "-v", "1"), own_addr=OWN,
        want=both("HEAD /obj?a=1&b HTTP/1.1",
                  [("Host", "www.example.com"), ("User-Agent", "client/1.0"),
                   ("X-Empty", ""), ("Accept", "text/html"), ("zel-xid", "1001"),
                   ("zel-version", "3.0"), ("connection", "keep-alive"), ORIGIN],
                  [("zel-token", "s3cret")]),
        out=["zel_htc: x1 /obj?a=1&b: 200", "zel_htc: y1 /obj?a=1&b: 200"], err=[]),
    # libcurl adds only the length of the body it sends.
    Scenario(
        "method, body and no token",
        records.client_request(2001, 2002, url="/api", method="POST", host="www.example.com",
                         headers=("Content-Type: application/json",),
                         body_chunks=(b'{"q":', b'"\x00x"}')),
        PEERS, XY, own_addr=OWN,
        want=both("POST /api HTTP/1.1",
                  [("Host", "www.example.com"), ("Content-Type", "application/json"),
                   ("zel-method", "POST"), ("zel-xid", "2001"), ("zel-version", "3.0"),
                   ("connection", "keep-alive"), ORIGIN],
                  body=b'{"q":"\x00x"}')),
    # A header the client's Connection names was for one hop; a body the
    # client sent without a type goes without one (libcurl would name it
    # a form), and the client's zel- headers stay behind.
    Scenario(
        "connection-named headers and a body without type",
        records.client_request(2003, 2004, url="/form", method="POST", host="www.example.com",
                         headers=("X-Hop: 1", "Connection: close, x-hop", "Keep-Alive: 5",
                                  "X-Kept: 2", "zel-version: 9", "zel-foo: 1"),
                         body_chunks=(b"a=1",)),
        PEERS, XY, own_addr=OWN,
        want=both("POST /form HTTP/1.1",
                  [("Host", "www.example.com"), ("X-Kept", "2"), ("zel-method", "POST"),
                   ("zel-xid", "2003"), ("zel-version", "3.0"),
                   ("connection", "keep-alive"), ORIGIN],
                  body=b"a=1")),
    Scenario(
        "head method off",
        records.client_request(3001, 3002, url="/get", headers=("Accept: */*",)),
        PEERS, XY, args=("-p", "head_method=false"), own_addr=OWN,
        want={"x1": [Receives("GET /get HTTP/1.1", has={"zel-method": "GET"})],
              "y1": [Receives("GET /get HTTP/1.1", has={"zel-method": "GET"})]}),
    # Sent with its own method, a HEAD still expects no answer body.
    Scenario(
        "client head with head method off",
        records.client_request(3003, 3004, url="/hd", method="HEAD"),
        PEERS, XY, args=("-p", "head_method=false", "-v", "1", "-p", "req_timeout=3000"),
        own_addr=OWN,
        want={"x1": [Receives("HEAD /hd HTTP/1.1", has={"zel-method": "HEAD"})],
              "y1": [Receives("HEAD /hd HTTP/1.1", has={"zel-method": "HEAD"})]},
        out=["zel_htc: x1 /hd: 200", "zel_htc: y1 /hd: 200"], err=[]),
    # A request replicated to us from cluster W, which starred ours; W is
    # in our map too but already served, V is not in our map.
    Scenario(
        "seen clusters follow done",
        records.client_request(4001, 4002, url="/seen", headers=("zel-done: V, W, X*",)),
        dict(PEERS, w1=PeerSpec("127.0.0.43")), XY + [("W", ["w1"])], own_addr=OWN,
        want={"x1": [Receives("HEAD /seen HTTP/1.1", has={"zel-done": "X, Y, W, V"})],
              "y1": [Receives("HEAD /seen HTTP/1.1", has={"zel-done": "X, Y*, W, V"})]}),
    Scenario(
        "https origin",
        records.client_request(5001, 5002, url="/o"),
        {"x1": PeerSpec("127.0.0.44")}, [("X", ["x1"])], own_addr="https://127.0.0.40",
        want={"x1": [Receives("HEAD /o HTTP/1.1", has={
            "zel-origin": "https://127.0.0.40:443 self X", "zel-done": "X"})]}),
    # The agent is configured by its command line and node file only; a
    # proxy would also see the token.
    Scenario(
        "proxy from the environment is not used",
        records.client_request(6001, 6002, url="/p", host="www.example.com"),
        {"proxy": PeerSpec("127.0.0.43"), "x1": PeerSpec("127.0.0.44")}, [("X", ["x1"])],
        args=("-T", "s3cret"), own_addr=OWN,
        env={k: "{proxy.url}" for k in PROXY_VARS}, env_unset=("no_proxy", "NO_PROXY"),
        want={"x1": [Receives("HEAD /p HTTP/1.1")]}),
]


def not_sent(url, method, args, cause):
    """A URL or method that could rewrite the request line goes to no one
    and counts one failure; the request after it goes out."""
    return Scenario(
        "not sent: %r %r" % (url, method),
        records.client_request(6001, 6002, url=url, method=method)
        + records.client_request(6003, 6004, url="/after"),
        {"x1": PeerSpec("127.0.0.45")}, [("X", ["x1"])], args=args,
        want={"x1": [Receives("%s /after HTTP/1.1" % ("GET" if args else "HEAD"))]},
        status={"n_req_total": 2, "n_req_failed": 1},
        err=["zel_htc: Error (x1): http://{x1.addr}:{x1.port}%s: %s" % (url, cause)])


HEAD_OFF = ("-p", "head_method=false")
NOT_SENT = [
    not_sent("http://elsewhere.example/x", "GET", (), "URL is not a path"),
    not_sent("@elsewhere.example/x", "GET", (), "URL is not a path"),
    not_sent("/x", "GET /y HTTP/1.1", HEAD_OFF, "Method is not a token"),
    not_sent("/x", "GET\t", HEAD_OFF, "Method is not a token"),
    not_sent("/x", "GE T", HEAD_OFF, "Method is not a token"),
]


class Wire(unittest.TestCase):

    def test_rows(self):
        scenarios.play_rows(self, ROWS)

    def test_not_sent(self):
        scenarios.play_rows(self, NOT_SENT)


if __name__ == "__main__":
    unittest.main()
