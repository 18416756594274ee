"""The live log's read position kept across restarts (-p position_file=), on
the real binary: a kill -9 while a peer is frozen repeats what it may not
have got, a position of a log rotated away starts the current one again,
and a live log that stands still is said (-p log_stall=)."""

import os
import shutil
import signal
import tempfile
import threading
import unittest

from zeltest import peers, procs, records


def read_pos(path):
    """The position file as a dict of its key=value lines, or None."""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    if not lines or lines[0] != "zel-agent position 1":
        return None
    return {k: v for k, _, v in (l.partition("=") for l in lines[1:])}


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zel-pos-")
        self.inst = os.path.join(self.dir, "inst")
        os.mkdir(self.inst)
        self.log = records.write_log(os.path.join(self.inst, "qsl.log"), [])
        self.pos = os.path.join(self.dir, "position")
        self.status = os.path.join(self.dir, "status")
        self.starts = []        # byte offset of each request's group
        self.sent = 0
        self.peers = []

    def tearDown(self):
        for p in self.peers:
            p.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def peer(self, **kw):
        p = peers.Peer(**kw)
        self.peers.append(p)
        return p

    def append(self, n):
        """n more replicable requests at the live log's end, /obj/0 on."""
        with open(self.log, "ab") as f:
            for _ in range(n):
                i = self.sent
                self.starts.append(f.tell())
                f.write(records.encode_log(records.client_request(1000 + 2 * i, 1001 + 2 * i,
                                                        url="/obj/%d" % i), header=False))
                self.sent += 1

    def agent(self, peer, *extra):
        nodes = records.node_file(os.path.join(self.dir, "nodes.conf"),
                             [("eu", [("me", "127.0.0.1:1"),
                                      ("p1", "%s:%d" % (peer.addr, peer.port))])])
        a = procs.Agent(["-N", nodes, "-m", "me", "-n", self.inst, "-s", self.status,
                      "-p", "stat_intvl=0", "-p", "position_file=" + self.pos] + list(extra))
        self.addCleanup(a.__exit__)
        self.assertTrue(a.wait_out("zel-agent: Started", stream="stderr"), a.stderr())
        return a

    def urls(self, peer):
        with peer.lock:
            return {r.line.split(" ")[1] for r in peer.requests}

    def all_urls(self):
        return {"/obj/%d" % i for i in range(self.sent)}


class Restart(Base):
    def test_kill_while_peer_frozen_repeats_what_it_may_not_have_got(self):
        gate = threading.Event()
        p = self.peer(gate=gate)
        a = self.agent(p, "-p", "nthreads=2")
        # No position yet: the first start attaches at the end, and says
        # where it stands as soon as it is attached.
        self.assertTrue(procs.wait_for(lambda: read_pos(self.pos) is not None), a.stderr())
        self.append(20)
        self.assertTrue(procs.wait_for(lambda: records.status_int(self.status, "n_insert") == 20),
                        a.stderr())
        # The peer holds two exchanges; the rest is queued: the position
        # stays at the first request while the read offset is at the end.
        end = os.path.getsize(self.log)
        self.assertTrue(procs.wait_for(lambda: (read_pos(self.pos) or {}).get("read") == str(end)))
        saved = read_pos(self.pos)
        self.assertEqual(int(saved["offset"]), self.starts[0], saved)
        self.assertTrue(procs.wait_for(lambda: p.held == 2))
        a.signal(signal.SIGKILL)
        a.wait()
        # Logged while the agent is down.
        self.append(5)
        gate.set()

        a = self.agent(p)
        self.assertTrue(procs.wait_for(lambda: self.urls(p) == self.all_urls(), 20.0),
                        (sorted(self.all_urls() - self.urls(p)), a.stderr()))
        # The 20 read before the crash are read again and counted; the
        # 5 logged meanwhile are new.
        self.assertTrue(procs.wait_for(lambda: records.status_int(self.status, "n_trans") == 25),
                        a.stderr())
        st = records.status_ints(self.status)
        self.assertEqual((st["n_replayed"], st["n_insert"], st["n_dropped"]), (20, 25, 0), st)
        # Once everything was answered the position moves to the end, and
        # a clean stop keeps it there: the next start repeats nothing.
        end = os.path.getsize(self.log)
        self.assertTrue(procs.wait_for(lambda: (read_pos(self.pos) or {}).get("offset") == str(end)),
                        read_pos(self.pos))
        self.assertEqual(a.stop(), 0)
        self.append(1)
        a = self.agent(p)
        self.assertTrue(procs.wait_for(lambda: records.status_int(self.status, "n_trans") == 1), a.stderr())
        self.assertEqual(records.status_int(self.status, "n_replayed"), 0)
        self.assertTrue(procs.wait_for(lambda: self.urls(p) == self.all_urls()))
        self.assertEqual(a.stop(), 0)
        self.assertFalse(records.sanitizer_report(a.stderr()), a.stderr())

    def test_position_of_a_log_gone_starts_the_current_one(self):
        p = self.peer()
        # A position saved for a file that was rotated away, and one that
        # is no position file at all.
        self.append(3)
        st = os.stat(self.log)
        rows = [
            ("gone", "dev=%d\nino=%d\n" % (st.st_dev, st.st_ino + 1000003),
             "it names a log that is gone (device %d inode %d), not %s (device %d inode %d)"
             % (st.st_dev, st.st_ino + 1000003, self.log, st.st_dev, st.st_ino)),
            ("corrupt", None, "not a position file"),
        ]
        for what, ident, cause in rows:
            with self.subTest(what):
                with open(self.pos, "w") as f:
                    if ident is None:
                        f.write("garbage\n")
                    else:
                        f.write("zel-agent position 1\n" + ident +
                                "prefix_len=8\nprefix_hash=0000000000000000\n"
                                "offset=8\nread=8\n")
                p.requests.clear()
                a = self.agent(p)
                self.assertTrue(procs.wait_for(lambda: self.urls(p) == self.all_urls()),
                                a.stderr())
                line = ("zel-agent: position file %s: %s; reading %s from its start\n"
                        % (self.pos, cause, self.log))
                self.assertIn(line, a.stderr())
                self.assertEqual(a.stderr().count("zel-agent: position file"), 1, a.stderr())
                self.assertEqual(a.stop(), 0)
                # The position now names the current file.
                self.assertEqual(read_pos(self.pos)["ino"], str(st.st_ino))

    def test_position_file_that_is_no_file_is_refused(self):
        p = self.peer()
        os.mkfifo(self.pos)
        nodes = records.node_file(os.path.join(self.dir, "nodes.conf"),
                             [("eu", [("me", "127.0.0.1:1"), ("p1", "%s:%d" % (p.addr, p.port))])])
        for args in (["-p", "position_file=" + self.pos], ["-K", "-p", "position_file=" + self.pos]):
            rc, out, err = procs.run_agent(["-N", nodes, "-m", "me", "-n", self.inst] + args)
            self.assertEqual(rc, 1, err)
            self.assertIn("Error: position file %s: not a regular file\n" % self.pos, err)


class Stall(Base):
    def test_stall_said_once_and_its_end(self):
        p = self.peer()
        a = self.agent(p, "-p", "log_stall=1")
        stall = "zel-agent: Live log %s: no new records for" % self.log
        again = "zel-agent: Live log %s: records again after" % self.log
        self.assertTrue(a.wait_out(stall, stream="stderr"), a.stderr())
        # Said once while it lasts: several more seconds of status reports.
        up = records.status_int(self.status, "uptime")
        self.assertTrue(procs.wait_for(lambda: records.status_int(self.status, "uptime") >= up + 3))
        self.assertEqual(a.stderr().count(stall), 1, a.stderr())
        self.append(1)
        self.assertTrue(a.wait_out(again, stream="stderr"), a.stderr())
        self.assertTrue(procs.wait_for(lambda: self.urls(p) == self.all_urls()))
        err = a.stderr()
        self.assertEqual(err.count(again), 1, err)
        self.assertLess(err.index(stall), err.index(again))
        self.assertEqual(a.stop(), 0)


if __name__ == "__main__":
    unittest.main()
