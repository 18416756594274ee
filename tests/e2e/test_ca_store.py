"""The authorities HTTPS peers are checked against: one store built from -c
and -C, with libcurl's defaults for what is not given, read when the agent
starts and not for each connection."""

import os
import shutil
import unittest

import zelharness as h

HOST = "peer.test"
VERIFY_FAILED = "SSL peer certificate or SSH remote key was not OK"
BAD_CA_FILE = "Problem with the SSL CA cert (path? access rights?)"


class CaStore(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        # One authority for the file, one for the directory, one in neither
        # (nor among the system's); each signed one peer's certificate.
        cls.cas = {k: h.TestCA(hosts=(HOST,), name=k) for k in "abc"}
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
        peers = {k: h.TlsPeer(self.cas[k], addr=a) for k, a in addrs.items()}
        try:
            clusters = [("X", [("s" + k, "https://%s:%d" % (addrs[k], peers[k].port))
                               for k in "abc"])]
            with h.AgentRun(clusters, args=args) as r:
                self.assertTrue(r.agent.wait_out("worker threads.", stream="stderr"))
                if before_feed is not None:
                    before_feed()
                r.feed(h.client_request(10, 11, url="/t", host=HOST))
                self.assertTrue(r.wait_counter("n_req_total", 3))
                h.wait_for(lambda: sum(len(p.requests) for p in peers.values()) +
                           (r.counter("n_req_failed") or 0) >= 3)
                self.assertEqual(r.stop(), 0)
                err = r.agent.stderr()
        finally:
            for p in peers.values():
                p.close()
        self.port = {k: p.port for k, p in peers.items()}
        return "".join(k for k in "abc" if peers[k].requests), err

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
                self.assertEqual(sorted(h.lines_with(err, "zel_htc:")), sorted(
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
        self.assertEqual(len(h.lines_with(err, "zel_htc: Could not load the CAs of %s at start: "
                                          % path)), 1, err)
        errors = h.lines_with(err, "zel_htc: Error")
        self.assertEqual(len(errors), 3, err)
        for line in errors:
            self.assertTrue(line.endswith(": " + BAD_CA_FILE), line)


if __name__ == "__main__":
    unittest.main()
