"""A cluster of https:// nodes: the agents send over TLS and check the
replication servers' certificates, each replication server fetches from
the origin node's peer server over TLS and checks its certificate against
the request's Host, and the objects are stored under the https key that
the nodes' TLS clients look up; a peer whose certificate does not check out
is not fetched from; both servers of a node offer TLS 1.3 and resume
sessions of TLS 1.2 and 1.3."""

import os
import shutil
import subprocess
import unittest

from zeltest import cluster, peers, procs, records

ASK = {"Accept-Encoding": "gzip"}
ADDRS = ["127.0.27.11", "127.0.27.12", "127.0.27.13"]


class Tls(unittest.TestCase):
    def test_replicated_over_tls_under_the_https_key(self):
        why = cluster.missing()
        if why is not None:
            self.skipTest(why)
        ca = peers.TestCA(hosts=(cluster.HOST,), ips=ADDRS)
        self.addCleanup(shutil.rmtree, ca.dir, True)
        cl = cluster.Cluster([("paris", [("a", ADDRS[0])]),
                         ("london", [("b", ADDRS[1]), ("c", ADDRS[2])])],
                        origin_addr="127.0.27.10", tls=ca)
        self.addCleanup(cl.cleanup)
        self.addCleanup(cl.stop)
        cl.start()
        a, b, c = (cl.node(n) for n in "abc")
        paths = ["/max-age/tls-%d" % i for i in range(3)] + ["/page/tls-0", "/frag/tls-0"]
        for p in paths[:-1]:
            self.assertEqual(a.request(p, headers=ASK)[1].get("x-cache-status"), "MISS")
        for n in (b, c):
            self.assertTrue(procs.wait_for(lambda: all(n.cached(p) for p in paths)),
                            "%s: %s" % (n.name, n.agent.stdout()[-2000:]))
            for p in paths:
                self.assertEqual(n.request(p, headers=ASK)[1].get("x-cache-status"), "HIT", p)
        for p in paths:
            self.assertEqual(cl.origin.count(p), 1, p)
        self.assertTrue(procs.wait_for(lambda: sum(n.agent_counter("n_req_total") or 0
                                               for n in (a, b, c)) == 2 * (len(paths))))
        for n in (a, b, c):
            self.assertEqual(n.agent_counter("n_req_failed"), 0, n.agent.stdout()[-2000:])

    def test_peer_certificate_checked(self):
        why = cluster.missing()
        if why is not None:
            self.skipTest(why)
        ca = peers.TestCA(hosts=(cluster.HOST,), ips=("127.0.27.21", "127.0.27.22"))
        other = peers.TestCA(hosts=(cluster.HOST,))
        for d in (ca.dir, other.dir):
            self.addCleanup(shutil.rmtree, d, True)
        # b trusts another authority than the one of a's certificate.
        cl = cluster.Cluster([("paris", [("a", "127.0.27.21")]), ("london", [("b", "127.0.27.22")])],
                        origin_addr="127.0.27.20", tls=ca, conf_args={"b": ["-a", other.ca]})
        self.addCleanup(cl.cleanup)
        self.addCleanup(cl.stop)
        cl.start()
        a, b = cl.node("a"), cl.node("b")
        paths = ["/max-age/untrusted-%d" % i for i in range(2)]
        for p in paths:
            a.request(p, headers=ASK)
        self.assertTrue(procs.wait_for(lambda: a.agent_counter("n_req_failed") == len(paths)),
                        records.read_status(a.status))
        self.assertEqual(sorted((d["request_uri"], d["status"]) for d in b.log_lines()),
                         sorted((p, "502") for p in paths))
        for p in paths:
            self.assertFalse(b.cached(p))
            self.assertEqual(cl.origin.count(p), 1)
        self.assertIn("upstream SSL certificate verify error", b.errors())

    def test_tls13_offered_and_sessions_resumed(self):
        why = cluster.missing() or (None if shutil.which("openssl") else "no openssl")
        if why is not None:
            self.skipTest(why)
        addrs = ("127.0.27.31", "127.0.27.32")
        ca = peers.TestCA(hosts=(cluster.HOST,), ips=addrs)
        self.addCleanup(shutil.rmtree, ca.dir, True)
        cl = cluster.Cluster([("paris", [("a", addrs[0])]), ("london", [("b", addrs[1])])],
                        origin_addr="127.0.27.30", tls=ca, agents=False)
        self.addCleanup(cl.cleanup)
        self.addCleanup(cl.stop)
        cl.start()
        a = cl.node("a")

        def handshake(port, version, *opts):
            argv = ["openssl", "s_client", "-connect", "%s:%d" % (a.addr, port),
                    "-servername", cluster.HOST, "-CAfile", ca.ca, "-verify_return_error",
                    "-ign_eof"] + (["-tls" + version.replace(".", "_")] if version else [])
            # A whole exchange, so that a TLS 1.3 ticket has come before the end.
            p = subprocess.run(argv + list(opts), capture_output=True, timeout=30 * procs.SLOW,
                               input=b"HEAD / HTTP/1.1\r\nHost: www.example.test\r\n"
                                     b"Connection: close\r\n\r\n")
            return p.stdout.decode("latin-1")

        for server, port in (("replication", a.repl_port), ("peer", cl.peer_port)):
            with self.subTest(server=server, version="any"):
                self.assertIn("New, TLSv1.3,", handshake(port, None))
            for version in ("1.2", "1.3"):
                with self.subTest(server=server, version=version):
                    sess = os.path.join(cl.top, "session-%s-%s" % (server, version))
                    self.assertIn("New, TLSv%s," % version,
                                  handshake(port, version, "-sess_out", sess))
                    second = handshake(port, version, "-sess_in", sess)
                    self.assertIn("Reused, TLSv%s," % version, second)
                    self.assertIn("HTTP/1.1 403", second)


if __name__ == "__main__":
    unittest.main()
