"""The command line of the real binary: every refusal with its exact message
and status, the -p parameters, usage and version output."""

import os
import re
import shutil
import socket
import tempfile
import unittest

from zeltest import procs, records

USAGE = (
    "Usage: zel-agent -N FILE [options]\n"
    " -N FILE                   nodes.conf path\n"
    " [-c FILE]                 Certificate Authority bundle file\n"
    " [-C DIRECTORY]            Certificate Authority directory\n"
    " [-d]                      Process old log entries and exit\n"
    " [-D]                      Daemonize\n"
    " [-h]                      Usage help\n"
    " [-L <limit>]              Incomplete transaction limit\n"
    " [-m NAME]                 node's name override\n"
    " [-n <dir>]                quarryd working directory\n"
    " [-p param=value]          Parameter\n"
    " [-P <file>]               PID file\n"
    " [-r <filename>]           Binary file input\n"
    " [-s FILE]                 Stats file location\n"
    " [-t <seconds|off>]        QSM connection timeout\n"
    " [-T TOKEN]                Security token\n"
    " [-v LEVEL]                Verbosity\n"
    " [-k]                      Insecure\n"
    " [-V]                      Version\n"
    " [-K]                      Check the configuration and exit\n"
    "\n"
    "If arguments are specified multiple times, only the last one is used\n"
    "\n"
    "For more information, see zel-agent(1).\n"
    "\n"
)
RUNS_WITH = re.compile(r"^zel-agent: 3\.0\.0 \(rev [^)]*\), node me in cluster \S+; "
                       r"\d+ clusters, \d+ peers; log \S+empty\.log\n(Warning: .*\n)?$")
VERSION_RE = (r"zel-agent \(3\.0\.0 \(rev ([0-9a-f]{7,40}|unknown)\)\)\n"
              r"Copyright \(c\) 2026 zel-agent developers\n")
STARTED, EXITING = procs.STARTED, procs.EXITING

# Sentinels for the expected standard error.
USAGE_1 = object()      # usage text + version text
VERSION = object()      # version text alone


class CommandLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="zel-cmdline-")
        cls.nodes = records.node_file(os.path.join(cls.dir, "nodes.conf"), [
            ("eu", [("me", "127.0.0.1:1"), ("peer", "127.0.0.2:1")])])
        cls.solo = records.node_file(os.path.join(cls.dir, "solo.conf"), [
            ("eu", [("me", "127.0.0.1:1")])])
        cls.empty = os.path.join(cls.dir, "empty.conf")
        open(cls.empty, "w").close()
        cls.bad = os.path.join(cls.dir, "bad.conf")
        with open(cls.bad, "w") as f:
            f.write("# nodes\n\n[eu]\nme = 127.0.0.1\nbroken\n")
        cls.log = records.write_log(os.path.join(cls.dir, "empty.log"), [])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def check(self, args, status, err, out=""):
        rc, sout, serr = procs.run_agent(args)
        msg = "args %r\nstderr %r" % (args, serr)
        if err is USAGE_1:
            self.assertEqual(serr[:len(USAGE)], USAGE, msg)
            self.assertRegex(serr[len(USAGE):], "^" + VERSION_RE + "$", msg)
        elif err is VERSION:
            self.assertRegex(serr, "^" + VERSION_RE + "$", msg)
        elif isinstance(err, re.Pattern):
            self.assertRegex(serr, err, msg)
        else:
            self.assertEqual(serr, err, msg)
        if isinstance(out, re.Pattern):
            self.assertRegex(sout, out, msg)
        else:
            self.assertEqual(sout, out, msg)
        self.assertEqual(rc, status, msg)

    def run_ok(self, *extra, nthreads=procs.NTHREADS):
        """A complete run on an empty log with the given extra options."""
        return (["-N", self.nodes, "-m", "me", "-r", self.log] + list(extra),
                0, STARTED % nthreads + EXITING)

    def test_failures(self):
        N, m, r = self.nodes, ["-m", "me"], ["-r", self.log]
        units = {"backlog_max": ("requests", 1, 1000000), "nthreads": ("exchanges", 0, 1024),
                 "req_timeout": ('milliseconds (or seconds with "s")', 0, 86400000),
                 "connect_timeout": ('milliseconds (or seconds with "s")', 0, 86400000),
                 "url_maxlen": ("bytes", 1, 1048576), "stat_intvl": ("seconds", 0, 86400),
                 "backlog_bytes": ("bytes", 1, 68719476736)}

        class BadP:
            # The specified line, then what the parameter takes.
            def __mod__(self, name):
                unit, lo, hi = units[name]
                return ("Error in parsing %s parameter: Expected a positive integer.\n"
                        "%s takes a whole number of %s, from %d to %d\n" % (name, name, unit, lo, hi))
        bad_p = BadP()
        bad_line = ("parse error: l5: Line format is not \"name = addr\" (broken)\n"
                    "in %s:5\n" % self.bad)

        def not_found(name, where=N, names="me, peer"):
            return ("Error: Could not find \"%s\" in config file\n"
                    "in %s, whose nodes are: %s\n" % (name, where, names))
        cases = [
            ([], 1, "Error: No node file given\n"),
            (m + r, 1, "Error: No node file given\n"),
            (["-N", N, "-N", N] + m, 1, "Conf file specified twice\n"),
            (["-N", "/nonexistent/nodes.conf"], 1,
             "Could not open /nonexistent/nodes.conf (No such file or directory)\n"),
            (["-N", self.bad], 1,
             bad_line),
            (["-N", N, "-v", "x"], 1,
             "Error in parsing -v argument: Expected a positive integer.\n"),
            (["-N", N, "-v", "-1"], 1,
             "Error in parsing -v argument: Expected a positive integer.\n"),
            (["-N", N, "-v", ""], 1,
             "Error in parsing -v argument: Expected a positive integer.\n"),
            (["-N", N, "-v", "99999999999"], 1,
             "Error in parsing -v argument: Expected a positive integer.\n"),
            (["-N", N, "-p", "backlog_max=0"], 1, bad_p % "backlog_max"),
            (["-N", N, "-p", "backlog_max=-1"], 1, bad_p % "backlog_max"),
            (["-N", N, "-p", "backlog_max=many"], 1, bad_p % "backlog_max"),
            (["-N", N, "-p", "nthreads=-1"], 1, bad_p % "nthreads"),
            (["-N", N, "-p", "nthreads="], 1, bad_p % "nthreads"),
            (["-N", N, "-p", "nthreads=x7"], 1, bad_p % "nthreads"),
            (["-N", N, "-p", "req_timeout=-20"], 1, bad_p % "req_timeout"),
            (["-N", N, "-p", "req_timeout=soon"], 1, bad_p % "req_timeout"),
            (["-N", N, "-p", "connect_timeout=-1"], 1, bad_p % "connect_timeout"),
            (["-N", N, "-p", "connect_timeout="], 1, bad_p % "connect_timeout"),
            (["-N", N, "-p", "url_maxlen=0"], 1, bad_p % "url_maxlen"),
            (["-N", N, "-p", "url_maxlen=-4096"], 1, bad_p % "url_maxlen"),
            (["-N", N, "-p", "stat_intvl=-5"], 1, bad_p % "stat_intvl"),
            (["-N", N, "-p", "stat_intvl=.5"], 1, bad_p % "stat_intvl"),
            (["-N", N, "-p", "nthreads=3000000000"], 1, bad_p % "nthreads"),
            # Beyond a sane maximum a thread, an allocation or a wait would
            # fail later, and abort.
            (["-N", N, "-p", "nthreads=1025"], 1, bad_p % "nthreads"),
            (["-N", N, "-p", "nthreads=2147483647"], 1, bad_p % "nthreads"),
            (["-N", N, "-p", "backlog_max=1000001"], 1, bad_p % "backlog_max"),
            (["-N", N, "-p", "url_maxlen=1048577"], 1, bad_p % "url_maxlen"),
            (["-N", N, "-p", "req_timeout=86400001"], 1, bad_p % "req_timeout"),
            (["-N", N, "-p", "connect_timeout=86400001"], 1, bad_p % "connect_timeout"),
            (["-N", N, "-p", "stat_intvl=86401"], 1, bad_p % "stat_intvl"),
            (["-N", N, "-p", "backlog_bytes=0"], 1, bad_p % "backlog_bytes"),
            (["-N", N, "-p", "backlog_bytes=-1"], 1, bad_p % "backlog_bytes"),
            (["-N", N, "-p", "backlog_bytes=+5"], 1, bad_p % "backlog_bytes"),
            (["-N", N, "-p", "backlog_bytes=68719476737"], 1, bad_p % "backlog_bytes"),
            (["-N", N, "-p", "backlog_bytes=99999999999999999999999"], 1,
             bad_p % "backlog_bytes"),
            # Trailing text that would change the meaning.
            (["-N", N, "-p", "nthreads=12abc"], 1, bad_p % "nthreads"),
            (["-N", N, "-p", "nthreads=4x"], 1, bad_p % "nthreads"),
            (["-N", N, "-p", "nthreads=1=2"], 1, bad_p % "nthreads"),
            (["-N", N, "-p", "req_timeout=0.5"], 1, bad_p % "req_timeout"),
            (["-N", N, "-p", "req_timeout=5m"], 1, bad_p % "req_timeout"),
            (["-N", N, "-p", "connect_timeout=3sec"], 1, bad_p % "connect_timeout"),
            (["-N", N, "-p", "req_timeout=2147484s"], 1, bad_p % "req_timeout"),
            (["-N", N, "-p", "stat_intvl=5ms"], 1, bad_p % "stat_intvl"),
            (["-N", N, "-p", "backlog_max=10 requests"], 1, bad_p % "backlog_max"),
            (["-N", N, "-p", "head_method=TRUE"], 1,
             "Error in parsing head_method parameter: Expected \"true\" or \"false\"\n"),
            (["-N", N, "-p", "head_method=1"], 1,
             "Error in parsing head_method parameter: Expected \"true\" or \"false\"\n"),
            (["-N", N, "-p", "head_method="], 1,
             "Error in parsing head_method parameter: Expected \"true\" or \"false\"\n"),
            (["-N", N, "-p", "https_keepalive=1"], 1,
             "Error in parsing https_keepalive parameter: Expected \"true\" or \"false\"\n"),
            (["-N", N, "-p", "threads=4"], 1, "Error: Unknown parameter 'threads'\n"),
            (["-N", N, "-p", "NTHREADS=4"], 1, "Error: Unknown parameter 'NTHREADS'\n"),
            (["-N", N, "-p", "=5"], 1, "Error: Unknown parameter ''\n"),
            (["-N", N, "-p", "="], 1, "Error: Unknown parameter ''\n"),
            (["-N", N, "-p", "backlog_max= 0"], 1, bad_p % "backlog_max"),
            (["-N", N, "-p", "url_maxlen=+0"], 1, bad_p % "url_maxlen"),
            (["-N", N, "-p", "head_method=true "], 1,
             "Error in parsing head_method parameter: Expected \"true\" or \"false\"\n"),
            (["-N", N, "-p", "nthreads"], 1, USAGE_1),
            (["-N", N, "-x"], 1,
             re.compile("^" + re.escape(procs.AGENT + ": invalid option -- 'x'\n" + USAGE)
                        + VERSION_RE + "$")),
            (["-N", N, "-m"], 1,
             re.compile("^" + re.escape(procs.AGENT + ": option requires an argument -- 'm'\n"
                                        + USAGE) + VERSION_RE + "$")),
            (["-N", N, "-m", "nobody"], 1,
             not_found("nobody")),
            (["-N", N, "-m", "ME"], 1, not_found("ME")),
            (["-N", N, "-m", "me", "stray"], 1, USAGE_1),
            (["-N", N, "-m", "me", "-r", self.log, "--", "-v"], 1, USAGE_1),
            # Options are read in order: the first error ends the process.
            (["-N", self.bad, "-v", "x"], 1,
             bad_line),
            (["-v", "x", "-N", self.bad], 1,
             "Error in parsing -v argument: Expected a positive integer.\n"),
            (["-p", "nthreads=-1", "-N", "/nonexistent"], 1, bad_p % "nthreads"),
            # A stray argument counts only once the node file and own node
            # are good.
            (["stray", "-N", self.bad], 1,
             bad_line),
            (["-N", N, "-m", "nobody", "stray"], 1,
             not_found("nobody")),
            # An empty file loads no cluster, so a second -N is taken, and
            # the node is then looked for in it.
            (["-N", self.empty, "-N", N, "-m", "nobody"], 1,
             not_found("nobody")),
            (["-N", self.empty, "-m", "me"], 1,
             not_found("me", self.empty, "none")),
            # Options of the toolkit are handed to it, which refuses these.
            (["-N", N, "-m", "me", "-L", "none"], 1,
             re.compile(r"^zel-agent: -L: .*\n$")),
            (["-N", N, "-m", "me", "-t", "later"], 1,
             re.compile(r"^zel-agent: -t: .*\n$")),
            (["-N", N, "-m", "me", "-r", os.path.join(self.dir, "missing.log")], 1,
             re.compile(r"^zel-agent: .*missing\.log.*\n$")),
            (["-N", N, "-m", "me", "-D", "-r", self.log, "-P", "/nonexistent/dir/pid"], 1,
             re.compile(r"^zel-agent: Cannot write the PID file /nonexistent/dir/pid: .*\n$")),
            # -h and -V end the process at once, with status 0.
            (["-h"], 0, USAGE_1),
            (["-N", N, "-h", "-v", "x"], 0, USAGE_1),
            (["-V"], 0, VERSION),
            (["-V", "-h"], 0, VERSION),
            (["-v", "x", "-V"], 1,
             "Error in parsing -v argument: Expected a positive integer.\n"),
        ]
        for args, status, err in cases:
            with self.subTest(args=args):
                self.check(args, status, err)

    def test_accepted(self):
        N = self.nodes
        cases = [
            self.run_ok(),
            # -p edge cases.
            self.run_ok("-p", "nthreads=0", nthreads=0),
            self.run_ok("-p", "nthreads= 7", nthreads=7),
            self.run_ok("-p", "nthreads=+3", nthreads=3),
            self.run_ok("-p", "nthreads=\t\n5", nthreads=5),
            # Units of time, and blanks around them.
            self.run_ok("-p", "req_timeout=5s", "-p", "connect_timeout=250ms",
                        "-p", "stat_intvl=5 s", "-p", "nthreads=3 ", nthreads=3),
            self.run_ok("-p", "nthreads=4", "-p", "nthreads=2", nthreads=2),
            self.run_ok("-p", "backlog_max=1", "-p", "url_maxlen=1",
                        "-p", "req_timeout=0", "-p", "connect_timeout=0",
                        "-p", "stat_intvl=5", "-p", "stat_intvl=0",
                        "-p", "head_method=false", "-p", "head_method=true"),
            # Every maximum itself is taken.
            self.run_ok("-p", "nthreads=1024", nthreads=1024),
            self.run_ok("-p", "backlog_max=1000000", "-p", "url_maxlen=1048576",
                        "-p", "req_timeout=86400000", "-p", "connect_timeout=86400000",
                        "-p", "stat_intvl=86400", "-p", "backlog_bytes=68719476736",
                        "-p", "backlog_bytes=1"),
            # Verbosity (from 1 on, what the agent runs with), the repeated
            # options and the toolkit's options.
            self.run_ok("-v", "7") + (RUNS_WITH,),
            self.run_ok("-v", " 2") + (RUNS_WITH,),
            self.run_ok("-v", "1st") + (RUNS_WITH,),
            self.run_ok("-m", "peer", "-m", "me"),
            # The last of each is checked at start: it must be there.
            self.run_ok("-c", "/a", "-c", self.log, "-C", "/d", "-C", self.dir, "-k", "-s",
                        os.path.join(self.dir, "st1"), "-s", os.path.join(self.dir, "st2")),
            self.run_ok("-L", "10", "-t", "0", "-T", "tok", "-T", "tok2"),
            # The toolkit's -d with -r reads to the end as well.
            self.run_ok("-d"),
            # The own node alone in the map.
            (["-N", self.solo, "-m", "me", "-r", self.log], 0, STARTED % procs.NTHREADS + EXITING),
            # Options after the node file's path and in any order.
            (["-r", self.log, "-m", "me", "-N", N], 0, STARTED % procs.NTHREADS + EXITING),
            (["-N" + N, "-mme", "-r" + self.log], 0, STARTED % procs.NTHREADS + EXITING),
        ]
        for args, status, err, *out in cases:
            with self.subTest(args=args):
                self.check(args, status, err, *out)

    def test_hostname_is_the_default_name(self):
        host = socket.gethostname()
        info = "Info: no node name given (no -m switch). Using the hostname\n"
        self.check(["-N", self.nodes], 1,
                   info + "Error: Could not find \"%s\" in config file\n"
                   "in %s, whose nodes are: me, peer\n" % (host, self.nodes))
        if not re.fullmatch(r"[A-Za-z0-9._-]+", host):
            self.skipTest("host name %r cannot be a node name" % host)
        path = records.node_file(os.path.join(self.dir, "host.conf"),
                            [("eu", [(host, "127.0.0.1:1")])])
        self.check(["-N", path, "-r", self.log], 0, info + STARTED % procs.NTHREADS + EXITING)


if __name__ == "__main__":
    unittest.main()
