"""HTTPS exchanges with a real nginx peer: TLS sessions resumed under
TLS 1.2 and 1.3, HTTP/1.1 spoken to a peer that offers HTTP/2, and with
https_keepalive a connection reused only for the server name it was
verified for."""

import shutil
import tempfile
import unittest

from zeltest import nginx, peers, procs, records

HOST = "peer.test"
OTHER = "other.test"
ADDR = "127.0.0.91"
# One line per request: what a test counts.
FMT = "$ssl_protocol $ssl_session_reused $connection $server_protocol $ssl_server_name $host $request_uri"


def nginx_conf(d, ca, protocols="TLSv1.2 TLSv1.3", h2=False, cache=True):
    def conf(port):
        body = """ssl_certificate %s;
        ssl_certificate_key %s;
        ssl_protocols %s;
        %s
        keepalive_requests 100000;
        location / { return 200; }""" % (ca.cert, ca.key, protocols,
                                          "ssl_session_cache shared:zel:1m;" if cache else "")
        return nginx.nginx_conf(
            d, nginx.server_block("%s:%d ssl%s" % (ADDR, port, " http2" if h2 else ""), body),
            http="log_format zel '%s';\naccess_log %s/access.log zel;" % (FMT, d),
            connections=512)
    return conf


def lines(ng):
    """The access log as [(protocol, reused, connection, http, sni, host, uri)]."""
    return [tuple(line.split(" ")) for line in ng.access()]


class HttpsNginx(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.why = nginx.nginx_missing(js=False)
        cls.ca = peers.TestCA(hosts=(HOST, OTHER))

    @classmethod
    def tearDownClass(cls):
        cls.ca.remove()

    def setUp(self):
        if self.why is not None:
            self.skipTest(self.why)

    def peer(self, **kw):
        d = tempfile.mkdtemp(prefix="zel-nginx-")
        self.addCleanup(shutil.rmtree, d, True)
        ng = nginx.Nginx(ADDR, directory=d, conf=nginx_conf(d, self.ca, **kw))
        self.addCleanup(ng.stop)
        return ng

    def run_agent(self, ng, hosts, args=()):
        """One request for each Host of hosts, one after the other; the
        peer's access log once all are answered."""
        recs = []
        for i, host in enumerate(hosts):
            recs += records.client_request(100 + 2 * i, 101 + 2 * i, url="/r%d" % i, host=host)
        run = procs.AgentRun([("X", [("s1", "https://%s:%d" % (ADDR, ng.port))])],
                         args=("-c", self.ca.ca, "-p", "nthreads=1") + tuple(args),
                         own_addr="https://127.0.0.90", records=recs)
        self.addCleanup(run.close)
        self.assertTrue(run.wait_counter("n_req_total", len(hosts), 20 * procs.SLOW),
                        run.agent.stderr()[-3000:])
        run.finish(self)
        self.assertEqual(run.counter("n_req_failed"), 0)
        self.assertTrue(procs.wait_for(lambda: len(ng.access()) == len(hosts)), ng.access())
        return lines(ng)

    def test_sessions_resumed(self):
        # One connection per exchange: every one after the first resumes
        # the session of the one before it, whichever TLS version, with a
        # session cache on the peer or only its tickets (nginx's default).
        n = 6
        for proto in ("TLSv1.2", "TLSv1.3"):
            for cache in (True, False):
                with self.subTest(proto=proto, cache=cache):
                    got = self.run_agent(self.peer(protocols=proto, cache=cache), [HOST] * n)
                    self.assertEqual({g[0] for g in got}, {proto})
                    self.assertEqual(len({g[2] for g in got}), n, got)
                    self.assertEqual([g[1] for g in got], ["."] + ["r"] * (n - 1), got)

    def test_http2_offered_http11_spoken(self):
        for args in ((), ("-p", "https_keepalive=true")):
            with self.subTest(args=args):
                got = self.run_agent(self.peer(h2=True), [HOST] * 3, args)
                self.assertEqual({g[3] for g in got}, {"HTTP/1.1"}, got)

    def test_kept_alive_per_server_name(self):
        # A connection verified for one name never carries a request for
        # another, though both go to the same node; each name keeps its own.
        hosts = [HOST, HOST, OTHER, OTHER, HOST, OTHER, HOST]
        got = self.run_agent(self.peer(), hosts, ("-p", "https_keepalive=true"))
        self.assertEqual([g[5] for g in got], hosts)
        names = {}
        for g in got:
            self.assertEqual(g[4], g[5], got)
            names.setdefault(g[2], set()).add(g[4])
        self.assertEqual(sorted(names.values()), [{HOST}, {OTHER}], got)

    def test_closed_without_keepalive(self):
        hosts = [HOST] * 3
        for args in ((), ("-p", "https_keepalive=false")):
            with self.subTest(args=args):
                got = self.run_agent(self.peer(), hosts, args)
                self.assertEqual(len({g[2] for g in got}), len(hosts), got)

if __name__ == "__main__":
    unittest.main()
