"""The authorities HTTPS peers are checked against: one store built from -c
and -C, with libcurl's defaults for what is not given, read when the agent
starts and not for each connection."""

import os
import re
import shutil
import signal
import unittest

from zeltest import peers, procs, records

HOST = "peer.test"
VERIFY_FAILED = "SSL peer certificate or SSH remote key was not OK"
BAD_CA_FILE = "Problem with the SSL CA cert (path? access rights?)"


class CaStore(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # One authority for the file, one for the directory, one in neither
        # (nor among the system's); each signed one peer's certificate.
        cls.cas = {k: peers.TestCA(hosts=(HOST,), name=k) for k in "abc"}
        cls.file_a = cls.cas["a"].ca
        cls.dir_b = cls.cas["b"].hashed_dir()

    @classmethod
    def tearDownClass(cls):
        for ca in cls.cas.values():
            ca.remove()

    def exchange(self, args, before_feed=None):
        """One request to three TLS peers, one per authority; the nodes
        whose exchange went through, and the agent's stderr."""
        addrs = {"a": "127.0.0.181", "b": "127.0.0.182", "c": "127.0.0.183"}
        tls_peers = {k: peers.TlsPeer(self.cas[k], addr=a) for k, a in addrs.items()}
        try:
            clusters = [("X", [("s" + k, "https://%s:%d" % (addrs[k], tls_peers[k].port))
                               for k in "abc"])]
            with procs.AgentRun(clusters, args=args) as r:
                self.assertTrue(r.agent.wait_out("worker threads.", stream="stderr"))
                if before_feed is not None:
                    before_feed()
                r.feed(records.client_request(10, 11, url="/t", host=HOST))
                self.assertTrue(r.wait_counter("n_req_total", 3))
                procs.wait_for(lambda: sum(len(p.requests) for p in tls_peers.values()) +
                           (r.counter("n_req_failed") or 0) >= 3)
                self.assertEqual(r.stop(), 0)
                err = r.agent.stderr()
        finally:
            for p in tls_peers.values():
                p.close()
        self.port = {k: p.port for k, p in tls_peers.items()}
        return "".join(k for k in "abc" if tls_peers[k].requests), err

    def test_trust(self):
        cases = [
            # (args, accepted)
            (("-c", self.file_a), "a"),
            (("-C", self.dir_b), "b"),
            (("-c", self.file_a, "-C", self.dir_b), "ab"),
            ((), ""),
            (("-k",), "abc"),
        ]
        for args, accepted in cases:
            with self.subTest(args=args):
                got, err = self.exchange(list(args))
                self.assertEqual(got, accepted, err)
                self.assertEqual(sorted(records.lines_with(err, "zel_htc:")), sorted(
                    "zel_htc: Error (s%s): https://%s:%d/t: %s" % (k, HOST, self.port[k], VERIFY_FAILED)
                    for k in "abc" if k not in accepted))

    def test_file_read_at_start(self):
        # The file is read once: rewritten under the running agent, it
        # changes nothing until the agent loads it again.
        path = os.path.join(self.cas["a"].dir, "bundle.crt")
        shutil.copy(self.file_a, path)
        got, err = self.exchange(["-c", path],
                                 before_feed=lambda: shutil.copy(self.cas["c"].ca, path))
        self.assertEqual(got, "a", err)

    def test_file_without_authorities(self):
        # Reported once at start; each exchange then fails as libcurl,
        # loading the file itself, reports it.
        path = os.path.join(self.cas["a"].dir, "empty.crt")
        with open(path, "w") as f:
            f.write("no certificate here\n")
        got, err = self.exchange(["-c", path])
        self.assertEqual(got, "")
        self.assertEqual(len(records.lines_with(err, "zel_htc: Could not load the CAs of %s at start: "
                                          % path)), 1, err)
        errors = records.lines_with(err, "zel_htc: Error")
        self.assertEqual(len(errors), 3, err)
        for line in errors:
            self.assertTrue(line.endswith(": " + BAD_CA_FILE), line)

    def test_fifo_under_a_hash_name(self):
        # OpenSSL's own lookup would open the FIFO and wait there, inside a
        # TLS handshake. Skipped and said once; an authority under the next
        # hash name is still found, and without one the exchange fails.
        for behind in (True, False):
            with self.subTest(authority_behind_the_fifo=behind):
                d = self.cas["b"].hashed_dir("fifo-%d" % behind)
                [entry] = [n for n in os.listdir(d) if re.fullmatch(r"[0-9a-f]{8}\.0", n)]
                if behind:
                    os.rename(os.path.join(d, entry), os.path.join(d, entry[:-1] + "1"))
                else:
                    os.unlink(os.path.join(d, entry))
                os.mkfifo(os.path.join(d, entry))
                got, err = self.exchange(["-C", d])
                self.assertEqual(got, "b" if behind else "", err)
                self.assertEqual(records.lines_with(err, "zel_htc: CA directory entry"),
                                 ["zel_htc: CA directory entry %s skipped: not a regular file"
                                  % os.path.join(d, entry)], err)

    def test_fifo_as_ca_file_on_reload(self):
        # The file replaced by a FIFO, then a hang-up: the main thread does
        # not wait on it, the authorities loaded before stay, and a stop
        # still ends the agent.
        path = os.path.join(self.cas["a"].dir, "reload.crt")
        shutil.copy(self.file_a, path)
        p = peers.TlsPeer(self.cas["a"], addr="127.0.0.184")
        self.addCleanup(p.close)
        clusters = [("X", [("sa", "https://127.0.0.184:%d" % p.port)])]
        with procs.AgentRun(clusters, args=["-c", path]) as r:
            self.assertTrue(r.agent.wait_out("worker threads.", stream="stderr"))
            fifo = path + ".fifo"
            os.mkfifo(fifo)
            os.replace(fifo, path)
            r.agent.signal(signal.SIGHUP)
            self.assertTrue(r.wait_counter("n_reload_total", 1))
            self.assertTrue(r.agent.wait_out(
                "zel_htc: Could not load the CAs of %s on reload, the previous ones stay: "
                "not a regular file\n" % path, stream="stderr"), r.agent.stderr())
            r.feed(records.client_request(10, 11, url="/after", host=HOST))
            self.assertEqual(len(p.wait_requests(1)), 1, r.agent.stderr())
            self.assertEqual(r.agent.stop(timeout=10), 0)

    def test_first_https_peer_on_reload(self):
        # Without an HTTPS peer a missing -c is only a warning; the reload
        # that brings the first one checks it as a start would, and is
        # refused while it is missing. With -k it is never read.
        path = os.path.join(self.cas["a"].dir, "later.crt")
        p = peers.TlsPeer(self.cas["a"], addr="127.0.0.185")
        self.addCleanup(p.close)
        plain = [("X", [("q", "127.0.0.186:1")])]
        tls = [("X", [("self", "127.0.0.1:1"), ("sa", "https://127.0.0.185:%d" % p.port)])]
        for insecure in (False, True):
            with self.subTest(insecure=insecure):
                if os.path.exists(path):
                    os.unlink(path)
                args = ["-c", path] + (["-k"] if insecure else [])
                with procs.AgentRun(plain, args=args) as r:
                    self.assertTrue(r.agent.wait_out("worker threads.", stream="stderr"))
                    self.assertIn("Warning: CA file (-c) %s: No such file or directory (%s)\n"
                                  % (path, "not read with -k" if insecure
                                     else "not read: no HTTPS peer"), r.agent.stderr())
                    r.write_nodes(tls)
                    r.agent.signal(signal.SIGHUP)
                    self.assertTrue(r.wait_counter("n_reload_total", 1))
                    refusal = "Error: CA file (-c) %s: No such file or directory\n" % path
                    if not insecure:
                        self.assertEqual(r.counter("n_reload_failed"), 1)
                        self.assertIn(refusal, r.agent.stderr())
                        shutil.copy(self.file_a, path)
                        r.agent.signal(signal.SIGHUP)
                        self.assertTrue(r.wait_counter("n_reload_total", 2))
                    self.assertEqual(r.counter("n_reload_failed"), 0 if insecure else 1)
                    r.feed(records.client_request(10, 11, url="/tls", host=HOST))
                    self.assertEqual(len(p.wait_requests(1)), 1, r.agent.stderr())
                    self.assertEqual(r.stop(), 0)
                    if insecure:
                        self.assertNotIn(refusal, r.agent.stderr())
                p.requests.clear()


if __name__ == "__main__":
    unittest.main()
