"""Reload on hang-up, on the real binary. Each reload gets its own content,
put in place by a rename; the status file tells when the agent has read it."""

import os
import shutil
import signal
import tempfile
import unittest

from zeltest import procs, records

STARTED, EXITING = procs.STARTED, procs.EXITING
LOADED = "zel-agent: New configuration loaded\n"
GOOD = "[eu]\nme = 127.0.0.1:1\n[us]\n"


class Reload(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zel-reload-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.inst = os.path.join(self.dir, "inst")
        os.mkdir(self.inst)
        records.write_log(os.path.join(self.inst, "qsl.log"), [])
        self.reloads = 0

    def start(self, args=("-v", "2"), node_arg=None, cwd=None, status=True):
        """The agent on the live log of self.inst; returns once it runs."""
        self.run_ = procs.AgentRun(GOOD, args, own_addr=None, own="me", log=self.inst,
                                status=status, directory=self.dir, node_arg=node_arg,
                                cwd=cwd)
        a = self.run_.agent
        self.addCleanup(self.run_.close)
        self.assertTrue(a.wait_out("zel-agent: Started", stream="stderr"), a.stderr())
        return a

    def reload(self, a, content):
        self.run_.write_nodes(content)
        self.reloads += 1
        a.signal(signal.SIGHUP)
        self.assertTrue(procs.wait_for(
            lambda: self.run_.stat().get("n_reload_total") == self.reloads),
            "the agent did not reread its file")

    def test_failed_reloads_keep_the_agent_running(self):
        # Relative to the working directory, as given on the command line.
        a = self.start(node_arg="nodes.conf", cwd=self.dir)
        expect_err = STARTED % procs.NTHREADS

        self.reload(a, "[eu]\nsomeone = 127.0.0.2\n")
        expect_err += ("zel-agent: Could not find \"me\" in config file\n"
                       "in nodes.conf, whose nodes are: someone\n")
        self.assertTrue(a.wait_out(expect_err, stream="stderr"), a.stderr())

        self.reload(a, "[eu]\nme = 127.0.0.1\n\nbad address = 1\n")
        expect_err += "parse error: l4: too many tokens before = sign\nin nodes.conf:4\n"
        self.assertTrue(a.wait_out(expect_err, stream="stderr"), a.stderr())

        self.reload(a, "[eu]\nme = 127.0.0.1\n[eu]\n")
        expect_err += "parse error: l3: cluster with same name already exists\nin nodes.conf:3\n"
        self.assertTrue(a.wait_out(expect_err, stream="stderr"), a.stderr())

        # Still alive, and a good file loads.
        self.assertIsNone(a.proc.poll())
        self.reload(a, GOOD)
        self.reload(a, "[eu]\nme = https://[::1]:8443\npeer = 127.0.0.9:1\n")
        self.assertEqual(a.stop(), 0)
        self.assertEqual(a.stderr(), expect_err + EXITING)
        # Failures log nothing on standard output; each success one line.
        self.assertEqual(a.stdout().count(LOADED), 2)

    def test_unreadable_file_on_reload(self):
        a = self.start(args=(), status=False)
        path = self.run_.nodes
        os.unlink(path)
        msg = "Could not open %s (No such file or directory)\n" % path
        for n in (1, 2):
            a.signal(signal.SIGHUP)
            self.assertTrue(procs.wait_for(lambda: a.stderr().count(msg) == n), a.stderr())
        self.assertEqual(a.stop(), 0)
        self.assertEqual(a.stderr(), STARTED % procs.NTHREADS + msg + msg + EXITING)


if __name__ == "__main__":
    unittest.main()
