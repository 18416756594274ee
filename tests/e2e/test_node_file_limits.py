"""A node file that is no regular file, on the real agent: refused at once at
start and on a reload, which neither waits for a writer nor reads without
end, while replication goes on with the running map."""

import os
import shutil
import signal
import tempfile
import unittest

from zeltest import procs, records

NOT_REGULAR = "Problem reading %s (not a regular file)\n"


def vm_rss_kb(pid):
    """0 once the process has ended."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except FileNotFoundError:
        pass
    return 0


class RefusedReload(procs.AgentCase):

    def test_fifo_and_device_keep_the_running_map(self):
        p = self.peer()
        good = [("x", [("me", "127.0.0.1:1"), ("p", "127.0.0.1:%d" % p.port)])]
        self.start(good)
        self.wait_status(lambda d: True)
        self.feed.request("/before")
        self.assertEqual(len(p.wait_requests(1)), 1)
        # Nothing of a device is read: a few pages more at most.
        limit = vm_rss_kb(self.agent.pid) + 16 * 1024

        kinds = [("FIFO without writer", os.mkfifo),
                 ("symlink to /dev/zero", lambda path: os.symlink("/dev/zero", path))]
        for i, (what, make) in enumerate(kinds, 1):
            with self.subTest(what):
                os.unlink(self.nodes)
                make(self.nodes)
                before = self.agent.stderr()
                self.agent.signal(signal.SIGHUP)
                # A load that reads the device grows without end: no
                # waiting on for it.
                procs.wait_for(lambda: vm_rss_kb(self.agent.pid) > limit or
                            records.status_ints(self.status).get("n_reload_total") == i)
                self.assertLess(vm_rss_kb(self.agent.pid), limit)
                st = self.wait_status(lambda d: d["n_reload_total"] == str(i))
                self.check_head(st, n_reload_total=i, n_reload_failed=i)
                self.assertEqual(records.backlog_lines(st), [("p", 0)])
                self.assertTrue(procs.wait_for(lambda: len(self.agent.stderr()) > len(before)))
                self.assertEqual(self.agent.stderr()[len(before):], NOT_REGULAR % self.nodes)
                self.feed.request("/after/%d" % i)
                self.assertEqual(len(p.wait_requests(i + 1)), i + 1)
                self.assertLess(vm_rss_kb(self.agent.pid), limit)

        # The main loop is free: a regular file loads again, and a
        # termination signal ends the agent.
        records.node_file(self.nodes + ".new", good)
        os.rename(self.nodes + ".new", self.nodes)
        self.agent.signal(signal.SIGHUP)
        st = self.wait_status(lambda d: d["n_reload_total"] == "3")
        self.check_head(st, n_reload_total=3, n_reload_failed=2)
        self.assertEqual(self.agent.stop(timeout=5), 0)
        err = self.agent.stderr()
        self.assertFalse(records.sanitizer_report(err), err)
        self.assertTrue(err.endswith("Exiting.\n"), err)
        self.assertEqual([r.target for r in p.requests], ["/before", "/after/1", "/after/2"])


class RefusedAtStart(unittest.TestCase):

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zel-limits-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_no_regular_file_exits_1(self):
        fifo = os.path.join(self.dir, "nodes.fifo")
        os.mkfifo(fifo)
        zero = os.path.join(self.dir, "nodes.zero")
        os.symlink("/dev/zero", zero)
        for path in (fifo, zero):
            with self.subTest(path):
                a = procs.Agent(["-m", "me", "-N", path])
                self.addCleanup(a.__exit__)
                # Neither waiting in the open nor growing on the device.
                procs.wait_for(lambda: a.proc.poll() is not None or
                            vm_rss_kb(a.pid) > 256 * 1024)
                self.assertIsNotNone(a.proc.poll(), "the agent is still loading")
                self.assertEqual(a.wait(), 1)
                self.assertEqual((a.stdout(), a.stderr()), ("", NOT_REGULAR % path))


if __name__ == "__main__":
    unittest.main()
