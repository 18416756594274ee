"""Replication over several clusters: who receives each request, the
rotation inside foreign clusters, failures counted once each, and the
per-node limit that keeps a slow peer from holding up a fast one."""

import unittest

from zeltest import peers, procs, records, scenarios
from zeltest.scenarios import PeerSpec, Receives, Scenario


def requests_for(n, base=100, **kw):
    recs = []
    for i in range(n):
        recs += records.client_request(base + 2 * i, base + 2 * i + 1, url="/o%d" % i, **kw)
    return recs


def each(urls, done):
    return [Receives("HEAD %s HTTP/1.1" % u, has={"zel-done": done}) for u in urls]


EVERY = ["/o%d" % i for i in range(6)]
ROWS = [
    # Every node of the own cluster X, and of each foreign cluster one
    # node in turn, in node file order.
    Scenario(
        "own cluster all, foreign one each in rotation", requests_for(6),
        {n: PeerSpec("127.0.0.%d" % a) for n, a in
         (("x1", 51), ("x2", 52), ("y1", 53), ("y2", 54), ("y3", 55), ("z1", 56))},
        [("X", ["x1", "x2"]), ("Y", ["y1", "y2", "y3"]), ("Z", ["z1"])],
        want={"x1": each(EVERY, "X, Y, Z"), "x2": each(EVERY, "X, Y, Z"),
              "z1": each(EVERY, "X, Y, Z*"),
              "y1": each(["/o0", "/o3"], "X, Y*, Z"), "y2": each(["/o1", "/o4"], "X, Y*, Z"),
              "y3": each(["/o2", "/o5"], "X, Y*, Z")},
        status={"n_req_total": 24, "n_insert": 6, "n_dropped": 0}),
    # From a peer in Y, which starred our cluster: Y is done, so only our
    # own cluster's peers get it; a request starring Y (not ours) is
    # refused by the builder and goes nowhere.
    Scenario(
        "served cluster skipped",
        records.client_request(10, 11, url="/fromy", headers=("zel-done: Y, X*",))
        + records.client_request(12, 13, url="/bad", headers=("zel-done: Y*",))
        + records.client_request(14, 15, url="/client"),
        {"x1": PeerSpec("127.0.0.57"), "y1": PeerSpec("127.0.0.58")},
        [("X", ["x1"]), ("Y", ["y1"])],
        want={"x1": each(["/fromy", "/client"], "X, Y"), "y1": each(["/client"], "X, Y*")},
        status={"n_req_total": 3}),
    # One request to four peers of the own cluster: one answers the
    # client's status, one another status, one refuses the connection, one
    # never answers within req_timeout. Each failure counts once; a peer's
    # first wrong status is said at the error level, like the others.
    Scenario(
        "each failure counted once", records.client_request(20, 21, url="/f", status=200),
        {"ok": PeerSpec("127.0.0.61"), "refused": PeerSpec("127.0.0.62", closed=True),
         "wrong": PeerSpec("127.0.0.63", status=404), "mute": PeerSpec("127.0.0.64", hang=True)},
        [("X", ["ok", "refused", "wrong", "mute"])], args=("-v", "1", "-p", "req_timeout=1500"),
        want={p: [Receives("HEAD /f HTTP/1.1")] for p in ("ok", "wrong", "mute")},
        status={"n_req_total": 4, "n_req_failed": 3},
        out=["zel_htc: ok /f: 200"],
        err=["zel_htc: Error (mute): http://{mute.addr}:{mute.port}/f: Timeout was reached",
             "zel_htc: Error (refused): http://{refused.addr}:{refused.port}/f: "
             "Couldn't connect to server",
             "zel_htc: wrong /f: Got response 404, expected 200"]),
    # A client status outside 100..599 is unknown: any answer is fine.
    Scenario(
        "unknown client status accepts any", records.client_request(30, 31, url="/u", status=700),
        {"p": PeerSpec("127.0.0.65", status=503)}, [("X", ["p"])], args=("-v", "1"),
        want={"p": [Receives("HEAD /u HTTP/1.1")]}, status={"n_req_total": 1},
        out=["zel_htc: p /u: 503"], err=[]),
]


class Replication(unittest.TestCase):

    def test_rows(self):
        scenarios.play_rows(self, ROWS)


class SlowPeer(unittest.TestCase):

    def test_slow_peer_does_not_hold_up_fast_one(self):
        # Two workers, two peers: at most one worker per node, so while the
        # slow peer holds its exchange, the other worker serves the fast
        # peer through the whole backlog.
        n = 8
        with peers.Peer("127.0.0.66", hang=True) as slow, peers.Peer("127.0.0.67") as fast:
            clusters = [("X", [("slow", "127.0.0.66:%d" % slow.port),
                               ("fast", "127.0.0.67:%d" % fast.port)])]
            with procs.AgentRun(clusters, args=("-p", "nthreads=2", "-p", "req_timeout=60000"),
                               records=requests_for(n)) as r:
                got = fast.wait_requests(n)
                self.assertEqual(len(got), n)
                self.assertTrue(r.wait_counter("n_req_total", n + 1))
                self.assertEqual(len(slow.requests), 1)
                self.assertEqual(r.counter("n_backlog_slow"), n - 1)
                # Let the slow exchange end, so that shutdown need not wait
                # for its time-out.
                slow.close()
                self.assertEqual(r.stop(), 0)


if __name__ == "__main__":
    unittest.main()
