"""zel-nginx-log as a service: what -K finds as the user that runs it, the
counters of the status and metrics files after a known mix of requests
through a real nginx, and the priorities its lines carry under the
journal."""

import os
import pwd
import re
import shutil
import subprocess
import tempfile
import unittest

from zeltest import cluster, nginx, procs

PROG = "zel-nginx-log: "


def run(argv, env=None, stdout=None, stderr=None, **kw):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, env=env, timeout=60 * procs.SLOW,
                          stdout=stdout or subprocess.PIPE, stderr=stderr or subprocess.PIPE,
                          text=True, **kw)


def parse_metrics(text):
    """{(name, frozenset of labels): value}, after checking that every
    sample has its HELP and TYPE and every histogram adds up."""
    types, helps, samples = {}, set(), {}
    for line in text.splitlines():
        m = re.fullmatch(r"# (HELP|TYPE) (\w+) (.+)", line)
        if m:
            if m.group(1) == "TYPE":
                types[m.group(2)] = m.group(3)
            else:
                helps.add(m.group(2))
            continue
        m = re.fullmatch(r'(\w+)\{((?:\w+="(?:[^"\\]|\\.)*",?)*)\} (\S+)', line)
        assert m, "not a sample: %r" % line
        labels = frozenset(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2)))
        samples[(m.group(1), labels)] = float(m.group(3))
    for name, _ in samples:
        base = re.sub(r"_(bucket|sum|count)$", "", name)
        family = base if types.get(base) == "histogram" else name
        assert family in types and family in helps, name
        assert family.startswith("zel_nginx_log_"), name
    for name, kind in types.items():
        if kind == "histogram":
            buckets = sorted((float(dict(l)["le"]), v) for (n, l), v in samples.items()
                             if n == name + "_bucket")
            counts = [v for _, v in buckets]
            assert counts == sorted(counts), buckets
            count = [v for (n, _), v in samples.items() if n == name + "_count"]
            assert buckets[-1] == (float("inf"), count[0]), (buckets, count)
    return samples


def value(samples, name, **labels):
    """The sum over the samples of name whose labels include these."""
    want = set(labels.items())
    found = [v for (n, l), v in samples.items() if n == name and want <= set(l)]
    assert found, (name, labels)
    return sum(found)


def status(path):
    with open(path) as f:
        return dict(l.rstrip("\n").split("=", 1) for l in f)



def scratch(test, prefix, access_text="x\n"):
    """A directory of the test's that the program's user may use, its live
    log directory, and an access log (absent with access_text None)."""
    d = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, d, True)
    nginx.give(d)
    live = os.path.join(d, "live")
    os.mkdir(live)
    nginx.give(live)
    access = os.path.join(d, "access.log")
    if access_text is not None:
        with open(access, "w") as f:
            f.write(access_text)
        os.chmod(access, 0o644)
    return d, live, access

class Check(unittest.TestCase):
    """-K, as the user the unit runs it as: nobody when the tests run as
    root, whom the scratch files are not given to."""

    def setUp(self):
        self.d = tempfile.mkdtemp(prefix="zel-ngxcheck-")
        self.addCleanup(shutil.rmtree, self.d, True)
        os.chmod(self.d, 0o755)
        self.user = "nobody" if os.geteuid() == 0 else None
        uid = pwd.getpwnam(self.user).pw_uid if self.user else os.geteuid()

        def mine(path, mode):
            os.chmod(path, mode)
            os.chown(path, uid, -1)
            return path
        self.access = os.path.join(self.d, "access.log")
        with open(self.access, "w") as f:
            f.write("")
        os.chmod(self.access, 0o644)
        self.live = mine(self.mkdir("live"), 0o750)
        self.state = mine(self.mkdir("state"), 0o750)
        self.run_dir = mine(self.mkdir("run"), 0o755)
        self.cache = self.mkdir("cache")
        os.chmod(self.cache, 0o755)
        self.secret = os.path.join(self.d, "secret.log")
        with open(self.secret, "w") as f:
            f.write("")
        os.chmod(self.secret, 0o600)
        self.root_dir = self.mkdir("rootonly")
        os.chmod(self.root_dir, 0o755)
        self.fifo = os.path.join(self.d, "fifo")
        os.mkfifo(self.fifo, 0o644)
        self.closed = self.mkdir("closed")
        os.chmod(self.closed, 0o700)

    def mkdir(self, name):
        p = os.path.join(self.d, name)
        os.mkdir(p)
        return p

    def check(self, **over):
        a = dict(f=self.access, c=self.cache + ":1:2", n=self.live,
                 p=os.path.join(self.state, "x.pos"), s=os.path.join(self.run_dir, "status"),
                 m=os.path.join(self.run_dir, "metrics.prom"))
        a.update(over)
        argv = [cluster.LOG_SOURCE, "-K"]
        for k, v in a.items():
            argv += ["-" + k] if v is True else ["-" + k, v]
        if self.user:
            argv += ["-u", self.user]
        return run(argv)

    def test_operator_faults(self):
        d, missing = self.d, os.path.join(self.d, "missing")
        ok = (0, PROG + "configuration OK\n", "")
        cases = [
            # (options changed, status, stdout, stderr without the count)
            ({}, *ok),
            # A log nginx has not made yet is waited for.
            ({"f": os.path.join(d, "new.log")}, 0, PROG + "configuration OK\n",
             PROG + "Warning: access log (-f) %s/new.log: No such file or directory "
             "(waited for)\n" % d),
            ({"f": os.path.join(d, "new.log"), "d": True}, 1, "",
             PROG + "Error: access log (-f) %s/new.log: No such file or directory\n" % d),
            ({"f": self.fifo}, 1, "",
             PROG + "Error: access log (-f) %s: not a regular file (a FIFO)\n" % self.fifo),
            ({"n": missing}, 1, "",
             PROG + "Error: live log directory %s: No such file or directory\n" % missing),
            ({"c": missing}, 1, "",
             PROG + "Error: cache directory (-c) %s: No such file or directory\n" % missing),
            ({"c": self.access}, 1, "",
             PROG + "Error: cache directory (-c) %s: not a directory\n" % self.access),
            ({"p": os.path.join(missing, "x.pos")}, 1, "",
             PROG + "Error: state file directory (-p) %s: No such file or directory\n"
             % missing),
            ({"m": os.path.join(missing, "m.prom"), "s": os.path.join(missing, "st")}, 1, "",
             PROG + "Error: status file directory (-s) %s: No such file or directory\n"
             % missing + PROG + "Error: metrics file directory (-m) %s: No such file or "
             "directory\n" % missing),
        ]
        if self.user:
            # What only another user than the owner meets.
            denied = "Permission denied"
            cases += [
                ({"f": self.secret}, 1, "",
                 PROG + "Error: access log (-f) %s: %s\n" % (self.secret, denied)),
                ({"f": os.path.join(self.closed, "a.log")}, 1, "",
                 PROG + "Error: access log (-f) %s/a.log: %s\n" % (self.closed, denied)),
                ({"c": self.closed}, 1, "",
                 PROG + "Error: cache directory (-c) %s: %s\n" % (self.closed, denied)),
                ({"p": os.path.join(self.root_dir, "x.pos")}, 1, "",
                 PROG + "Error: state file directory (-p) %s: %s\n" % (self.root_dir, denied)),
                ({"n": self.root_dir}, 1, "",
                 PROG + "Error: live log directory %s: %s\n" % (self.root_dir, denied)),
                # Every problem at once, in the order of a start.
                ({"f": self.secret, "n": self.root_dir, "c": self.closed,
                  "s": os.path.join(self.root_dir, "st")}, 1, "",
                 PROG + "Error: access log (-f) %s: %s\n" % (self.secret, denied)
                 + PROG + "Error: live log directory %s: %s\n" % (self.root_dir, denied)
                 + PROG + "Error: cache directory (-c) %s: %s\n" % (self.closed, denied)
                 + PROG + "Error: status file directory (-s) %s: %s\n"
                 % (self.root_dir, denied)),
            ]
        for over, rc, out, err in cases:
            with self.subTest(over=over):
                p = self.check(**over)
                n = err.count(": Error: ")
                if n:
                    err += PROG + "%d problem%s found\n" % (n, "" if n == 1 else "s")
                self.assertEqual((p.returncode, p.stdout, p.stderr), (rc, out, err))
        # The check made nothing.
        for d in (self.live, self.state, self.run_dir):
            self.assertEqual(os.listdir(d), [])

    def test_a_start_refused_by_the_check_fails_the_same_way(self):
        # The live log directory is one the runtime refuses too.
        os.chmod(self.live, 0o770)
        p = self.check()
        self.assertEqual(p.returncode, 1)
        self.assertIn("live log directory %s: writable by its group or others" % self.live,
                      p.stderr)


class Counters(unittest.TestCase):
    """A known mix of requests through nginx, and what both files say."""

    def test_counters_after_a_mix(self):
        cluster.node_world(self, "zel-ngxsvc-")
        status_file = os.path.join(self.tmp, "status")
        metrics_file = os.path.join(self.tmp, "metrics.prom")
        src = cluster.LogSource(self.node, ("-s", status_file, "-m", metrics_file, "-i", "1"))
        self.addCleanup(src.close)
        # At the start already, all zero.
        self.assertTrue(procs.wait_for(lambda: os.path.exists(metrics_file), 30 * procs.SLOW))
        requests = [
            ("/max-age/a", {}),      # fetched, stored
            ("/max-age/a", {}),      # a hit
            ("/no-store/b", {}),     # fetched, not stored
            ("/max-age/c", {"zel-cluster": "eu"}),  # forged
        ]
        for path, headers in requests:
            self.assertEqual(self.node.get(path, headers)[0], 200)
        self.assertTrue(procs.wait_for(lambda: len(self.node.lines()) == 4, 30 * procs.SLOW))
        # A line in no format, as another writer of the file would leave.
        with open(self.node.access, "ab") as f:
            f.write(b"garbage\n")
        self.assertTrue(procs.wait_for(lambda: status(status_file).get("n_lines") == "5",
                                    30 * procs.SLOW), src.stderr())
        self.assertEqual(src.stop(), 0, src.stderr())
        self.assertEqual(os.stat(metrics_file).st_mode & 0o777, 0o644)
        self.assertEqual(os.stat(status_file).st_mode & 0o777, 0o644)
        self.assertIn("lines 5 requests 3 fetches 2 stored 1 refused 1 skipped 0 forged 1 ",
                      src.stdout())
        with open(metrics_file) as f:
            m = parse_metrics(f.read())
        live = os.path.join(src.live, "qsl.log")
        want = {"lines_total": 5, "requests_total": 3, "transactions_total": 5,
                "fetches_total": 2, "stored_total": 1, "not_stored_total": 1,
                "authorized_total": 0, "live_log_replacements_total": 0,
                "dropped_total": 0, "live_log_write_failing": 0, "lag_seconds_count": 3}
        for name, v in want.items():
            with self.subTest(metric=name):
                self.assertEqual(value(m, "zel_nginx_log_" + name, live_log=live), v)
        refused = {dict(l)["reason"]: v for (n, l), v in m.items()
                   if n == "zel_nginx_log_lines_refused_total"}
        self.assertEqual(refused, {"too_long": 0, "not_json": 1, "format": 0, "version": 0,
                                   "no_request": 0, "forged": 1, "hostless": 0})
        self.assertEqual(value(m, "zel_nginx_log_cache_check_failures_total"), 0)
        # Every line is a request or a refusal.
        self.assertEqual(want["lines_total"], want["requests_total"] + sum(refused.values()))
        self.assertGreaterEqual(value(m, "zel_nginx_log_lag_seconds_sum"), 0)
        s = status(status_file)
        self.assertEqual({k: s[k] for k in ("n_lines", "n_requests", "n_stored",
                                            "n_not_stored", "n_refused_forged",
                                            "n_refused_not_json")},
                         {"n_lines": "5", "n_requests": "3", "n_stored": "1",
                          "n_not_stored": "1", "n_refused_forged": "1",
                          "n_refused_not_json": "1"})

    def test_a_metrics_file_that_cannot_be_written_is_said_once(self):
        d, live, access = scratch(self, "zel-ngxsvc-")
        gone = os.path.join(d, "gone", "m.prom")
        argv = [cluster.LOG_SOURCE, "-f", access, "-c", d, "-n", live, "-b", "-d", "-m", gone]
        if nginx.RUN_AS:
            argv += ["-u", nginx.RUN_AS]
        p = run(argv)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr.count("Cannot create a file in %s: No such file or "
                                        "directory (said once)" % os.path.dirname(gone)), 1,
                         p.stderr)


class Journal(unittest.TestCase):
    """Under the journal each line carries its priority; the text after it
    is the same."""

    def test_priorities(self):
        d, live, access = scratch(self, "zel-ngxjournal-")
        journal = os.path.join(d, "journal")
        user = ["-u", nginx.RUN_AS] if nginx.RUN_AS else []

        def as_journal(argv):
            with open(journal, "w") as f:
                st = os.fstat(f.fileno())
                env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
                p = run(argv + user, env=env, stdout=f, stderr=f)
            with open(journal) as f:
                return p.returncode, f.read().splitlines()

        base = [cluster.LOG_SOURCE, "-f", access, "-c", d, "-n", live]
        cases = [
            # (arguments, status, lines in the journal)
            (["-b", "-d"], 0,
             ["<4>zel-nginx-log: %s: offset 0: not a JSON object: expected '{' at column 1"
              % access,
              "<5>lines 1 requests 0 fetches 0 stored 0 refused 1 skipped 0 forged 0 "
              "hostless 0 authorized 0 replaced 0 replayed 0 dropped 0"]),
            (["-K"], 0, ["<5>zel-nginx-log: configuration OK"]),
            (["-K", "-c", os.path.join(d, "none")], 1,
             ["<3>zel-nginx-log: Error: cache directory (-c) %s/none: No such file or "
              "directory" % d, "<3>zel-nginx-log: 1 problem found"]),
            (["-d", "-S", "1k"], 1,
             ["<3>zel-nginx-log: -S 1k: expected a size of at least 64k, such as 64M"]),
        ]
        for args, rc, lines in cases:
            with self.subTest(args=args):
                self.assertEqual(as_journal(base + args), (rc, lines))
        # Not the journal's stream: no priorities.
        p = run(base + ["-b", "-d"] + user, env=dict(os.environ, JOURNAL_STREAM="1:1"))
        self.assertEqual(p.returncode, 0)
        self.assertTrue(p.stderr.startswith(PROG), p.stderr)
        self.assertTrue(p.stdout.startswith("lines 1 "), p.stdout)

    def test_a_wait_is_a_fault_and_the_stop_a_notice(self):
        d, live, access = scratch(self, "zel-ngxjournal-", None)
        journal = os.path.join(d, "journal")
        with open(journal, "w") as f:
            st = os.fstat(f.fileno())
            env = dict(os.environ, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino))
            argv = [cluster.LOG_SOURCE, "-f", access, "-c", d, "-n", live]
            if nginx.RUN_AS:
                argv += ["-u", nginx.RUN_AS]
            p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=f, stderr=f, env=env)
            try:
                def said():
                    with open(journal) as j:
                        return "waiting for" in j.read()
                self.assertTrue(procs.wait_for(said, 30 * procs.SLOW))
            finally:
                self.assertEqual(procs.stop_process(p), 0)
        with open(journal) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "<3>zel-nginx-log: waiting for %s (No such file or "
                         "directory)" % access)
        self.assertRegex(lines[-1], r"^<5>lines 0 ")


if __name__ == "__main__":
    unittest.main()
