"""HTTPS peers: the request goes to the node's address under the client's
host name, and the peer's certificate is checked against -c, -C or the
default authorities, or not at all with -k."""

import os
import shutil
import subprocess
import unittest

import zelharness as h

HOST = "peer.test"
VERIFY_FAILED = "SSL peer certificate or SSH remote key was not OK"


class Https(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.ca = h.TestCA(hosts=(HOST,))
        # The same CA as a hashed directory, for -C.
        cls.cadir = os.path.join(cls.ca.dir, "certs")
        os.mkdir(cls.cadir)
        shutil.copy(cls.ca.ca, cls.cadir)
        subprocess.run(["openssl", "rehash", cls.cadir], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.ca.dir, ignore_errors=True)

    def run_one(self, args, host=HOST, n=1):
        """n requests with Host `host` to one TLS peer; returns the peer,
        the agent's stderr and the failure count."""
        peer = h.TlsPeer(self.ca, addr="127.0.0.81")
        try:
            clusters = [("X", [("s1", "https://127.0.0.81:%d" % peer.port)])]
            recs = []
            for i in range(n):
                recs += h.client_request(50 + 2 * i, 51 + 2 * i, url="/t%d" % i, host=host)
            with h.Replication(clusters, args=args, own_addr="https://127.0.0.80",
                               records=recs) as r:
                self.assertTrue(r.wait_counter("n_req_total", n))
                h.wait_for(lambda: len(peer.requests) + (r.counter("n_req_failed") or 0) >= n)
                failed = r.counter("n_req_failed")
                self.assertEqual(r.stop(), 0)
                err = r.agent.stderr()
        finally:
            peer.close()
        return peer, err, failed

    def test_trust(self):
        cases = [
            # (args, accepted)
            (("-c", None), True),
            (("-C", "dir"), True),
            ((), False),
            (("-k",), True),
        ]
        for args, accepted in cases:
            a = [self.ca.ca if x is None else self.cadir if x == "dir" else x for x in args]
            with self.subTest(args=a):
                peer, err, failed = self.run_one(a)
                if accepted:
                    self.assertEqual(failed, 0, err)
                    self.assertEqual(len(peer.requests), 1)
                    q = peer.requests[0]
                    self.assertEqual(q.line, "HEAD /t0 HTTP/1.1")
                    self.assertEqual(q.header("Host"), HOST)
                    self.assertEqual(q.header("connection"), "close")
                    self.assertEqual(q.header("zel-origin"), "https://127.0.0.80:443 self X")
                    self.assertEqual(h.lines_with(err, "zel_htc:"), [])
                else:
                    self.assertEqual(failed, 1)
                    self.assertEqual(peer.requests, [])
                    self.assertEqual(h.lines_with(err, "zel_htc:"), [
                        "zel_htc: Error (s1): https://%s:%d/t0: %s" % (HOST, peer.port, VERIFY_FAILED)])

    def test_host_name_checked(self):
        # The certificate names peer.test; a request for another host is
        # refused unless -k.
        peer, err, failed = self.run_one(["-c", self.ca.ca], host="other.test")
        self.assertEqual(failed, 1)
        self.assertEqual(peer.requests, [])
        self.assertEqual(len(h.lines_with(err, "zel_htc: Error (s1): https://other.test:")), 1, err)
        peer, err, failed = self.run_one(["-k"], host="other.test")
        self.assertEqual(failed, 0, err)
        self.assertEqual(len(peer.requests), 1)

    def test_sessions_shared(self):
        # One connection per exchange ("connection: close"), the TLS
        # sessions resumed through the node's share across workers.
        n = 12
        peer, err, failed = self.run_one(["-c", self.ca.ca, "-p", "nthreads=4"], n=n)
        self.assertEqual(failed, 0, err)
        self.assertEqual(len(peer.requests), n)
        self.assertEqual(peer.handshakes, n)
        self.assertGreater(peer.resumed, 0)

    def test_host_that_is_no_host_name(self):
        peer, err, failed = self.run_one(["-k"], host="user@evil.example")
        self.assertEqual(failed, 1)
        self.assertEqual(peer.requests, [])
        self.assertEqual(h.lines_with(err, "zel_htc:"), [
            "zel_htc: Error (s1): https://user@evil.example:%d/t0: Host is not a host name"
            % peer.port])

    def test_no_host_stays_tls_to_the_address(self):
        # Without a Host the node's address is the name the certificate is
        # checked against; never plain HTTP with the token to a TLS port.
        peer, err, failed = self.run_one(["-c", self.ca.ca], host=None)
        self.assertEqual(failed, 1)
        self.assertEqual(peer.requests, [])
        lines = h.lines_with(err, "zel_htc:")
        self.assertEqual(lines, ["zel_htc: Error (s1): https://127.0.0.81:%d/t0: %s"
                                 % (peer.port, VERIFY_FAILED)])
        peer, err, failed = self.run_one(["-k"], host=None)
        self.assertEqual(failed, 0, err)
        self.assertEqual([r.line for r in peer.requests], ["HEAD /t0 HTTP/1.1"])
        self.assertEqual(peer.requests[0].header("Host"), "127.0.0.81:%d" % peer.port)

if __name__ == "__main__":
    unittest.main()
