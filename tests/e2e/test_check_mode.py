"""-K checks the whole configuration without starting: every problem said,
status 0 or 1; the same paths refuse a real start."""

import os
import pwd
import shutil
import subprocess
import tempfile
import unittest

from zeltest import procs, records


class CheckMode(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        d = cls.dir = tempfile.mkdtemp(prefix="zel-check-")
        cls.nodes = records.node_file(os.path.join(d, "nodes.conf"),
                                 [("eu", [("me", "127.0.0.1:1"), ("p", "127.0.0.2:80")]),
                                  ("us", [("q", "127.0.0.3")])])
        cls.dup = records.node_file(os.path.join(d, "dup.conf"),
                               [("eu", [("me", "127.0.0.1:1"), ("p", "127.0.0.1:1"),
                                        ("z", "127.0.0.4:0")])])
        cls.solo = records.node_file(os.path.join(d, "solo.conf"), [("eu", [("me", "127.0.0.1:1")])])
        cls.tls = records.node_file(os.path.join(d, "tls.conf"),
                               [("eu", [("me", "127.0.0.1:1"), ("p", "https://127.0.0.2:443")])])
        cls.bad = os.path.join(d, "bad.conf")
        with open(cls.bad, "w") as f:
            f.write("[eu]\nme = 127.0.0.1\nbroken\n")
        cls.inst = os.path.join(d, "inst")
        os.mkdir(cls.inst)
        records.write_log(os.path.join(cls.inst, "qsl.log"), [])
        cls.ca = records.write_log(os.path.join(d, "ca.pem"), [])
        cls.log = records.write_log(os.path.join(d, "empty.log"), [])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_table(self):
        d, N = self.dir, self.nodes
        ok = "zel-agent: %s: configuration OK: %s\n"
        missing = os.path.join(d, "missing")
        cases = [
            # (arguments after -K, status, stdout, stderr)
            (["-N", N, "-m", "me", "-n", self.inst], 0,
             ok % (N, "node me in cluster eu; 2 clusters, 2 peers"), ""),
            (["-N", N, "-m", "me", "-n", self.inst, "-s", os.path.join(d, "st"),
              "-c", self.ca, "-C", d], 0,
             ok % (N, "node me in cluster eu; 2 clusters, 2 peers"), ""),
            (["-N", self.dup, "-m", "me", "-n", self.inst], 0,
             ok % (self.dup, "node me in cluster eu; 1 clusters, 2 peers"),
             "Warning: node z has port 0\n"
             "Warning: nodes me and p have the same address 127.0.0.1:1\n"),
            (["-N", self.solo, "-m", "me", "-n", self.inst], 0,
             ok % (self.solo, "node me in cluster eu; 1 clusters, 0 peers"),
             "Warning: the node file names no node besides this one: nothing will be sent\n"),
            # A live log that is not there yet is waited for with -t off.
            (["-N", N, "-m", "me", "-n", missing, "-t", "off"], 0,
             ok % (N, "node me in cluster eu; 2 clusters, 2 peers"),
             "Warning: live log directory %s is not there yet (-t off waits for it)\n" % missing),
            (["-N", N, "-m", "me", "-n", missing], 1, "",
             "Error: live log directory %s: No such file or directory\n"
             "zel-agent: 1 problem found\n" % missing),
            # Every problem at once.
            (["-N", self.tls, "-m", "me", "-r", os.path.join(d, "no.log"),
              "-s", os.path.join(missing, "status"), "-c", os.path.join(d, "no.pem"),
              "-C", self.ca], 1, "",
             "Error: status file directory %s: No such file or directory\n"
             "Error: CA file (-c) %s: No such file or directory\n"
             "Error: CA directory (-C) %s: not a directory\n"
             "Error: log file (-r) %s: No such file or directory\n"
             "zel-agent: 4 problems found\n"
             % (missing, os.path.join(d, "no.pem"), self.ca, os.path.join(d, "no.log"))),
            # -c and -C are read for HTTPS peers whose certificates are
            # checked, and only then a reason to refuse.
            (["-N", N, "-m", "me", "-n", self.inst, "-c", os.path.join(d, "no.pem"),
              "-C", self.ca], 0,
             ok % (N, "node me in cluster eu; 2 clusters, 2 peers"),
             "Warning: CA file (-c) %s: No such file or directory (not read: no HTTPS peer)\n"
             "Warning: CA directory (-C) %s: not a directory (not read: no HTTPS peer)\n"
             % (os.path.join(d, "no.pem"), self.ca)),
            (["-N", self.tls, "-m", "me", "-n", self.inst, "-k", "-c", os.path.join(d, "no.pem")], 0,
             ok % (self.tls, "node me in cluster eu; 1 clusters, 1 peers"),
             "Warning: CA file (-c) %s: No such file or directory (not read with -k)\n"
             % os.path.join(d, "no.pem")),
            # The node file and the own node as at a start.
            (["-N", self.bad, "-m", "me"], 1, "",
             "parse error: l3: Line format is not \"name = addr\" (broken)\n"
             "in %s:3\n" % self.bad),
            (["-N", N, "-m", "nobody"], 1, "", "Error: Could not find \"nobody\" in config file\n"
             "in %s, whose nodes are: me, p, q\n" % N),
        ]
        for args, status, out, err in cases:
            with self.subTest(args=args):
                rc, sout, serr = procs.run_agent(["-K"] + args)
                self.assertEqual((rc, sout, serr), (status, out, err))

    @unittest.skipIf(os.geteuid() != 0, "needs root to run the agent as another user")
    def test_a_live_log_the_service_user_cannot_read(self):
        # The unit's check runs as the service user: a live log that user
        # cannot read fails it, and the agent, started all the same, files
        # its wait as the fault it is.
        d = tempfile.mkdtemp(prefix="zel-unreadable-")
        self.addCleanup(shutil.rmtree, d, True)
        os.chmod(d, 0o755)
        nodes = records.node_file(os.path.join(d, "nodes.conf"),
                             [("eu", [("me", "127.0.0.1:1"), ("p", "127.0.0.2:80")])])
        os.chmod(nodes, 0o644)
        inst = os.path.join(d, "inst")
        os.mkdir(inst, 0o755)
        live = records.write_log(os.path.join(inst, "qsl.log"), [])
        os.chmod(live, 0o640)
        nobody = pwd.getpwnam("nobody")
        as_nobody = dict(user=nobody.pw_uid, group=nobody.pw_gid, extra_groups=[])
        rc, out, err = procs.run_agent(["-K", "-N", nodes, "-m", "me", "-n", inst], **as_nobody)
        self.assertEqual((rc, out, err), (1, "", "Error: live log %s: Permission denied\n"
                                                  "zel-agent: 1 problem found\n" % live))
        journal = os.path.join(d, "journal")
        with open(journal, "wb") as f:
            st = os.fstat(f.fileno())
            env = procs.agent_env(dict(os.environ, JOURNAL_STREAM="%d:%d" % (st.st_dev, st.st_ino)))
            p = subprocess.Popen([procs.AGENT, "-N", nodes, "-m", "me", "-n", inst, "-t", "off"],
                                 stdin=subprocess.DEVNULL, stdout=f, stderr=f, env=env,
                                 **as_nobody)
            try:
                def waiting():
                    with open(journal) as j:
                        return "Waiting for the log file" in j.read()
                self.assertTrue(procs.wait_for(waiting, 30 * procs.SLOW))
            finally:
                p.terminate()
                p.wait(timeout=30 * procs.SLOW)
        with open(journal) as f:
            lines = f.read().splitlines()
        self.assertIn("<3>zel-agent: Waiting for the log file %s (Permission denied)" % live,
                      lines)

    def test_ca_paths_refuse_a_start_only_when_read(self):
        no_pem = os.path.join(self.dir, "no.pem")
        fifo = os.path.join(self.dir, "ca.fifo")
        if not os.path.exists(fifo):
            os.mkfifo(fifo)
        refused = "Error: CA file (-c) %s: %s\n"
        cases = [
            # (node file, extra arguments, refused with this cause or None)
            (self.tls, ["-c", no_pem], "No such file or directory"),
            (self.tls, ["-c", fifo], "not a regular file"),
            (self.tls, ["-c", "/dev/zero"], "not a regular file"),
            (self.tls, ["-k", "-c", no_pem], None),
            (self.nodes, ["-c", no_pem], None),
            (self.nodes, ["-c", fifo], None),
        ]
        for nodes, extra, cause in cases:
            with self.subTest(nodes=nodes, extra=extra):
                rc, out, err = procs.run_agent(["-N", nodes, "-m", "me", "-r", self.log] + extra)
                path = extra[-1]
                if cause is not None:
                    self.assertEqual((rc, err), (1, refused % (path, cause)))
                    continue
                # Runs, and says what it did not read.
                self.assertEqual(rc, 0, err)
                self.assertIn("Warning: CA file (-c) %s: " % path, err)
                self.assertIn(procs.STARTED % procs.NTHREADS, err)


if __name__ == "__main__":
    unittest.main()
