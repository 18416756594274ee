"""Which peer fails: per-peer counters in the status file and the metrics
file, and failures said at the default level without a line per request."""

import os
import re
import shutil
import signal
import tempfile
import time
import unittest

from zeltest import peers, procs, records

N = 40


class PeerHealth(unittest.TestCase):

    def test_four_peers(self):
        ok = peers.Peer("127.0.0.131")
        refusing = peers.Peer("127.0.0.132", status=403)
        slow = peers.Peer("127.0.0.134", delay=0.05)
        self.addCleanup(ok.close)
        self.addCleanup(refusing.close)
        self.addCleanup(slow.close)
        down = procs.free_port("127.0.0.133")
        clusters = [("X", [("ok", "127.0.0.131:%d" % ok.port),
                           ("refusing", "127.0.0.132:%d" % refusing.port),
                           ("down", "127.0.0.133:%d" % down),
                           ("slow", "127.0.0.134:%d" % slow.port)])]
        recs = []
        for i in range(N):
            recs += records.client_request(100 + 2 * i, 101 + 2 * i, url="/o%d" % i)
        d = tempfile.mkdtemp(prefix="zel-health-")
        self.addCleanup(shutil.rmtree, d, True)
        prom = os.path.join(d, "metrics.prom")
        with procs.AgentRun(clusters, records=recs,
                           args=("-p", "prom_file=" + prom)) as r:
            self.assertTrue(r.wait_counter("n_req_total", 4 * N, timeout=30))
            self.assertTrue(procs.wait_for(lambda: (r.counter("n_req_failed") or 0) == 2 * N
                                       and r.counter("n_req_total_slow") == N
                                       and (r.counter("last_ok_slow") or 0) > 0, 30))
            # Until the last exchange is given back as well: a failure is
            # counted before its place is freed.
            def settled():
                try:
                    with open(prom) as f:
                        text = f.read()
                except FileNotFoundError:
                    return None
                m = records.parse_metrics(text)
                gone = all(v == 0 for (n, _), v in m.items() if n == "zel_agent_inflight")
                return gone and text
            metrics = procs.wait_for(settled, 30)
            self.assertTrue(metrics)
            st = records.read_status(r.status)
            # Readable by a scraper of another user, whatever the umask.
            for path in (r.status, prom):
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o644, path)
            self.assertEqual(r.stop(), 0)
            err = r.agent.stderr()

        # Per peer, adding up to the global counters.
        for node, failed in (("ok", 0), ("refusing", N), ("down", N), ("slow", 0)):
            self.assertEqual(int(st["n_req_total_" + node]), N, node)
            self.assertEqual(int(st["n_req_failed_" + node]), failed, node)
            self.assertEqual(int(st["n_dropped_" + node]), 0, node)
            self.assertEqual(int(st["last_ok_" + node]) > 0, failed == 0, node)
        self.assertEqual(sum(int(st["n_req_failed_" + n]) for n in ("ok", "refusing", "down", "slow")),
                         int(st["n_req_failed"]))
        self.assertRegex(st["last_cause_refusing"], r"^/o\d+: Got response 403, expected 200$")
        self.assertRegex(st["last_cause_down"], r"^http://127\.0\.0\.133:%d/o\d+: " % down)
        self.assertEqual(st["last_cause_ok"], "")
        self.assertGreater(int(st["last_record_time"]), 0)

        # The same in the text exposition format, node and cluster as labels;
        # the per-peer series add up to the totals.
        m = records.parse_metrics(metrics)
        for (name, labels), v in m.items():
            d = dict(labels)
            if name.startswith("zel_agent_build_info"):
                self.assertEqual(set(d), {"version", "revision"})
            elif d:
                self.assertEqual(d.pop("cluster"), "X", name)
                self.assertIn(d.pop("node"), ("ok", "refusing", "down", "slow"), name)
                d.pop("le", None)
                self.assertEqual(d, {}, name)
        node_names = ("ok", "refusing", "down", "slow")
        per = lambda name, n: records.metric(m, name, node=n, cluster="X")
        self.assertEqual(per("zel_agent_requests_failed_total", "down"), N)
        self.assertEqual(per("zel_agent_requests_total", "ok"), N)
        for name, key in (("zel_agent_requests_total", "n_req_total"),
                          ("zel_agent_requests_failed_total", "n_req_failed"),
                          ("zel_agent_dropped_total", "n_dropped")):
            self.assertEqual(sum(per(name, n) for n in node_names), int(st[key]), name)
        self.assertNotIn("_all_total", metrics)
        # Each one documented, with its type.
        with open(os.path.join(procs.HERE, "..", "..", "docs", "zel-agent.1")) as f:
            page = f.read()
        for family, kind in re.findall(r"(?m)^# TYPE (\S+) (\S+)$", metrics):
            self.assertTrue(re.search(r"(?m)^\.BR .*\b%s\b.*\(%s" % (family, kind), page), family)
        self.assertIn("# TYPE zel_agent_requests_total counter", metrics)
        # Every answer timed, a 403 too; none from the peer that is down.
        # The slow one's answers all came after its 50 ms.
        for node, n in (("ok", N), ("refusing", N), ("down", 0), ("slow", N)):
            self.assertEqual(per("zel_agent_exchange_duration_seconds_count", node), n, node)
        slow_buckets = dict(records.histogram(m, "zel_agent_exchange_duration_seconds",
                                        node="slow", cluster="X"))
        self.assertEqual(slow_buckets[0.025], 0)
        self.assertEqual(slow_buckets[float("inf")], N)
        self.assertGreaterEqual(per("zel_agent_exchange_duration_seconds_sum", "slow"), 0.05 * N)
        for node in node_names:
            self.assertEqual(per("zel_agent_inflight", node), 0, node)
            self.assertEqual(per("zel_agent_queued_bytes", node), 0, node)
            self.assertEqual(per("zel_agent_oldest_queued_age_seconds", node), 0, node)

        # At the default level: each failing peer said at once, by name, not
        # once per request.
        down_lines = [l for l in err.splitlines() if "(down)" in l or "zel_htc: down:" in l]
        refusing_lines = [l for l in err.splitlines() if "refusing" in l]
        self.assertTrue(down_lines and down_lines[0].startswith("zel_htc: Error (down): "),
                        down_lines)
        self.assertTrue(1 <= len(refusing_lines) <= 3, refusing_lines)
        self.assertTrue(refusing_lines[0].startswith("zel_htc: refusing /o"), refusing_lines)
        self.assertIn("Got response 403, expected 200", refusing_lines[0])
        self.assertFalse(re.search(r"\b(ok|slow)\b", err), err)

    def test_counters_survive_a_reload(self):
        # Per peer, by name, over reloads: what a peer did before a reload
        # still counts after it, beside a peer the reload added, and the
        # per-peer series add up to the totals. A refused reload shows.
        a, b, c = (peers.Peer("127.0.0.13%d" % i) for i in (7, 8, 9))
        for p in (a, b, c):
            self.addCleanup(p.close)
        node = lambda p, n: (n, "127.0.0.%s:%d" % (p.addr.rsplit(".", 1)[1], p.port))
        own = ("self", "127.0.0.1:1")
        d = tempfile.mkdtemp(prefix="zel-health-")
        self.addCleanup(shutil.rmtree, d, True)
        prom = os.path.join(d, "metrics.prom")

        def metrics_when(pred):
            def get():
                try:
                    with open(prom) as f:
                        m = records.parse_metrics(f.read())
                except FileNotFoundError:
                    return None
                return pred(m) and m
            m = procs.wait_for(get, 30)
            self.assertTrue(m, r.agent.stderr())
            return m
        per = lambda m, name, n: records.metric(m, name, node=n, cluster="X")
        with procs.AgentRun([("X", [node(a, "a"), node(b, "b")])], directory=d,
                        args=("-p", "prom_file=" + prom)) as r:
            r.send(10)
            m = metrics_when(lambda m: per(m, "zel_agent_exchange_duration_seconds_count", "a") == 10
                             and per(m, "zel_agent_exchange_duration_seconds_count", "b") == 10)
            self.assertEqual(records.metric(m, "zel_agent_last_reload_time_seconds"), 0)
            self.assertEqual(records.metric(m, "zel_agent_last_reload_success"), 1)
            start = records.metric(m, "zel_agent_start_time_seconds")
            self.assertGreaterEqual(start, r.t0)

            r.write_nodes([("X", [own, node(a, "a"), node(b, "b"), node(c, "c")])])
            r.agent.signal(signal.SIGHUP)
            self.assertTrue(r.wait_counter("n_reload_total", 1))
            r.send(5)
            m = metrics_when(lambda m: per(m, "zel_agent_exchange_duration_seconds_count", "c") == 5
                             and per(m, "zel_agent_exchange_duration_seconds_count", "a") == 15
                             and per(m, "zel_agent_exchange_duration_seconds_count", "b") == 15)
            self.assertEqual(records.metric(m, "zel_agent_last_reload_success"), 1)
            self.assertGreaterEqual(records.metric(m, "zel_agent_last_reload_time_seconds"), start)
            self.assertEqual(records.metric(m, "zel_agent_start_time_seconds"), start)
            st = r.stat()
            for name, key, want in (("zel_agent_requests_total", "n_req_total", (15, 15, 5)),
                                    ("zel_agent_requests_failed_total", "n_req_failed", (0, 0, 0)),
                                    ("zel_agent_dropped_total", "n_dropped", (0, 0, 0))):
                got = tuple(per(m, name, n) for n in ("a", "b", "c"))
                self.assertEqual(got, want, name)
                self.assertEqual(sum(got), st[key], name)
                self.assertEqual(tuple(st[key + "_" + n] for n in ("a", "b", "c")), want, key)

            r.write_nodes("X: nonsense\n")
            r.agent.signal(signal.SIGHUP)
            self.assertTrue(r.wait_counter("n_reload_failed", 1))
            m = metrics_when(lambda m: records.metric(m, "zel_agent_reloads_failed_total") == 1)
            self.assertEqual(records.metric(m, "zel_agent_last_reload_success"), 0)
            self.assertEqual(per(m, "zel_agent_requests_total", "c"), 5)
            self.assertEqual(r.stop(), 0)

    def test_failure_after_answering_again_is_said(self):
        # At the default level: a peer that fails, answers, then fails again
        # within the interval is said to fail again at once. Once more in
        # the interval it is left to the summary: a flapping peer cannot
        # fill the journal.
        with peers.Peer("127.0.0.136", status=403) as p:
            clusters = [("X", [("p", "127.0.0.136:%d" % p.port)])]
            with procs.AgentRun(clusters) as r:
                said = lambda: records.lines_with(r.agent.stderr(), "zel_htc: p")
                steps = [(403, "/f1", ["zel_htc: p /f1: Got response 403, expected 200"]),
                         (200, "/ok1", ["zel_htc: p: answering again"]),
                         (403, "/f2", ["zel_htc: p /f2: Got response 403, expected 200"]),
                         (200, "/ok2", ["zel_htc: p: answering again"]),
                         (403, "/f3", [])]
                want = []
                t0 = time.monotonic()
                for n, (status, url, lines) in enumerate(steps, 1):
                    p.status = status
                    r.feed(records.client_request(10 + 2 * n, 11 + 2 * n, url=url))
                    self.assertTrue(r.wait_counter("n_req_total_p", n))
                    want += lines
                    self.assertTrue(procs.wait_for(lambda: said() == want), (said(), want))
                self.assertEqual(r.counter("n_req_failed_p"), 3)
                self.assertEqual(r.stop(), 0)
            # /f3 would be said once the 10 s interval has passed.
            if time.monotonic() - t0 < 9:
                self.assertEqual(said(), want)

    def test_hostile_cause_stays_on_its_line(self):
        # A client's URL reaches the status file through the last cause:
        # escaped, it cannot add lines or terminal controls there.
        with peers.Peer("127.0.0.135") as p:
            clusters = [("X", [("p", "127.0.0.135:%d" % p.port)])]
            rec = records.client_request(10, 11, url="/x\x1b[2J\nn_req_failed=0\n")
            with procs.AgentRun(clusters, records=rec) as r:
                self.assertTrue(r.wait_counter("n_req_failed_p", 1))
                with open(r.status, "rb") as f:
                    raw = f.read()
                self.assertEqual(r.stop(), 0)
        self.assertNotIn(b"\x1b", raw)
        lines = raw.decode().splitlines()
        self.assertEqual(sum(l.startswith("n_req_failed=") for l in lines), 1, lines)
        cause = [l for l in lines if l.startswith("last_cause_p=")]
        self.assertEqual(cause, ["last_cause_p=http://127.0.0.135:%d/x\\x1b[2J\\nn_req_failed=0"
                                 "\\n: URL holds a '#', a blank, a control or a non-ASCII byte"
                                 % p.port])


def requests(first, n, prefix):
    recs = []
    for i in range(n):
        recs += records.client_request(first + 2 * i, first + 1 + 2 * i, url="%s%d" % (prefix, i))
    return recs


class SilentPeers(unittest.TestCase):
    """Peers that accept and never answer, beside one that answers: once
    they have failed, they hold one exchange in flight between them (a
    quarter of nthreads), and the good peer gets every request meanwhile."""

    NTHREADS = 4

    def test_k_silent_peers_beside_a_good_one(self):
        for k in range(1, self.NTHREADS + 2):
            with self.subTest(silent=k):
                self.run_with(k)

    def run_with(self, k):
        good = peers.Peer("127.0.3.1")
        self.addCleanup(good.close)
        addrs = ["127.0.3.%d" % (10 + i) for i in range(k)]
        ports = [procs.free_port(a) for a in addrs]
        nodes = [("good", "127.0.3.1:%d" % good.port)] + [
            ("s%d" % i, "%s:%d" % (a, p)) for i, (a, p) in enumerate(zip(addrs, ports))]
        # The probes of the silent peers outlast the test.
        args = ("-p", "nthreads=%d" % self.NTHREADS, "-p", "req_timeout=120000")
        with procs.AgentRun([("X", nodes)], args=args) as r:
            # First down: each one's exchange is refused, and it is failing.
            r.feed(requests(10, 1, "/first"))
            self.assertTrue(procs.wait_for(lambda: r.counter("n_req_failed") == k))
            self.assertEqual(len(good.wait_requests(1)), 1)
            # Then up and silent.
            silent = [peers.Peer(a, hang=True, port=p) for a, p in zip(addrs, ports)]
            for p in silent:
                self.addCleanup(p.close)
            n = 40
            r.feed(requests(100, n, "/o"))
            self.assertEqual(len(good.wait_requests(1 + n)), 1 + n)
            self.assertEqual(sorted(q.target for q in good.requests[1:]),
                             sorted("/o%d" % i for i in range(n)))
            self.assertTrue(procs.wait_for(lambda: sum(p.count for p in silent) == 1))
            self.assertTrue(r.wait_counter("n_req_total_good", 1 + n))
            self.assertTrue(procs.wait_for(lambda: sum(r.counter("n_backlog_s%d" % i) or 0
                                                   for i in range(k)) == k * n - 1))
            self.assertEqual(r.stop(), 0)
        self.assertEqual(sum(p.count for p in silent), 1)


class Failover(unittest.TestCase):
    """A node of another cluster that fails hands its requests to the next
    node of its cluster; what reaches no node of it is counted."""

    def start(self, a_up, b_up):
        p1 = peers.Peer("127.0.3.41")
        self.addCleanup(p1.close)
        nodes = {}
        up_peers = {}
        for name, addr, up in (("a", "127.0.3.42", a_up), ("b", "127.0.3.43", b_up)):
            if up:
                up_peers[name] = peers.Peer(addr)
                self.addCleanup(up_peers[name].close)
                nodes[name] = "%s:%d" % (addr, up_peers[name].port)
            else:
                nodes[name] = "%s:%d" % (addr, procs.free_port(addr))
        clusters = [("X", [("p1", "127.0.3.41:%d" % p1.port)]),
                    ("Y", [("a", nodes["a"]), ("b", nodes["b"])])]
        return p1, up_peers, clusters

    def test_every_object_reaches_the_node_that_answers(self):
        n = 30
        for down in ("a", "b"):
            with self.subTest(down=down):
                up = "b" if down == "a" else "a"
                p1, up_peers, clusters = self.start(down != "a", down != "b")
                with procs.AgentRun(clusters, records=requests(10, n, "/o")) as r:
                    got = up_peers[up].wait_requests(n)
                    self.assertEqual(len(p1.wait_requests(n)), n)
                    self.assertTrue(procs.wait_for(
                        lambda: (r.counter("n_req_total") or 0) - (r.counter("n_req_failed") or 0)
                        == 2 * n and r.counter("n_backlog") == 0))
                    st = records.read_status(r.status)
                    self.assertEqual(r.stop(), 0)
                    err = r.agent.stderr()
                self.assertEqual(sorted(q.target for q in got), sorted("/o%d" % i for i in range(n)))
                for q in got:
                    self.assertEqual(q.header("zel-done"), "X, Y*")
                self.assertEqual(int(st["n_unreachable"]), 0)
                self.assertEqual(int(st["n_dropped"]), 0)
                self.assertGreaterEqual(int(st["n_req_failed_" + down]), 1)
                self.assertEqual(st["n_req_failed_" + down], st["n_req_total_" + down])
                self.assertEqual(int(st["n_req_total_" + up]), n)
                self.assertEqual(int(st["n_req_failed"]), int(st["n_req_failed_" + down]))
                self.assertEqual(records.lines_with(err, "Warning: no node"), [])

    def test_a_cluster_without_a_node_that_answers(self):
        n = 30
        p1, _, clusters = self.start(False, False)
        with procs.AgentRun(clusters, records=requests(10, n, "/o")) as r:
            self.assertEqual(len(p1.wait_requests(n)), n)
            self.assertTrue(procs.wait_for(lambda: r.counter("n_unreachable") == n))
            st = records.read_status(r.status)
            self.assertEqual(r.stop(), 0)
            err = r.agent.stderr()
        self.assertEqual(int(st["n_req_failed"]), int(st["n_req_total"]) - n)
        self.assertEqual(int(st["n_dropped"]), 0)
        said = records.lines_with(err, "Warning: no node of cluster Y answers")
        self.assertTrue(said and said[0].endswith(" failed). Increasing n_unreachable."), said)
        # Said once, then summed up once an interval.
        self.assertLess(len(said), 4, said)


if __name__ == "__main__":
    unittest.main()
