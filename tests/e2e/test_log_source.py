"""Where the log comes from and how its end shows: the exit status for a log
read to its end, a damaged one and a stop signal, and the live log waited for
with -t off, said once when it is not there and once when it comes."""

import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest

from zeltest import peers, procs, records

STARTED, EXITING = procs.STARTED % procs.NTHREADS, procs.EXITING
RETRY = 0.5     # how often the toolkit looks for a live log that is not there


def waiting(log, cause="not there yet"):
    return "zel-agent: Waiting for the log file %s (%s)\n" % (log, cause)


def found(log):
    return "zel-agent: Log file %s found\n" % log


def read_pos(pid, path):
    """Where the process stands in its open file at path, or None."""
    fd_dir = "/proc/%d/fd" % pid
    try:
        for fd in os.listdir(fd_dir):
            if os.readlink(os.path.join(fd_dir, fd)) == path:
                with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                    return int(f.readline().split()[1])
    except OSError:
        pass
    return None


def stopped_in(agent, path, timeout=30.0):
    """Stops the agent with SIGSTOP once it has read some of path; the
    offset it has read up to, or None when it ended before."""
    deadline = time.monotonic() + timeout * procs.SLOW
    while agent.running() and time.monotonic() < deadline:
        if not read_pos(agent.pid, path):
            time.sleep(0.001)
            continue
        agent.signal(signal.SIGSTOP)
        pos = read_pos(agent.pid, path)
        if pos is None:
            agent.signal(signal.SIGCONT)
        return pos
    return None


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zel-source-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.solo = records.node_file(self.path("solo.conf"), [("eu", [("me", "127.0.0.1:1")])])

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def write(self, path, data):
        """Whole at once: a reader never sees the file half written."""
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.rename(path + ".tmp", path)
        return path

    def agent(self, args, **kw):
        a = procs.Agent(["-N", self.solo, "-m", "me"] + list(args), **kw)
        self.addCleanup(a.__exit__)
        return a


class Ends(Base):
    GOOD = records.encode_log(records.client_request(10, 11))
    CUT = records.encode_record(20, "ReqURL", "/cut/here")[:9]
    NO_NUL = struct.pack("<II", records.TAGS["ReqURL"] << 24, 20) + b"abcd"  # length 0

    def test_exit_status_for_every_end(self):
        at = len(self.GOOD)
        cases = [
            ("-r read to its end", "r", self.GOOD, 0, None),
            ("-r cut in a record", "r", self.GOOD + self.CUT, 1,
             "truncated record at offset %d\n" % at),
            ("-r corrupt record", "r", self.GOOD + self.NO_NUL, 1,
             "corrupt record at offset %d (record without payload NUL)\n" % at),
            ("-r - not a log", "stdin", b"no log at all\n", 1, "(stdin): not a log file\n"),
            ("-d read to its end", "d", self.GOOD, 0, None),
            ("-d corrupt record", "d", self.GOOD + self.NO_NUL, 1,
             "corrupt record at offset %d (record without payload NUL)\n" % at),
        ]
        for name, how, data, want, msg in cases:
            with self.subTest(name):
                if how == "stdin":
                    a = self.agent(["-r", "-"], stdin=subprocess.PIPE)
                    a.feed(data)
                    a.end_feed()
                elif how == "r":
                    a = self.agent(["-r", self.write(self.path("f.log"), data)])
                else:
                    self.write(self.path("inst", "qsl.log"), data)
                    a = self.agent(["-n", self.path("inst"), "-d"])
                rc = a.wait()
                err = a.stderr()
                self.assertEqual(rc, want, err)
                # The damage is said, and the shutdown is the usual one.
                self.assertTrue(err.startswith(STARTED) and err.endswith(EXITING), err)
                if msg is None:
                    self.assertEqual(err, STARTED + EXITING)
                else:
                    self.assertEqual(err.count(msg), 1, err)

    def test_file_shrinking_while_read(self):
        # Mend: a file mapped for reading and cut meanwhile killed the agent
        # with SIGBUS. The agent is stopped while it reads the file, short of
        # its end, the file cut below what it has read, and let go.
        loggen = os.path.join(procs.BUILD, "bin", "bench_loggen")
        log = self.path("big.log")
        for mb in (100, 300, 900):
            with self.subTest(mb=mb):
                subprocess.run([loggen, "mix", log, str(mb)], check=True,
                               stdout=subprocess.DEVNULL, timeout=300)
                size = os.path.getsize(log)
                a = self.agent(["-r", log])
                pos = stopped_in(a, log)
                if pos is None or pos >= size:
                    if pos is not None:
                        a.signal(signal.SIGCONT)
                    self.assertEqual(a.wait(120), 0, a.stderr())
                    continue
                os.truncate(log, pos // 2)
                a.signal(signal.SIGCONT)
                rc = a.wait(120)
                err = a.stderr()
                self.assertEqual(rc, 1, err)
                self.assertEqual(err.count("zel-agent: %s: file shrank while read\n" % log), 1, err)
                self.assertTrue(err.startswith(STARTED) and err.endswith(EXITING), err)
                return
        self.fail("the agent read every log to its end before it could be stopped")

    def test_stop_signal_gives_0(self):
        # Following a live log that turned out damaged: it is waited on to
        # be replaced, which is no failure.
        log = self.write(self.path("inst", "qsl.log"), records.encode_log([]))
        a = self.agent(["-n", self.path("inst")])
        self.assertTrue(a.wait_out("zel-agent: Started", stream="stderr"), a.stderr())
        # Attached before it said it started: what is appended is read.
        with open(log, "ab") as f:
            f.write(self.NO_NUL)
        replaced = "qsl.log: waiting for the log to be replaced\n"
        self.assertTrue(a.wait_out(replaced, stream="stderr"), a.stderr())
        self.assertEqual(a.stop(), 0)
        self.assertTrue(a.stderr().endswith(EXITING), a.stderr())

        # Waiting with -t off for a log that is not there, or not written yet.
        os.mkdir(self.path("empty"))
        open(self.path("empty", "qsl.log"), "wb").close()
        for inst, cause in (("typo", "not there yet"), ("empty", "log header not written yet")):
            with self.subTest(inst):
                log = self.path(inst, "qsl.log")
                a = self.agent(["-n", self.path(inst), "-t", "off"])
                self.assertTrue(a.wait_out(waiting(log, cause), stream="stderr"), a.stderr())
                self.assertEqual(a.stop(), 0)
                self.assertEqual(a.stderr(), STARTED + waiting(log, cause) + EXITING)


class Wait(Base):
    def test_missing_instance_said_once_then_found_and_replicated(self):
        with peers.Peer() as peer:
            nodes = records.node_file(self.path("nodes.conf"), [
                ("eu", [("me", "127.0.0.1:1"), ("peer", "%s:%d" % (peer.addr, peer.port))])])
            inst = self.path("typo")
            log = os.path.join(inst, "qsl.log")
            a = procs.Agent(["-N", nodes, "-m", "me", "-n", inst, "-t", "off", "-v", "2"])
            self.addCleanup(a.__exit__)
            self.assertTrue(a.wait_out(waiting(log), stream="stderr"), a.stderr())

            # Every hang-up is served between two looks for the log, and
            # wakes the wait early: several more looks, and periods between.
            loaded = "zel-agent: New configuration loaded\n"
            for n in range(1, 4):
                a.signal(signal.SIGHUP)
                self.assertTrue(procs.wait_for(lambda: a.stdout().count(loaded) >= n), a.stdout())
            time.sleep(3 * RETRY)
            self.assertEqual(a.stderr(), STARTED + waiting(log))

            self.write(log, records.encode_log([]))
            self.assertTrue(a.wait_out(found(log), stream="stderr"), a.stderr())
            # Attached: what is appended from now on is read.
            with open(log, "ab") as f:
                f.write(records.encode_log(records.client_request(10, 11, url="/after"), header=False))
            got = peer.wait_requests(1)
            self.assertEqual([r.target for r in got], ["/after"])
            self.assertEqual(a.stop(), 0)
            self.assertEqual(a.stderr(), STARTED + waiting(log) + found(log) + EXITING)


class Unsafe(Base):
    def test_live_log_others_may_write(self):
        # Records another user wrote would leave with the token: such a log
        # is waited on as one that is not there, and read once it will do.
        inst = self.path("inst")
        log = self.write(os.path.join(inst, "qsl.log"), records.encode_log([]))
        cause = "group or others may write it (mode 0666)"
        os.chmod(log, 0o666)
        a = self.agent(["-n", inst, "-t", "0"])
        self.assertEqual(a.wait(), 1)
        self.assertEqual(a.stderr(), "zel-agent: Cannot open %s: %s\n" % (log, cause))
        a = self.agent(["-n", inst, "-t", "off"])
        self.assertTrue(a.wait_out(waiting(log, cause), stream="stderr"), a.stderr())
        os.chmod(log, 0o640)
        self.assertTrue(a.wait_out(found(log), stream="stderr"), a.stderr())
        self.assertEqual(a.stop(), 0)
        self.assertEqual(a.stderr(), STARTED + waiting(log, cause) + found(log) + EXITING)


@unittest.skipUnless(procs.can_use_own_dev_log(), procs.OWN_DEV_LOG)
class DaemonWait(procs.DaemonCase):
    """With -D standard error is /dev/null: the wait is said in syslog. The
    agent runs beside a syslog socket of the test."""

    def test_wait_and_find_in_syslog(self):
        pidfile = os.path.join(self.dir, "agent.pid")
        inst = os.path.join(self.dir, "typo")
        log = os.path.join(inst, "qsl.log")
        p = self.start(["-D", "-N", self.nodes, "-m", "me", "-n", inst, "-t", "off",
                        "-P", pidfile])
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"", b""))
        self.assertTrue(procs.wait_for(lambda: os.path.exists(pidfile)
                                    and procs.read_text(pidfile).endswith("\n")))
        self.pid = int(procs.read_text(pidfile))
        err = (16 << 3 | 3, "zel-agent[%d]" % self.pid)     # LOG_LOCAL0, LOG_ERR
        self.assertEqual(self.message(waiting(log)), err)
        os.mkdir(inst)
        records.write_log(log + ".tmp", [])
        os.rename(log + ".tmp", log)
        # The end of the wait and the stop are no fault: notices.
        notice = (16 << 3 | 5, err[1])
        self.assertEqual(self.message(found(log)), notice)
        self.assertEqual(self.signal_for(signal.SIGTERM, EXITING), notice)


if __name__ == "__main__":
    unittest.main()
