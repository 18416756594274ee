"""The metrics files as an operator scrapes them: Debian's node_exporter, as a
user of its own, reads the agent's and zel-nginx-log's through the links of
the shipped tmpfiles recipes."""

import os
import pwd
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.request

from zeltest import nginx, peers, procs, records

SOURCE = os.path.normpath(os.path.join(procs.HERE, "..", ".."))
RECIPE = os.path.join(SOURCE, "packaging", "zel-agent-node-exporter.tmpfiles")
LOG_RECIPE = os.path.join(SOURCE, "packaging", "zel-nginx-log-node-exporter.tmpfiles")
LOG_SOURCE = os.path.join(procs.BUILD, "bin", "zel-nginx-log")
EXPORTER = shutil.which("prometheus-node-exporter")


def recipe_link(recipe=RECIPE):
    """The (link, target) of the recipe's one L line."""
    with open(recipe) as f:
        lines = [l.split() for l in f if l.strip() and not l.startswith("#")]
    assert len(lines) == 1 and lines[0][0] == "L", lines
    return lines[0][1], lines[0][6]


@unittest.skipIf(EXPORTER is None, "prometheus-node-exporter is not installed")
@unittest.skipIf(os.geteuid() != 0, "needs root to run node_exporter as another user")
class Scrape(unittest.TestCase):

    def test_node_exporter_reads_the_metrics_as_another_user(self):
        link, target = recipe_link()
        self.assertEqual(target, "/run/zel-agent/metrics.prom")
        d = tempfile.mkdtemp(prefix="zel-scrape-")
        self.addCleanup(shutil.rmtree, d, True)
        # The layout of the recipe inside the scratch directory: the
        # agent's directory 0755 as the unit's RuntimeDirectoryMode makes it.
        run = os.path.join(d, "run")
        textfiles = os.path.join(d, "textfile")
        for p in (d, run, textfiles):
            os.makedirs(p, exist_ok=True)
            os.chmod(p, 0o755)
        metrics = os.path.join(run, os.path.basename(target))
        os.symlink(metrics, os.path.join(textfiles, os.path.basename(link)))
        # zel-nginx-log's, under /run/zel-nginx-log/INSTANCE as its unit
        # makes it, written once by a run over an empty access log.
        log_link, log_target = recipe_link(LOG_RECIPE)
        self.assertRegex(log_target, r"^/run/zel-nginx-log/[^/]+/metrics\.prom$")
        log_run = os.path.join(d, log_target.lstrip("/").rsplit("/", 1)[0])
        os.makedirs(log_run)
        live = os.path.join(d, "live")
        os.mkdir(live)
        for p in (os.path.dirname(log_run), log_run, live):
            os.chmod(p, 0o755)
            nginx.give(p)
        os.chmod(live, 0o750)
        access = os.path.join(d, "access.log")
        with open(access, "w") as f:
            f.write("")
        os.chmod(access, 0o644)
        log_metrics = os.path.join(log_run, "metrics.prom")
        p = subprocess.run([LOG_SOURCE, "-f", access, "-c", d, "-n", live, "-d",
                            "-m", log_metrics] + (["-u", nginx.RUN_AS] if nginx.RUN_AS else []),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=60 * procs.SLOW)
        self.assertEqual(p.returncode, 0, p.stderr)
        os.symlink(log_metrics, os.path.join(textfiles, os.path.basename(log_link)))
        port = procs.free_port("127.0.0.1")
        user = pwd.getpwnam("nobody")
        peer = peers.Peer()
        self.addCleanup(peer.close)
        recs = []
        for i in range(3):
            recs += records.client_request(10 + 2 * i, 11 + 2 * i, url="/o%d" % i)
        with procs.AgentRun([("X", [("p", "127.0.0.1:%d" % peer.port)])], records=recs,
                        args=("-p", "prom_file=" + metrics)) as r:
            # Every series there, the histogram's with its answers.
            def timed():
                try:
                    with open(metrics) as f:
                        m = records.parse_metrics(f.read())
                except FileNotFoundError:
                    return False
                return records.metric(m, "zel_agent_exchange_duration_seconds_count",
                                node="p", cluster="X") == 3
            self.assertTrue(procs.wait_for(timed, 30))
            ex = subprocess.Popen(
                [EXPORTER, "--web.listen-address=127.0.0.1:%d" % port,
                 "--collector.disable-defaults", "--collector.textfile",
                 "--collector.textfile.directory=" + textfiles],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                user=user.pw_uid, group=user.pw_gid, extra_groups=[])
            try:
                body = None

                def scraped():
                    nonlocal body
                    try:
                        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port,
                                                    timeout=5) as resp:
                            body = resp.read().decode()
                        return True
                    except OSError:
                        return False
                self.assertTrue(procs.wait_for(scraped, 30))
            finally:
                ex.terminate()
                ex.wait(timeout=30)
            self.assertEqual(r.stop(), 0)
        self.assertRegex(body, r"(?m)^node_textfile_scrape_error 0$")
        self.assertRegex(body, r"(?m)^zel_agent_transactions_total\S* 3$")
        self.assertRegex(body, r'(?m)^zel_agent_exchange_duration_seconds_bucket\{[^}]*le="\+Inf"'
                               r'[^}]*\} 3$')
        self.assertRegex(body, r'(?m)^zel_agent_exchange_duration_seconds_count\{[^}]*node="p"'
                               r'[^}]*\} 3$')
        self.assertRegex(body, r"(?m)^# TYPE zel_agent_exchange_duration_seconds histogram$")
        self.assertRegex(body, r'(?m)^zel_agent_build_info\{[^}]*version="[^"]+"[^}]*\} 1$')
        for name in ("inflight", "oldest_queued_age_seconds", "queued_bytes"):
            self.assertRegex(body, r'(?m)^zel_agent_%s\{[^}]*node="p"[^}]*\} 0$' % name)
        for name in ("start_time_seconds", "last_reload_time_seconds", "last_reload_success"):
            self.assertRegex(body, r"(?m)^zel_agent_%s " % name)
        self.assertIn('file="%s"' % os.path.join(textfiles, os.path.basename(link)), body)
        self.assertIn('zel_nginx_log_lines_total{live_log="%s"} 0'
                      % os.path.join(live, "qsl.log"), body)
        self.assertRegex(body, r'(?m)^zel_nginx_log_lag_seconds_bucket\{live_log="[^"]+",'
                         r'le="\+Inf"\} 0$')
        self.assertIn('file="%s"' % os.path.join(textfiles, os.path.basename(log_link)), body)


if __name__ == "__main__":
    unittest.main()
