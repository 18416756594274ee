"""The status file of the real agent: its text for known states, the tick,
and reports that cannot be written."""

import os
import shutil
import signal
import time
import unittest

from zeltest.procs import NTHREADS, SLOW, STARTED, AgentCase, run_agent, wait_for
from zeltest.records import backlog_lines, node_file


class StatusText(AgentCase):

    def test_no_peers(self):
        self.start([("x", [("me", "127.0.0.1:1")])])
        st = self.wait_status(lambda d: True)
        self.check_head(st, last_reload_time=0, nodename="me", n_trans=0,
                        n_insert=0, n_dropped=0, n_req_total=0,
                        n_req_failed=0, n_reload_total=0, n_reload_failed=0,
                        n_backlog=0)
        self.assertEqual(backlog_lines(st), [])
        err = self.finish()
        self.assertEqual(err, STARTED % NTHREADS + "Exiting.\n")

    # Without workers nothing leaves the queues, so the backlogs show the
    # distribution: every peer of the own cluster b, the one node of d, and
    # the nodes of a in rotation; backlog_max 2 drops the oldest.
    def test_several_clusters_with_backlog(self):
        self.start([("a", [("a1", "127.0.0.1:1"), ("a2", "127.0.0.1:2")]),
                    ("b", [("me", "127.0.0.1:3"), ("b1", "127.0.0.1:4")]),
                    ("c", []),
                    ("d", [("d1", "127.0.0.1:5")])],
                   "-p", "nthreads=0", "-p", "backlog_max=2")
        st = self.wait_status(lambda d: True)
        self.assertEqual(backlog_lines(st), [("d1", 0), ("b1", 0), ("a2", 0), ("a1", 0)])
        for i in range(3):
            self.feed.request("/obj/%d" % i)
        st = self.wait_status(lambda d: d["n_insert"] == "3")
        self.check_head(st, last_reload_time=0, nodename="me", n_trans=3,
                        n_insert=3, n_dropped=2, n_req_total=0,
                        n_req_failed=0, n_reload_total=0, n_reload_failed=0,
                        n_backlog=7)
        self.assertEqual(backlog_lines(st), [("d1", 2), ("b1", 2), ("a1", 2), ("a2", 1)])
        err = self.finish()
        self.assertEqual(err.count("Warning: d1's backlog is full (node too slow?). "
                                   "Increasing n_dropped.\n"), 1)
        self.assertEqual(err.count("Warning: b1's backlog is full (node too slow?). "
                                   "Increasing n_dropped.\n"), 1)

    def test_after_refused_and_successful_reload(self):
        three = [("a", [("a1", "127.0.0.1:1"), ("a2", "127.0.0.1:2")]),
                 ("b", [("me", "127.0.0.1:3"), ("b1", "127.0.0.1:4")]),
                 ("c", [("c1", "127.0.0.1:5")])]
        self.start(three)
        st = self.wait_status(lambda d: True)
        self.check_head(st, last_reload_time=0, n_reload_total=0, n_reload_failed=0)
        before = backlog_lines(st)
        self.assertEqual(before, [("c1", 0), ("b1", 0), ("a2", 0), ("a1", 0)])

        node_file(self.nodes, [("a", [("a1", "127.0.0.1:1")])])
        t1 = int(time.time())
        self.agent.signal(signal.SIGHUP)
        st = self.wait_status(lambda d: d["n_reload_total"] == "1")
        self.check_head(st, n_reload_total=1, n_reload_failed=1, nodename="me")
        self.assertGreaterEqual(int(dict(st)["last_reload_time"]), t1)
        self.assertLessEqual(int(dict(st)["last_reload_time"]), int(dict(st)["time"]))
        self.assertEqual(backlog_lines(st), before)

        node_file(self.nodes, [("a", [("a1", "127.0.0.1:1"), ("a3", "127.0.0.1:6")]),
                               ("b", [("me", "127.0.0.1:3")]),
                               ("c", [("c1", "127.0.0.1:5"), ("c2", "127.0.0.1:7")])])
        t2 = int(time.time())
        self.agent.signal(signal.SIGHUP)
        st = self.wait_status(lambda d: d["n_reload_total"] == "2")
        self.check_head(st, n_reload_total=2, n_reload_failed=1, n_backlog=0)
        self.assertGreaterEqual(int(dict(st)["last_reload_time"]), t2)
        # clusters in file order now, nodes still reversed; b1 is gone
        self.assertEqual(backlog_lines(st), [("a3", 0), ("a1", 0), ("c2", 0), ("c1", 0)])
        err = self.finish()
        self.assertEqual(err.count('zel-agent: Could not find "me" in config file\n'), 1)


class StatusTick(AgentCase):

    def test_interval_zero_reports_every_tick(self):
        self.start([("x", [("me", "127.0.0.1:1")])])
        # Every report is a new file; holding each version open keeps its
        # inode number from being reused.
        held, seen = [], set()

        def count():
            try:
                fd = os.open(self.status, os.O_RDONLY)
            except FileNotFoundError:
                return False
            ino = os.fstat(fd).st_ino
            if ino in seen:
                os.close(fd)
            else:
                seen.add(ino)
                held.append(fd)
            return len(seen) >= 4
        try:
            self.assertTrue(wait_for(count, 10.0, step=0.05), len(seen))
        finally:
            for fd in held:
                os.close(fd)
        self.finish()

    # Many peers make a long report; a reader in a tight loop must only
    # ever see whole ones.
    def test_reader_sees_whole_reports(self):
        nodes = [("me", "127.0.0.1:1")] + [("peer-%03d" % i, "127.0.0.1:%d" % (1000 + i))
                                           for i in range(400)]
        self.start([("x", nodes)], "-p", "nthreads=0")
        self.wait_status(lambda d: True)
        reads, bad = 0, None
        end = time.monotonic() + 2.0 * SLOW
        while time.monotonic() < end and bad is None:
            with open(self.status) as f:
                text = f.read()
            reads += 1
            lines = text.splitlines()
            keys = [l.partition("=")[0] for l in lines]
            if (not text.endswith("\n") or len(lines) != len(self.HEAD) + 401 + 7 * 400 + 2
                    or keys[:len(self.HEAD)] != self.HEAD
                    or keys[-2:] != ["last_record_time", "n_unreachable"]):
                bad = text
        self.assertIsNone(bad)
        self.assertGreater(reads, 10)
        self.finish()


class StatusWriteFailures(AgentCase):

    def check_stderr_only(self, err, msg):
        for line in err.splitlines(keepends=True):
            self.assertIn(line, (STARTED % NTHREADS, "Exiting.\n", msg), err)
        self.assertGreaterEqual(err.count(msg), 2, err)

    def wait_count(self, msg, n):
        self.assertTrue(wait_for(lambda: self.agent.stderr().count(msg) >= n),
                        self.agent.stderr())

    # No report can be written, yet the agent goes on replicating. The
    # directory goes away after the start (a missing one refuses the start).
    def mkstemp_case(self, make_bad, cause):
        p = self.peer()
        sub = os.path.join(self.dir, "sub")
        os.mkdir(sub)
        status = os.path.join(sub, "status")
        self.start([("x", [("me", "127.0.0.1:1"), ("p", "127.0.0.1:%d" % p.port)])],
                   stat_file=status)
        wait_for(lambda: os.path.exists(status))
        shutil.rmtree(sub)
        make_bad(sub)
        msg = "Error: mkstemp: %s: %s\n" % (cause, status)
        self.wait_count(msg, 2)
        self.feed.request("/during")
        self.assertEqual(len(p.wait_requests(1)), 1)
        self.check_stderr_only(self.finish(), msg)
        self.assertEqual(sorted(os.listdir(self.dir)),
                         sorted(["feed.fifo", "nodes.conf"] + (["sub"] if os.path.exists(sub) else [])))

    def test_mkstemp_failure_missing_directory(self):
        self.mkstemp_case(lambda sub: None, "No such file or directory")

    def test_mkstemp_failure_file_as_directory(self):
        self.mkstemp_case(lambda sub: open(sub, "w").close(), "Not a directory")

    def test_bad_directory_refuses_the_start(self):
        for rel, cause in (("missing/status", "No such file or directory"),
                           ("nodes.conf/status", "not a directory")):
            with self.subTest(rel=rel):
                node_file(self.nodes, [("x", [("me", "127.0.0.1:1")])])
                rc, out, err = run_agent(["-N", self.nodes, "-m", "me", "-r", "/dev/null",
                                          "-s", os.path.join(self.dir, rel)])
                d = os.path.dirname(os.path.join(self.dir, rel))
                self.assertEqual((rc, err), (1, "Error: status file directory %s: %s\n"
                                             % (d, cause)))

    def test_rename_failure_leaves_nothing(self):
        sub = os.path.join(self.dir, "status.d")
        os.mkdir(sub)
        with open(os.path.join(sub, "keep"), "w") as f:
            f.write("keep\n")
        self.start([("x", [("me", "127.0.0.1:1")])], stat_file=sub)
        msg = "Error: rename: Is a directory: %s\n" % sub
        self.wait_count(msg, 3)
        self.check_stderr_only(self.finish(), msg)
        self.assertEqual(sorted(os.listdir(self.dir)), ["feed.fifo", "nodes.conf", "status.d"])
        self.assertEqual(os.listdir(sub), ["keep"])


if __name__ == "__main__":
    unittest.main()
