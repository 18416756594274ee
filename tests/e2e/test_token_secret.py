"""The token stays secret on the real binary: -p token_file= and its
refusals, -T refused with bytes that would add header lines, no token left in
/proc/PID/cmdline or /proc/PID/environ of the running agent, a process that is
not dumpable (no core file, its /proc files root's, unreadable to its own
user), and the token from the file on the wire."""

import os
import resource
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from zeltest import peers, procs, records

STARTED, EXITING = procs.STARTED, procs.EXITING
SECRET = "s3cret-Token-4711"
NOBODY = 65534
BAD_BYTE = "Error: Token file %s: the token holds a byte outside printable ASCII 0x21-0x7e (at byte %d)\n"
BAD_T = "Error: The -T token holds a byte outside printable ASCII 0x21-0x7e (at byte %d)\n"


def run(args, timeout=30.0, env=None):
    p = subprocess.run([procs.AGENT] + list(args), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout * procs.SLOW,
                       env=procs.agent_env(env))
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")


def write(path, data, mode=0o600):
    if isinstance(data, str):
        data = data.encode()
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)
    return path


def read_proc(pid, name):
    with open("/proc/%d/%s" % (pid, name), "rb") as f:
        return f.read()


class TokenFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zel-token-")
        cls.nodes = records.node_file(cls.path("nodes.conf"), [("eu", [("me", "127.0.0.1:1")])])
        cls.log = records.write_log(cls.path("empty.log"), [])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir, name)

    def check(self, args, status, err):
        rc, out, serr = run(["-N", self.nodes, "-m", "me", "-r", self.log] + list(args))
        msg = "args %r\nstderr %r" % (args, serr)
        self.assertEqual(serr, err, msg)
        self.assertEqual((rc, out), (status, ""), msg)
        self.assertNotIn("s3cret", out + serr)

    def test_files(self):
        ok = STARTED % procs.NTHREADS + EXITING
        fifo = self.path("fifo")
        os.mkfifo(fifo, 0o600)
        good = write(self.path("good"), SECRET + "\n")
        os.symlink(good, self.path("link"))
        cases = [
            # (name, contents or None for a file made above, mode, status, stderr)
            ("good", None, None, 0, ok),
            ("crlf", SECRET + "\r\n", 0o600, 0, ok),
            ("no-newline", SECRET, 0o400, 0, ok),
            ("two-lines", SECRET + " \t\nsecond line\n", 0o600, 0, ok),
            ("longest", "x" * 4096 + "\n", 0o600, 0, ok),
            ("mode-0644", SECRET + "\n", 0o644, 1,
             "Error: Token file %s: group or others have access (mode 0644); make it mode 0600\n"),
            ("mode-0660", SECRET + "\n", 0o660, 1,
             "Error: Token file %s: group or others have access (mode 0660); make it mode 0600\n"),
            ("mode-0604", SECRET + "\n", 0o604, 1,
             "Error: Token file %s: group or others have access (mode 0604); make it mode 0600\n"),
            ("missing", None, None, 1,
             "Error: Token file %s: cannot open: No such file or directory\n"),
            ("fifo", None, None, 1, "Error: Token file %s: not a regular file\n"),
            ("link", None, None, 1, "Error: Token file %s: is a symbolic link\n"),
            ("empty", "", 0o600, 1, "Error: Token file %s: empty token\n"),
            ("blank-line", " \r\n" + SECRET + "\n", 0o600, 1, "Error: Token file %s: empty token\n"),
            ("inner-cr", "s3cret\rzel-origin: x\n", 0o600, 1, BAD_BYTE.replace("%d", "7")),
            ("inner-blank", "s3cret x\n", 0o600, 1, BAD_BYTE.replace("%d", "7")),
            ("leading-blank", " s3cret\n", 0o600, 1, BAD_BYTE.replace("%d", "1")),
            ("nul", b"s3\0cret\n", 0o600, 1, BAD_BYTE.replace("%d", "3")),
            ("del", b"s3cret\x7f\n", 0o600, 1, BAD_BYTE.replace("%d", "7")),
            ("utf-8", "s3cr\u00e9t\n", 0o600, 1, BAD_BYTE.replace("%d", "5")),
            ("too-long", "x" * 4097 + "\n", 0o600, 1,
             "Error: Token file %s: first line longer than 4096 bytes\n"),
        ]
        for name, data, mode, status, err in cases:
            with self.subTest(file=name):
                path = self.path(name)
                if data is not None:
                    write(path, data, mode)
                t0 = time.monotonic()
                self.check(["-p", "token_file=" + path], status,
                           err % path if "%s" in err else err)
                # A FIFO without a writer is not waited for.
                self.assertLess(time.monotonic() - t0, 10 * procs.SLOW)
        with self.subTest(file="directory"):
            self.check(["-p", "token_file=" + self.dir], 1,
                       "Error: Token file %s: not a regular file\n" % self.dir)
        with self.subTest(file="/dev/null"):
            self.check(["-p", "token_file=/dev/null"], 1,
                       "Error: Token file /dev/null: not a regular file\n")
        with self.subTest(file=""):
            self.check(["-p", "token_file="], 1,
                       "Error in parsing token_file parameter: Expected a file name.\n")

    def test_fifo_with_a_writer_is_refused_too(self):
        fifo = self.path("fifo-open")
        os.mkfifo(fifo, 0o600)
        fd = os.open(fifo, os.O_RDWR)
        try:
            self.check(["-p", "token_file=" + fifo], 1,
                       "Error: Token file %s: not a regular file\n" % fifo)
        finally:
            os.close(fd)

    def test_option_token_with_bytes_outside_printable_ascii(self):
        ok = STARTED % procs.NTHREADS + EXITING
        for tok, status, err in [
                ("s3\rcret", 1, BAD_T % 3),
                ("s3cret\r\nzel-origin: x", 1, BAD_T % 7),
                ("s3cret\n", 1, BAD_T % 7),
                (" s3cret", 1, BAD_T % 1),
                ("s3 cret", 1, BAD_T % 3),
                ("s3\tcret", 1, BAD_T % 3),
                ("s3cret\x7f", 1, BAD_T % 7),
                ("s3cr\u00e9t", 1, BAD_T % 5),
                ("".join(chr(c) for c in range(0x21, 0x7f)), 0, ok)]:
            with self.subTest(token=tok):
                self.check(["-T", tok], status, err)

    def test_option_and_file_together_are_refused(self):
        # Mend: the last one counted, and a -T left in the service's options
        # overrode a rotated token file.
        both = "Error: -T and -p token_file= both give the token; give only one of them\n"
        f = write(self.path("both"), SECRET + "\n")
        for args in (["-T", "s3cret-opt", "-p", "token_file=" + f],
                     ["-p", "token_file=" + f, "-T", "s3cret-opt"],
                     ["-p", "token_file=" + f, "-p", "token_file=" + f, "-Ts3cret-opt"],
                     ["-T", "s3cret-a", "-T", "s3cret-b", "-p", "token_file=" + f]):
            with self.subTest(args=args):
                self.check(args, 1, both)
                self.check(["-K"] + args, 1, both)

    def test_a_refused_token_file_stops_before_later_options(self):
        # Options are read in order: the file is refused when -p is reached.
        missing = self.path("nothing-here")
        rc, out, err = run(["-p", "token_file=" + missing, "-N", self.nodes, "-x"])
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, "Error: Token file %s: cannot open: No such file or directory\n"
                         % missing)


class OnTheWire(unittest.TestCase):
    """The token that reaches a recording peer, from a file, from -T, and
    the last of both."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zel-token-wire-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def sent_token(self, args, env=None):
        rec = records.client_request(7001, 7002, url="/t", host="www.example.com")
        with peers.Peer("127.0.0.46") as x1:
            clusters = [("X", [("x1", "127.0.0.46:%d" % x1.port)])]
            with procs.AgentRun(clusters, args=args, records=rec, env=env) as r:
                got = x1.wait_requests(1)
                rc = r.stop()
                out, err = r.agent.stdout(), r.agent.stderr()
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(got), 1, got)
        self.assertNotIn("s3cret", out + err)
        return [v for n, v in got[0].headers if n.lower() == "zel-token"]

    def test_token_from_the_file(self):
        for name, data in [("lf", SECRET + "\n"), ("crlf", SECRET + "\r\n"),
                           ("bare", SECRET), ("blanks", SECRET + " \t \r\n\n")]:
            with self.subTest(file=name):
                f = write(os.path.join(self.dir, name), data)
                self.assertEqual(self.sent_token(["-p", "token_file=" + f]), [SECRET])

    def test_last_of_one_kind_counts(self):
        f = write(os.path.join(self.dir, "token"), SECRET + "\n")
        g = write(os.path.join(self.dir, "token2"), "s3cret-second\n")
        self.assertEqual(self.sent_token(["-p", "token_file=" + f, "-p", "token_file=" + g]),
                         ["s3cret-second"])
        self.assertEqual(self.sent_token(["-T", "s3cret-old", "-T", "s3cret-new"]),
                         ["s3cret-new"])


class NothingLeftInProc(unittest.TestCase):
    """/proc/PID/cmdline and /proc/PID/environ of the running agent, as the
    service starts it: the options expanded from ZEL_AGENT_OPTS, which stays
    in the environment."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zel-token-proc-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def running(self, args, env):
        rec = records.client_request(8001, 8002, url="/e", host="www.example.com")
        peer = peers.Peer("127.0.0.47")
        self.addCleanup(peer.close)
        clusters = [("X", [("x1", "127.0.0.47:%d" % peer.port)])]
        r = procs.AgentRun(clusters, args=args, env=env)
        self.addCleanup(r.__exit__)
        self.assertTrue(r.agent.wait_out("zel-agent: Started", stream="stderr"),
                        r.agent.stderr())
        cmdline = read_proc(r.agent.pid, "cmdline")
        environ = read_proc(r.agent.pid, "environ")
        r.feed(rec)
        got = peer.wait_requests(1)
        self.assertEqual(r.stop(), 0, r.agent.stderr())
        self.assertEqual([q.header("zel-token") for q in got], [SECRET])
        return cmdline, environ

    def env(self, opts):
        env = dict(os.environ)
        env["ZEL_NODE_FILE"] = "/etc/zel-agent/nodes.conf"
        env["ZEL_AGENT_OPTS"] = opts
        env["ZEL_TOKEN_COPY"] = SECRET
        env["ZEL_UNRELATED"] = "kept as it was"
        return env

    def check_environ(self, environ):
        self.assertNotIn(b"s3cret", environ)
        strings = environ.split(b"\0")
        # The strings keep their names; the others are untouched.
        self.assertIn(b"ZEL_AGENT_OPTS=", strings)
        self.assertIn(b"ZEL_TOKEN_COPY=", strings)
        self.assertIn(b"ZEL_UNRELATED=kept as it was", strings)
        self.assertIn(b"ZEL_NODE_FILE=/etc/zel-agent/nodes.conf", strings)
        if "PATH" in os.environ:
            self.assertIn(b"PATH=" + os.environ["PATH"].encode(), strings)

    def test_token_file_with_the_token_left_in_the_environment(self):
        # An option file of an older version still holds -T: the token is in
        # the environment although the command line takes it from the file.
        f = write(os.path.join(self.dir, "token"), SECRET + "\n")
        env = self.env("-t off -T %s -v 1" % SECRET)
        cmdline, environ = self.running(["-p", "token_file=" + f, "-v", "1"], env)
        self.assertNotIn(b"s3cret", cmdline)
        self.assertIn(("token_file=" + f).encode(), cmdline.split(b"\0"))
        self.check_environ(environ)

    def test_option_token_expanded_from_the_environment(self):
        # What systemd does with $ZEL_AGENT_OPTS: the words on the command
        # line, the variable in the environment.
        env = self.env("-T %s -v 1" % SECRET)
        cmdline, environ = self.running(["-T", SECRET, "-v", "1"], env)
        self.assertNotIn(b"s3cret", cmdline)
        self.assertIn(b"-T", cmdline.split(b"\0"))
        self.check_environ(environ)


def core_files(d):
    return [f for f in os.listdir(d) if f.startswith("core")]


def unlimited_core():
    hard = resource.getrlimit(resource.RLIMIT_CORE)[1]
    resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))


class NotDumpable(unittest.TestCase):
    """The agent is not dumpable: the kernel makes its /proc/PID files
    root's and keeps a process of the same user from reading them, and it
    writes no core file."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zel-token-dump-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        os.chmod(self.dir, 0o755)
        self.nodes = records.node_file(os.path.join(self.dir, "nodes.conf"),
                                  [("eu", [("me", "127.0.0.1:1")])])
        os.chmod(self.nodes, 0o644)
        # As root the agent runs as nobody, a user that only a non-dumpable
        # process keeps from its /proc files; otherwise as the test's user.
        self.as_user = {}
        self.uid = os.geteuid()
        if self.uid == 0:
            self.as_user = dict(user=NOBODY, group=NOBODY, extra_groups=[])
            self.uid = NOBODY
        self.token = write(os.path.join(self.dir, "token"), SECRET + "\n")
        if self.as_user:
            os.chown(self.token, NOBODY, NOBODY)

    def start(self, argv, env=None, **kw):
        p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.PIPE, env=env, **kw)
        self.addCleanup(self.reap, p)
        return p

    def reap(self, p):
        if p.poll() is None:
            p.kill()
        p.wait()
        for f in (p.stdin, p.stderr):
            if f is not None:
                f.close()

    def agent(self, **kw):
        """The agent as self.uid on a log from a pipe that stays open;
        returns once it has started."""
        kw = dict(self.as_user, **kw)
        p = self.start([procs.AGENT, "-N", self.nodes, "-m", "me", "-r", "-",
                        "-p", "token_file=" + self.token],
                       env=procs.agent_env(kw.pop("env", None)), **kw)
        p.stdin.write(records.encode_log([]))
        p.stdin.flush()
        line = b""
        end = time.monotonic() + 20 * procs.SLOW
        while b"Started" not in line and time.monotonic() < end:
            line = p.stderr.readline()
            if not line:
                break
        self.assertIn(b"zel-agent: Started", line)
        return p

    def test_proc_files_are_roots_and_closed_to_the_same_user(self):
        control = self.start(["sleep", "60"], **self.as_user)
        a = self.agent()
        for p, dumpable in ((control, True), (a, False)):
            with self.subTest(process="control" if dumpable else "agent"):
                st = os.stat("/proc/%d/environ" % p.pid)
                owner = (self.uid, os.getegid() if not self.as_user else NOBODY)
                self.assertEqual((st.st_uid, st.st_gid), owner if dumpable else (0, 0))
                # A process of the same user reads the environment of the
                # control, not the agent's.
                r = subprocess.run(["cat", "/proc/%d/environ" % p.pid],
                                   capture_output=True, timeout=30, **self.as_user)
                if dumpable:
                    self.assertEqual(r.returncode, 0, r.stderr)
                else:
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(b"Permission denied", r.stderr)
        a.stdin.close()
        self.assertEqual(a.wait(20 * procs.SLOW), 0)

    def test_no_core_file(self):
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
        if pattern.startswith("|") or "/" in pattern:
            self.skipTest("core files go to %r, not to the working directory" % pattern)
        cwd = os.path.join(self.dir, "cwd")
        os.mkdir(cwd)
        os.chmod(cwd, 0o777)
        # A dumpable process of the same user, in the same place, leaves one.
        control = self.start(["sh", "-c", "kill -ABRT $$"],
                             cwd=cwd, preexec_fn=unlimited_core, **self.as_user)
        control.wait(timeout=30)
        self.assertEqual(control.returncode, -signal.SIGABRT)
        if not core_files(cwd):
            self.skipTest("this system writes no core file for a dumpable process")
        for f in core_files(cwd):
            os.unlink(os.path.join(cwd, f))
        env = dict(os.environ)
        # AddressSanitizer keeps core files out by itself unless told not to.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":disable_coredump=0"
        a = self.agent(cwd=cwd, preexec_fn=unlimited_core, env=env)
        a.send_signal(signal.SIGABRT)
        a.wait(timeout=30 * procs.SLOW)
        self.assertEqual(a.returncode, -signal.SIGABRT)
        self.assertEqual(core_files(cwd), [])


if __name__ == "__main__":
    unittest.main()
