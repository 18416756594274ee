"""The files around zel-nginx-log while requests go on: its live log replaced
under load at a small size bound, nginx's access log renamed and reopened
(USR1) or truncated, and where reading starts. Every stored object reaches
the peer once: nothing lost, nothing repeated."""

import collections
import os
import signal
import struct
import threading
import unittest

from zeltest import cluster, nginx, procs


class Counted(cluster.NodeCase):
    def assert_each_once(self, paths):
        self.peer.wait_requests(len(paths), timeout=60)
        self.stop_all()
        got = collections.Counter(r.target for r in self.peer.requests)
        self.assertEqual(sorted(got), sorted(paths))
        self.assertEqual([p for p, n in got.items() if n != 1], [])


class LiveLogReplaced(Counted):
    # 64 KiB, the smallest bound: a replacement every 150 requests or so.
    source_args = ("-S", "64k")

    def test_replaced_under_load(self):
        paths = ["/max-age/%d" % i for i in range(1500)]
        self.assertEqual(cluster.load(self.node, paths), {200: len(paths)})
        self.assert_each_once(paths)
        replaced = int(self.source.stdout().split("replaced ")[1].split()[0])
        self.assertGreaterEqual(replaced, 5)
        # The bound, and at most what one quiet time held on top of it.
        self.assertLess(os.path.getsize(self.source.log), 2 * 64 * 1024)
        self.assertEqual(self.source.stderr(), "")


class AccessLogRotated(Counted):
    def test_renamed_and_reopened_or_truncated(self):
        first = ["/max-age/a%d" % i for i in range(300)]
        second = ["/max-age/b%d" % i for i in range(300)]
        third = ["/max-age/c%d" % i for i in range(300)]
        done = threading.Event()
        t = threading.Thread(target=lambda: (cluster.load(self.node, first), done.set()))
        t.start()
        # Rotated as logrotate does, while requests come: rename, then USR1.
        procs.wait_for(lambda: len(self.node.lines()) >= 100)
        os.rename(self.node.access, self.node.access + ".1")
        self.node.signal(signal.SIGUSR1)
        t.join(120 * procs.SLOW)
        self.assertTrue(done.is_set())
        self.assertTrue(procs.wait_for(lambda: os.path.exists(self.node.access)))
        cluster.load(self.node, second)
        # copytruncate: the same file from its start.
        self.peer.wait_requests(len(first) + len(second), timeout=60)
        os.truncate(self.node.access, 0)
        cluster.load(self.node, third)
        self.assert_each_once(first + second + third)
        with open(self.node.access + ".1", "rb") as f:
            old = f.read().count(b"\n")
        self.assertGreaterEqual(old, 100)


class StartPoint(unittest.TestCase):
    """Without -b only lines written after the start count; with -b the
    access log is read from its start. The agent follows a live log that
    zel-nginx-log replaces when it starts, and reads the new one whole."""

    def setUp(self):
        cluster.node_world(self, "zel-ngxstart-")

    def agent_on(self, live):
        # A live log from an earlier run, which the agent follows.
        with open(os.path.join(live, "qsl.log"), "wb") as f:
            f.write(b"QSLF" + struct.pack("<I", 1))
        return cluster.agent_to_peer(self, self.node, self.peer, live, status=False).agent

    def run_source(self, args, before, after):
        live = os.path.join(self.tmp, "live%d" % len(os.listdir(self.tmp)))
        os.mkdir(live)
        nginx.give(live)
        agent = self.agent_on(live)
        cluster.load(self.node, before)
        src = cluster.LogSource(self.node, args, live=live)
        self.addCleanup(src.close)
        cluster.load(self.node, after)
        return src, agent

    def test_end_then_start(self):
        early = ["/max-age/early%d" % i for i in range(20)]
        late = ["/max-age/late%d" % i for i in range(20)]
        src, agent = self.run_source((), early, late)
        self.peer.wait_requests(len(late), timeout=30)
        self.assertEqual(src.stop(), 0, src.stderr())
        self.assertEqual(agent.stop(), 0)
        self.assertEqual(sorted(r.target for r in self.peer.requests), sorted(late))
        # From the start: the early misses too, whose objects are still
        # the ones nginx stored for them.
        with self.peer.lock:
            self.peer.requests.clear()
        src, agent = self.run_source(("-b",), [], [])
        self.peer.wait_requests(len(early) + len(late), timeout=30)
        self.assertEqual(src.stop(), 0, src.stderr())
        self.assertEqual(agent.stop(), 0)
        self.assertEqual(sorted(r.target for r in self.peer.requests), sorted(early + late))


if __name__ == "__main__":
    unittest.main()
