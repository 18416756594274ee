"""Misses under load on a real nginx node while its access log is rotated
the way logrotate does it (renamed, then USR1 to nginx) and its live log is
replaced again and again for its size: every object reaches the peer once,
none is lost and none is sent twice."""

import os
import signal
import threading
import time
import unittest

from zeltest import cluster, procs, records

MISSES = 1200
CLIENTS = 4
ROTATIONS = 4
ASK = {"Accept-Encoding": "gzip"}


class Rotation(unittest.TestCase):
    def test_nothing_lost_or_repeated(self):
        why = cluster.missing()
        if why is not None:
            self.skipTest(why)
        # The smallest live log the source takes: replaced every few dozen
        # requests.
        cl = cluster.Cluster([("paris", [("a", "127.0.25.11")]), ("london", [("b", "127.0.25.12")])],
                        origin_addr="127.0.25.10", log_args=("-S", "64k"))
        self.addCleanup(cl.cleanup)
        self.addCleanup(cl.stop)
        cl.start()
        a, b = cl.node("a"), cl.node("b")
        paths = ["/max-age/rot-%d" % i for i in range(MISSES)]
        live = os.path.join(a.live, "qsl.log")
        lock = threading.Lock()
        todo = list(reversed(paths))
        done = []
        failed = []
        deadline = time.monotonic() + 120 * procs.SLOW

        def client():
            while time.monotonic() < deadline:
                with lock:
                    if not todo:
                        return
                    p = todo.pop()
                try:
                    status, hdrs, _ = a.request(p, headers=ASK)
                    ok = status == 200 and hdrs.get("x-cache-status") == "MISS"
                except OSError as e:
                    ok, hdrs = False, {"error": str(e)}
                with lock:
                    (done if ok else failed).append((p, hdrs))

        threads = [threading.Thread(target=client) for _ in range(CLIENTS)]
        for t in threads:
            t.start()
        inodes = set()
        rotated = 0
        while any(t.is_alive() for t in threads):
            with lock:
                n = len(done)
            try:
                inodes.add(os.stat(live).st_ino)
            except FileNotFoundError:
                pass
            if rotated < ROTATIONS and n >= (rotated + 1) * MISSES // (ROTATIONS + 1):
                rotated += 1
                os.rename(a.access, "%s.%d" % (a.access, rotated))
                a.nginx.signal(signal.SIGUSR1)
            time.sleep(0.005)
        for t in threads:
            t.join()
        self.assertEqual((len(done), failed), (MISSES, []))
        self.assertEqual(rotated, ROTATIONS)
        # nginx writes a new access log after each rotation.
        self.assertTrue(procs.wait_for(lambda: os.path.exists(a.access)))

        got = lambda: [u for u, sender in b.replications() if sender == "a"]

        def all_sent():
            # The log source may still be catching up, and replacing its
            # live log, after the last client has finished.
            try:
                inodes.add(os.stat(live).st_ino)
            except FileNotFoundError:
                pass
            return len(got()) >= MISSES
        # Said on failure: n_insert below n_trans on a is a line that the
        # log source handed on as a fetch that stored nothing.
        self.assertTrue(procs.wait_for(all_sent, 60),
                        "%d of %d; not sent: %s; a: %s" % (
                            len(got()), MISSES, sorted(set(paths) - set(got()))[:10],
                            records.read_status(a.status)))
        self.assertGreater(len(inodes), 2, "the live log was not replaced")
        self.assertTrue(procs.wait_for(lambda: a.agent_counter("n_req_total") == MISSES),
                        records.read_status(a.status))
        self.assertEqual((a.agent_counter("n_req_failed"), a.agent_counter("n_dropped")), (0, 0))
        stopped = cl.stop()
        self.assertEqual(stopped["a"]["agent"], 0, a.agent.stderr())
        self.assertEqual(stopped["a"]["log_source"], 0, a.log_source.stderr())
        self.assertEqual(sorted(got()), sorted(paths))
        self.assertEqual([p for p in paths if not b.cached(p)], [])
        self.assertEqual(sum(cl.origin.count(p) for p in paths), MISSES)


if __name__ == "__main__":
    unittest.main()
