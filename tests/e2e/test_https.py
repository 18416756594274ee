"""HTTPS peers: the request goes to the node's address under the client's
host name, and the peer's certificate is checked against -c, -C or the
default authorities, or not at all with -k. One row per scenario; a
request without Host is in test_hostile's NoHost rows."""

import unittest

from zeltest import peers, records, scenarios
from zeltest.scenarios import PeerSpec, Receives, Scenario

HOST = "peer.test"
VERIFY_FAILED = "SSL peer certificate or SSH remote key was not OK"
S1 = {"s1": PeerSpec("127.0.0.81", tls="ca")}


def to_s1(name, args, host=HOST, n=1, sent=True, cause=VERIFY_FAILED):
    """n requests with Host `host` to the one TLS peer s1: each received
    with the client's host over its own connection, or each refused for
    `cause`."""
    recs = []
    for i in range(n):
        recs += records.client_request(50 + 2 * i, 51 + 2 * i, url="/t%d" % i, host=host)
    if sent:
        want = {"s1": [Receives("HEAD /t%d HTTP/1.1" % i, has={
            "Host": host, "connection": "close",
            "zel-origin": "https://127.0.0.80:443 self X"}) for i in range(n)]}
        err = []
    else:
        want = {}
        err = ["zel_htc: Error (s1): https://%s:{s1.port}/t%d: %s" % (host, i, cause)
               for i in range(n)]
    return Scenario(name, recs, S1, [("X", ["s1"])], want=want, args=args,
                    own_addr="https://127.0.0.80", err=err,
                    status={"n_req_total": n, "n_req_failed": 0 if sent else n})


ROWS = [
    to_s1("trusted with -c", ("-c", "{ca.ca}")),
    to_s1("trusted with -C", ("-C", "{cadir}")),
    to_s1("default authorities", (), sent=False),
    to_s1("not checked with -k", ("-k",)),
    # The certificate names peer.test; a request for another host is
    # refused unless -k.
    to_s1("host name checked", ("-c", "{ca.ca}"), host="other.test", sent=False),
    to_s1("host name not checked with -k", ("-k",), host="other.test"),
    to_s1("host that is no host name", ("-k",), host="user@evil.example", sent=False,
          cause="Host is not a host name"),
]


class Https(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.ca = peers.TestCA(hosts=(HOST,))
        cls.cadir = cls.ca.hashed_dir()

    @classmethod
    def tearDownClass(cls):
        cls.ca.remove()

    def cas(self):
        return {"ca": self.ca, "cadir": self.cadir}

    def test_rows(self):
        scenarios.play_rows(self, ROWS, self.cas())

    def test_sessions_shared(self):
        # One connection per exchange ("connection: close"), the TLS
        # sessions resumed through the node's share across workers.
        n = 12
        peer = scenarios.play(self, to_s1("sessions shared", ("-c", "{ca.ca}", "-p", "nthreads=4"),
                                  n=n), self.cas()).peers["s1"]
        self.assertEqual(peer.handshakes, n)
        self.assertGreater(peer.resumed, 0)


if __name__ == "__main__":
    unittest.main()
