"""zel-nginx-log stopped or killed while requests go on, and started again
with its state file (-p); and its live log's disk full while requests go on.
Every stored object reaches the peer: once after a stop, and after a kill -9
the ones written twice are those counted as replayed."""

import collections
import ctypes
import os
import shutil
import subprocess
import threading
import unittest

from zeltest import cluster, nginx, procs


def counters(stdout):
    """The exit line's counters."""
    words = stdout.split()
    return {words[i]: int(words[i + 1]) for i in range(0, len(words) - 1, 2)}


class Node(unittest.TestCase):
    """An origin, a cache node, a recording peer, a live log directory of the
    test's (live) and the agent following it; sources started by the test."""

    def setUp(self):
        cluster.node_world(self, "zel-ngxrestart-")
        self.live = self.live_dir()
        self.pos = os.path.join(self.tmp, "position")

    def live_dir(self):
        live = os.path.join(self.tmp, "live")
        os.mkdir(live, 0o750)
        nginx.give(live)
        return live

    def source(self, *args):
        src = cluster.LogSource(self.node, ("-p", self.pos) + args, live=self.live)
        self.addCleanup(src.close)
        return src

    def agent(self):
        return cluster.agent_to_peer(self, self.node, self.peer, self.live, status=False).agent

    def received(self):
        with self.peer.lock:
            return collections.Counter(r.target for r in self.peer.requests)


class Restart(Node):
    def test_stopped_or_killed_mid_stream(self):
        src = self.source()
        agent = self.agent()
        for how in ("stop", "kill"):
            with self.subTest(how=how):
                if src.proc.poll() is not None:
                    src = self.source()
                before = ["/max-age/%s-a%d" % (how, i) for i in range(600)]
                down = ["/max-age/%s-b%d" % (how, i) for i in range(100)]
                after = ["/max-age/%s-c%d" % (how, i) for i in range(100)]
                done = threading.Event()
                t = threading.Thread(target=lambda: (cluster.load(self.node, before), done.set()))
                t.start()
                # Mid-stream: some reached the peer, more are coming.
                self.assertTrue(procs.wait_for(lambda: sum(self.received().values()) >= 100))
                if how == "stop":
                    self.assertEqual(src.stop(), 0, src.stderr())
                else:
                    src.proc.kill()
                    src.proc.wait()
                t.join(120 * procs.SLOW)
                self.assertTrue(done.is_set())
                # Logged while no source runs.
                cluster.load(self.node, down)
                again = self.source()
                cluster.load(self.node, after)
                sent = before + down + after
                # Replayed requests count among the peer's: every object
                # first, then the total with the repeats.
                self.assertTrue(procs.wait_for(lambda: set(self.received()) >= set(sent),
                                            60 * procs.SLOW), sorted(set(sent) - set(self.received())))
                self.assertEqual(again.stop(), 0, again.stderr())
                replayed = counters(again.stdout())["replayed"]
                procs.wait_for(lambda: sum(self.received().values()) >= len(sent) + replayed,
                            10 * procs.SLOW)
                got = self.received()
                self.assertEqual(sorted(got), sorted(sent))
                twice = sum(n - 1 for n in got.values())
                self.assertEqual(twice, replayed)
                if how == "stop":
                    self.assertEqual(replayed, 0)
                self.assertRegex(again.stderr(), r"resumed at offset \d+, %d requests written "
                                 "again" % replayed)
                with self.peer.lock:
                    self.peer.requests.clear()
                src = again
        self.assertEqual(agent.stop(), 0, agent.stderr())


libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS = 0x00020000


def own_mounts():
    """Whether this process now has a mount namespace of its own, in which
    its tmpfs mounts are seen by its children alone."""
    if os.geteuid() != 0 or not shutil.which("mount"):
        return False
    if libc.unshare(CLONE_NEWNS) != 0:
        return False
    return subprocess.run(["mount", "--make-rprivate", "/"], capture_output=True).returncode == 0


class FullDisk(Node):
    """The live log on a tmpfs of a few hundred KiB, filled by a file of the
    test's, which is removed later: space returns."""

    def live_dir(self):
        if not own_mounts():
            self.skipTest("needs root and a mount namespace (unshare) for a small tmpfs")
        live = os.path.join(self.tmp, "live")
        os.mkdir(live)
        uid = 0 if nginx.RUN_AS is None else __import__("pwd").getpwnam(nginx.RUN_AS).pw_uid
        p = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=0750,uid=%d" % uid,
                            "tmpfs", live], capture_output=True, text=True)
        if p.returncode != 0:
            self.skipTest("cannot mount a tmpfs: " + p.stderr)
        self.addCleanup(subprocess.run, ["umount", "-l", live])
        return live

    def fill(self, leave):
        """A file that leaves about `leave` bytes of the tmpfs free."""
        st = os.statvfs(self.live)
        filler = os.path.join(self.live, "filler")
        with open(filler, "ab") as f:
            f.write(b"x" * max(0, st.f_bavail * st.f_frsize - leave))
        return filler

    def test_records_wait_for_space(self):
        src = self.source()
        agent = self.agent()
        first = ["/max-age/first%d" % i for i in range(20)]
        cluster.load(self.node, first)
        self.peer.wait_requests(len(first), timeout=30)
        filler = self.fill(16 << 10)
        held = ["/max-age/held%d" % i for i in range(300)]
        cluster.load(self.node, held)
        self.assertTrue(procs.wait_for(lambda: "No space left on device" in src.stderr()),
                        src.stderr())
        self.assertIsNone(src.proc.poll())
        os.unlink(filler)
        self.assertTrue(procs.wait_for(lambda: "written again" in src.stderr()), src.stderr())
        later = ["/max-age/later%d" % i for i in range(20)]
        cluster.load(self.node, later)
        sent = first + held + later
        self.peer.wait_requests(len(sent), timeout=60)
        self.assertEqual(src.stop(), 0, src.stderr())
        self.assertEqual(agent.stop(), 0, agent.stderr())
        got = self.received()
        self.assertEqual(sorted(got), sorted(sent))
        self.assertEqual([p for p, n in got.items() if n != 1], [])
        c = counters(src.stdout())
        self.assertEqual((c["dropped"], c["replayed"]), (0, 0))
        err = src.stderr().splitlines()
        log = os.path.join(self.live, "qsl.log")
        said = [l for l in err if "write error" in l]
        self.assertEqual(said, ["zel-nginx-log: %s: write error: No space left on device: "
                                "holding the records, trying again every 1 s" % log])
        self.assertEqual(len([l for l in err if "written again" in l]), 1, err)
        self.assertRegex(src.stderr(), r"%s: written again after [\d.]+ s, 0 requests "
                         "dropped" % log)


if __name__ == "__main__":
    unittest.main()
