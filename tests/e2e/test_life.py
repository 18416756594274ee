"""The agent's life on the real binary: start, run on a log, stop on a signal,
output streams, syslog with -D, the PID file and the hidden token."""

import os
import re
import shutil
import signal
import tempfile
import unittest

from zeltest import procs, records

STARTED, EXITING = procs.STARTED, procs.EXITING


class Life(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zel-life-")
        # The own node alone: nothing is ever sent anywhere.
        self.solo = records.node_file(self.path("solo.conf"), [("eu", [("me", "127.0.0.1:1")])])
        self.log = records.write_log(self.path("empty.log"), [])
        self.inst = self.path("inst")
        os.mkdir(self.inst)
        records.write_log(os.path.join(self.inst, "qsl.log"), [])

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def live(self, *extra):
        """The agent on the live log of self.inst; returns once it runs."""
        a = procs.Agent(["-N", self.solo, "-m", "me", "-n", self.inst] + list(extra))
        self.addCleanup(a.__exit__)
        self.assertTrue(a.wait_out("zel-agent: Started", stream="stderr"), a.stderr())
        return a

    def test_log_run_ends_with_exiting(self):
        rc, out, err = procs.run_agent(["-N", self.solo, "-m", "me", "-r", self.log, "-v", "0"])
        self.assertEqual((rc, out, err), (0, "", STARTED % procs.NTHREADS + EXITING))

        # A log with a client request and its fetch ends the same way.
        recs = records.client_request(10, bereq=11) + records.client_request(20)
        log = records.write_log(self.path("some.log"), recs)
        rc, out, err = procs.run_agent(["-N", self.solo, "-m", "me", "-r", log])
        self.assertEqual(rc, 0, err)
        self.assertTrue(err.startswith(STARTED % procs.NTHREADS), err)
        self.assertTrue(err.endswith(EXITING), err)

    def test_head_of_live_log_with_d(self):
        recs = records.client_request(10, bereq=11)
        records.write_log(os.path.join(self.inst, "qsl.log"), recs)
        rc, out, err = procs.run_agent(["-N", self.solo, "-m", "me", "-n", self.inst, "-d"])
        self.assertEqual(rc, 0, err)
        self.assertTrue(err.startswith(STARTED % procs.NTHREADS) and err.endswith(EXITING), err)

    def test_termination_signal_ends_live_run(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig):
                a = self.live()
                self.assertIsNone(a.proc.poll())
                a.signal(sig)
                self.assertEqual(a.wait(), 0)
                self.assertEqual(a.stderr(), STARTED % procs.NTHREADS + EXITING)
                self.assertEqual(a.stdout(), "")

    def test_no_workers(self):
        rc, out, err = procs.run_agent(["-N", self.solo, "-m", "me", "-r", self.log,
                                     "-p", "nthreads=0"])
        self.assertEqual((rc, out, err), (0, "", STARTED % 0 + EXITING))

    def test_levels_reach_their_streams(self):
        # A reload logs its success at the debug level, on standard output.
        status = self.path("status")
        for level in (0, 1, 2, 7):
            with self.subTest(level=level):
                if os.path.exists(status):
                    os.unlink(status)
                a = procs.Agent(["-N", self.solo, "-m", "me", "-n", self.inst, "-v", str(level),
                              "-s", status, "-p", "stat_intvl=0"])
                self.addCleanup(a.__exit__)
                self.assertTrue(a.wait_out("zel-agent: Started", stream="stderr"))
                a.signal(signal.SIGHUP)
                # The status file counts the reload once it has run.
                self.assertTrue(procs.wait_for(
                    lambda: records.status_ints(status).get("n_reload_total") == 1))
                self.assertEqual(a.stop(), 0)
                self.assertEqual(a.stderr(), STARTED % procs.NTHREADS + EXITING)
                loaded = "zel-agent: New configuration loaded\n"
                if level >= 2:
                    self.assertIn(loaded, a.stdout())
                else:
                    self.assertNotIn(loaded, a.stdout())
                if level == 0:
                    self.assertEqual(a.stdout(), "")

    def test_pid_file_in_foreground(self):
        pid = self.path("agent.pid")
        a = self.live("-P", pid)
        self.assertTrue(procs.wait_for(lambda: os.path.exists(pid)))
        with open(pid) as f:
            self.assertEqual(f.read(), "%d\n" % a.pid)
        self.assertEqual(a.stop(), 0)
        self.assertFalse(os.path.exists(pid))

    def test_pid_file_must_be_a_regular_file(self):
        # A FIFO would hold the start until someone reads it; a device
        # would be written to, and removed at exit; a link would have the
        # file it names truncated.
        fifo, link, victim = self.path("pid.fifo"), self.path("pid.link"), self.path("victim")
        os.mkfifo(fifo)
        with open(victim, "w") as f:
            f.write("keep\n")
        os.symlink(victim, link)
        for path in (fifo, "/dev/null", link):
            with self.subTest(path=path):
                rc, out, err = procs.run_agent(["-N", self.solo, "-m", "me", "-r", self.log,
                                             "-P", path])
                self.assertEqual(rc, 1, err)
                self.assertRegex(err, r"^zel-agent: Cannot write the PID file %s: .+\n$"
                                 % re.escape(path))
                self.assertTrue(os.path.exists(path))
        self.assertEqual(procs.read_text(victim), "keep\n")

    def test_token_is_hidden(self):
        secret = "s3cret-Token-4711"
        for form in (["-T", secret], ["-T" + secret]):
            with self.subTest(form=form):
                a = self.live(*(form + ["-v", "2"]))
                with open("/proc/%d/cmdline" % a.pid, "rb") as f:
                    cmdline = f.read()
                self.assertIn(b"-T", cmdline)
                self.assertIn(self.solo.encode(), cmdline)
                self.assertNotIn(secret.encode(), cmdline)
                self.assertNotIn(b"s3cret", cmdline)
                self.assertEqual(a.stop(), 0)
                self.assertNotIn("s3cret", a.stdout() + a.stderr())

    def test_parameter_argument_is_left_as_it_was(self):
        a = self.live("-p", "stat_intvl=5", "-pnthreads=2")
        with open("/proc/%d/cmdline" % a.pid, "rb") as f:
            args = f.read().split(b"\0")
        self.assertIn(b"stat_intvl=5", args)
        self.assertIn(b"-pnthreads=2", args)
        self.assertEqual(a.stop(), 0)
        self.assertEqual(a.stderr(), STARTED % 2 + EXITING)


@unittest.skipUnless(procs.can_use_own_dev_log(), procs.OWN_DEV_LOG)
class Daemon(procs.DaemonCase):
    """With -D the agent runs as a daemon in a private mount namespace whose
    /dev holds a syslog socket of the test; the host's /dev is untouched."""

    def test_messages_go_to_syslog_and_pid_file_comes_and_goes(self):
        pidfile = os.path.join(self.dir, "agent.pid")
        p = self.start(["-D", "-N", self.nodes, "-m", "me", "-n", self.inst,
                        "-P", pidfile, "-v", "2"])
        self.assertEqual(p.returncode, 0, p.stderr)
        # Nothing on the standard streams once it is a daemon.
        self.assertEqual((p.stdout, p.stderr), (b"", b""))
        self.assertTrue(procs.wait_for(lambda: os.path.exists(pidfile)
                                    and procs.read_text(pidfile).endswith("\n")))
        self.pid = int(procs.read_text(pidfile))

        local0 = 16 << 3
        ident = "zel-agent[%d]" % self.pid
        self.assertEqual(self.message(STARTED % procs.NTHREADS), (local0 | 5, ident))    # LOG_NOTICE

        # A reload reports at the debug level, a failed one at the error level.
        self.assertEqual(self.signal_for(signal.SIGHUP, "zel-agent: New configuration loaded\n"),
                         (local0 | 7, ident))
        records.node_file(self.nodes, [("eu", [("other", "127.0.0.1:1")])])
        self.assertEqual(self.signal_for(signal.SIGHUP,
                                         "zel-agent: Could not find \"me\" in config file\n"),
                         (local0 | 3, ident))

        self.assertEqual(self.signal_for(signal.SIGTERM, EXITING), (local0 | 5, ident))
        self.assertTrue(procs.wait_for(lambda: not os.path.exists(pidfile)))
        self.assertTrue(procs.wait_for(lambda: not os.path.exists("/proc/%d" % self.pid)
                                    or procs.read_text("/proc/%d/stat" % self.pid).split()[2] == "Z"))
        self.pid = None

    def test_start_lines_come_from_the_daemon(self):
        # The summary and the warnings of the map and of -c are said by the
        # daemon, so that a filter on the PID of the -P file finds them.
        nodes = records.node_file(os.path.join(self.dir, "warn.conf"),
                             [("eu", [("me", "127.0.0.1:1"), ("z", "127.0.0.4:0")])])
        missing = os.path.join(self.dir, "missing.pem")
        pidfile = os.path.join(self.dir, "agent.pid")
        p = self.start(["-D", "-N", nodes, "-m", "me", "-n", self.inst, "-P", pidfile,
                        "-v", "1", "-c", missing])
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, b"", b""))
        self.assertTrue(procs.wait_for(lambda: os.path.exists(pidfile)
                                    and procs.read_text(pidfile).endswith("\n")))
        self.pid = int(procs.read_text(pidfile))
        local0 = 16 << 3
        ident = "zel-agent[%d]" % self.pid
        self.assertEqual(self.message("zel-agent: 3.0.0 (rev ", prefix=True), (local0 | 6, ident))
        self.assertEqual(self.message("Warning: node z has port 0\n"), (local0 | 3, ident))
        self.assertEqual(self.message("Warning: CA file (-c) %s: No such file or directory "
                                      "(not read: no HTTPS peer)\n" % missing),
                         (local0 | 3, ident))
        self.assertEqual(self.message(STARTED % procs.NTHREADS), (local0 | 5, ident))
        self.assertEqual(self.signal_for(signal.SIGTERM, EXITING), (local0 | 5, ident))

    def test_command_line_errors_still_reach_stderr(self):
        p = self.start(["-D", "-N", self.nodes, "-m", "nobody", "-n", self.inst])
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr, b"Error: Could not find \"nobody\" in config file\n"
                                   b"in %s, whose nodes are: me\n" % self.nodes.encode())
        # A CA file an HTTPS peer needs ends the start before the fork.
        tls = records.node_file(os.path.join(self.dir, "tls.conf"),
                           [("eu", [("me", "127.0.0.1:1"), ("p", "https://127.0.0.2:443")])])
        missing = os.path.join(self.dir, "missing.pem")
        p = self.start(["-D", "-N", tls, "-m", "me", "-n", self.inst, "-c", missing])
        self.assertEqual((p.returncode, p.stderr),
                         (1, b"Error: CA file (-c) %s: No such file or directory\n"
                          % missing.encode()))


if __name__ == "__main__":
    unittest.main()
