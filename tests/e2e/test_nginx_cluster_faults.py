"""Faults on a real nginx cluster under steady load: four nodes in two
clusters (paris-1, paris-2 | london-1, london-2), new cacheable objects
fetched at paris-1 one after another at a steady rate, one fault a row.
Each row checks every stored object on every node that was up (the cache
files), that the only copies missing are on the nodes the fault took
down and are counted there, that every agent's n_req_total - n_req_failed
is what the peers' replication servers logged from it, and its log lines.

scripts/soak.sh faults runs the same rows longer (--long here): the
issue's durations and rate."""

import argparse
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

from zeltest import cluster, nginx, procs, records

ADDRS = {"origin": "127.0.41.10", "paris-1": "127.0.41.11", "paris-2": "127.0.41.12",
         "london-1": "127.0.41.13", "london-2": "127.0.41.14"}
SPEC = [("paris", [("paris-1", ADDRS["paris-1"]), ("paris-2", ADDRS["paris-2"])]),
        ("london", [("london-1", ADDRS["london-1"]), ("london-2", ADDRS["london-2"])])]
NAMES = [n for _, members in SPEC for n, _ in members]
LOADED = "paris-1"

# Short rows for the test command; --long gives the soak's.
LONG = False
RATE = 150          # new objects a second at the loaded node
LOAD_S = 4.0        # how long the load lasts
SHORT_FAULT_S = {"freeze": 1.5, "down": 2.0, "full": 2.0, "frozen": 3.0, "gone": 1.0}
LONG_FAULT_S = {"freeze": 15.0, "down": 60.0, "full": 20.0, "frozen": 30.0, "gone": 5.0}


def fault_s(what):
    return (LONG_FAULT_S if LONG else SHORT_FAULT_S)[what]


class Load:
    """Misses of new objects at one node, one every 1/rate s, count of
    them at most and never past a deadline; stored: the paths nginx
    answered from the origin and kept."""

    def __init__(self, node, prefix, count, rate):
        self.node = node
        self.paths = ["/max-age/%s-%d" % (prefix, i) for i in range(count)]
        self.rate = rate
        self.stored = []
        self.refused = []
        self.lock = threading.Lock()
        self.deadline = time.monotonic() + (2 * count / rate + 30) * procs.SLOW
        self.thread = threading.Thread(target=self.run, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def run(self):
        t0 = time.monotonic()
        for i, path in enumerate(self.paths):
            now = time.monotonic()
            if now > self.deadline:
                break
            if t0 + i / self.rate > now:
                time.sleep(t0 + i / self.rate - now)
            try:
                status, hdrs, _ = self.node.request(path, timeout=5)
                ok = status == 200 and hdrs.get("x-cache-status") == "MISS"
            except OSError:
                ok = False
            with self.lock:
                (self.stored if ok else self.refused).append(path)

    def done(self):
        with self.lock:
            return len(self.stored) + len(self.refused)

    def until(self, share):
        """Waits until that share of the load has been asked."""
        n = int(len(self.paths) * share)
        procs.wait_for(lambda: self.done() >= n or not self.thread.is_alive(),
                   2 * LOAD_S + 30, step=0.005)

    def join(self):
        self.thread.join()
        return list(self.stored)


def sleep(seconds):
    time.sleep(seconds)


def kill_and_restart(what):
    """kill -9 of the loaded node's agent or log source, started again with
    the same files after a while."""
    def fault(row):
        n = row.cl.node(LOADED)
        getattr(n, what).signal(signal.SIGKILL)
        getattr(n, what).wait()
        sleep(fault_s("gone"))
        if what == "agent":
            # The new agent's counters start again: what the peers log
            # from now on is its part.
            row.new_life(LOADED)
        row.cl.restart(n, what)
    return fault


def sighup_storm(row):
    # Every agent, about 20 a second for two seconds.
    end = time.monotonic() + 2
    while time.monotonic() < end:
        for n in row.cl.nodes.values():
            n.agent.signal(signal.SIGHUP)
        row.sighups += 1
        sleep(0.05)


def frozen_peer(reload):
    """paris-2's nginx stopped (SIGSTOP) and continued; with reload, every
    agent is given a SIGHUP while it is stopped."""
    def fault(row):
        n = row.cl.node("paris-2")
        n.freeze()
        try:
            sleep(fault_s("freeze" if reload else "frozen") / 2)
            if reload:
                for m in row.cl.nodes.values():
                    m.agent.signal(signal.SIGHUP)
                row.sighups += 1
            sleep(fault_s("freeze" if reload else "frozen") / 2)
        finally:
            n.thaw()
    return fault


def nginx_down(row):
    n = row.cl.node("london-1")
    n.nginx.stop()
    sleep(fault_s("down"))
    row.cl.restart(n, "nginx")


def disk_full(row):
    n = row.cl.node(LOADED)
    fill = n.root + os.path.join(n.live, "fill")
    with open(fill, "wb") as f:
        try:
            while True:
                f.write(b"\0" * 65536)
                f.flush()
        except OSError:
            pass
    sleep(fault_s("full"))
    os.unlink(fill)


class MountNamespace:
    """A private mount namespace holding a small tmpfs on dir, kept by a
    process of ours; programs run in it through nsenter. Nothing outside
    sees the file system, and it goes with the last process in it."""

    def __init__(self, dir, size, owner=None):
        opts = "size=%s,mode=0755" % size
        if owner is not None:
            import pwd
            pw = pwd.getpwnam(owner)
            opts += ",uid=%d,gid=%d" % (pw.pw_uid, pw.pw_gid)
        self.holder = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs -o "$1" zel-faults "$2" && echo up && exec sleep 600',
             "sh", opts, dir], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            stdin=subprocess.DEVNULL)
        if self.holder.stdout.readline() != b"up\n":
            self.holder.wait()
            raise OSError("no mount namespace: %s" % self.holder.stderr.read().decode())
        self.prefix = ["nsenter", "-t", str(self.holder.pid), "-m", "--"]

    def path(self, p):
        return "/proc/%d/root%s" % (self.holder.pid, p)

    def close(self):
        procs.stop_process(self.holder)
        self.holder.stdout.close()
        self.holder.stderr.close()


class Row:
    """A fault and what it may cost: may_lose, the nodes that may lack the
    objects the fault kept from them (each counted); waits, the branch a
    row needs before it can pass."""

    def __init__(self, name, fault, may_lose=(), waits=None, lines=(), full_disk=False,
                 agent_args=(), kills_agent=False, late_long=()):
        self.name = name
        # In the long run only: nodes whose exchanges time out, so that a
        # request counted as failed may still reach them, or not.
        self.late_long = set(late_long)
        self.agent_args = agent_args
        self.fault_kills_agent = kills_agent
        self.fault = fault
        self.may_lose = set(may_lose)
        self.waits = waits
        # (node, program, text) that must be in the program's output.
        self.lines = lines
        self.full_disk = full_disk


ROWS = [
    Row("agent_killed", kill_and_restart("agent"), kills_agent=True,
        lines=[(LOADED, "agent", "/qsl.log from offset")]),
    Row("log_source_killed", kill_and_restart("log_source"),
        lines=[(LOADED, "log_source", "requests written again")]),
    Row("sighup_storm", sighup_storm),
    Row("reload_during_peer_freeze", frozen_peer(reload=True)),
    # london-2 fetches back from london-1 what london-1 passes on: what was
    # on its way when london-1's nginx stopped is lost there too, counted.
    Row("nginx_down", nginx_down, may_lose=["london-1", "london-2"],
        lines=[(None, "agent", "london-1: answering again")]),
    Row("live_log_disk_full", disk_full, full_disk=True, agent_args=("-p", "log_stall=1"),
        lines=[(LOADED, "log_source", "holding the records, trying again"),
               (LOADED, "log_source", "written again after"),
               (LOADED, "agent", "no new records for"),
               (LOADED, "agent", "records again after")]),
    Row("frozen_peer", frozen_peer(reload=False), late_long=["paris-2"]),
]


class Run:
    """One row at work: its cluster, its load and what it saw."""

    def __init__(self, case, row):
        self.case = case
        self.row = row
        self.sighups = 0
        self.ns = None
        # Per node: how many lines of each peer's access log came before
        # the node's agent's present life.
        self.marks = {n: {m: 0 for m in NAMES} for n in NAMES}
        self.cl = cluster.Cluster(SPEC, origin_addr=ADDRS["origin"], positions=True,
                             agent_args=row.agent_args)

    def new_life(self, name):
        self.marks[name] = {m: len(self.cl.node(m).log_lines()) for m in NAMES}

    def start(self):
        if self.row.full_disk:
            # The loaded node's log source and agent see a live log
            # directory of 1 MiB; the source's live log is replaced every
            # 64 kB.
            n = self.cl.node(LOADED)
            self.cl.log_args = ("-S", "64k")
            self.ns = MountNamespace(n.live, "1m", nginx.RUN_AS)
            self.case.addCleanup(self.ns.close)
            n.prefix, n.root = self.ns.prefix, self.ns.path("")
        self.cl.start()

    def delivered(self, sender):
        """Replication requests from sender in the peers' access logs since
        its agent's present life began."""
        out = 0
        for m in NAMES:
            if m != sender:
                lines = self.cl.node(m).log_lines()[self.marks[sender][m]:]
                out += sum(1 for d in lines if d.get("from_node") == "1" and any(
                    k.lower() == "zel-origin" and v.split(" ")[1:2] == [sender]
                    for k, v in d["headers"]))
        return out


class FaultTable(unittest.TestCase):
    def play(self, row):
        why = cluster.missing()
        if why is not None:
            self.skipTest(why)
        if row.full_disk and (os.geteuid() != 0 or not nginx.RUN_AS):
            self.skipTest("a full disk of its own needs root (a tmpfs in a mount namespace)")
        run = Run(self, row)
        self.addCleanup(run.cl.cleanup)
        self.addCleanup(run.cl.stop)
        run.start()
        cl = run.cl
        load = Load(cl.node(LOADED), row.name, int(RATE * LOAD_S), RATE).start()
        load.until(0.3)
        row.fault(run)
        stored = load.join()
        self.assertGreater(len(stored), len(load.paths) // 2, "the load: %d refused" % len(load.refused))
        before = stored[:len(load.paths) // 5]

        late = row.late_long if LONG else set()
        may_lose = row.may_lose | late
        must = [n for n in NAMES if n not in may_lose]
        lacking = lambda n: [p for p in stored if not os.path.exists(cl.node(n).cache_file(p))]
        st = lambda n: records.status_ints(cl.node(n).status)

        snap = {}

        def settled():
            # Every node that stayed up holds everything, every line the
            # load wrote has been read, the queues are empty and each
            # agent's exchanges are in the peers' logs; the same over two
            # status reports.
            status = {n: st(n) for n in NAMES}
            delivered = {n: run.delivered(n) for n in NAMES}
            now = {n: (status[n].get("n_req_total"), status[n].get("n_req_failed"),
                       delivered[n]) for n in NAMES}
            same, snap["last"] = snap.get("last") == now, now
            snap["status"], snap["delivered"] = status, delivered
            if any(lacking(n) for n in must if n != LOADED):
                return False
            if not row.fault_kills_agent and status[LOADED].get("n_trans", 0) < load.done():
                return False
            for n in NAMES:
                s = status[n]
                if s.get("n_backlog") != 0 or s.get("n_req_total", -1) - s.get(
                        "n_req_failed", 0) > delivered[n]:
                    return False
            return same

        procs.wait_for(settled, 15 + max((LONG_FAULT_S if LONG else SHORT_FAULT_S).values()),
                   step=1 if LONG else 0.5)
        status, delivered = snap["status"], snap["delivered"]
        missing = {n: lacking(n) for n in NAMES}
        counted = {n: sum(s.get("n_req_failed_" + n, 0) + s.get("n_dropped_" + n, 0)
                          for s in status.values()) for n in NAMES}
        # An object sent twice is harmless, but only when it was read
        # again after a restart, and counted there.
        replayed = sum(s.get("n_replayed", 0) for s in status.values()) + sum(
            int(line.rsplit(" requests written again", 1)[0].rsplit(" ", 1)[1])
            for m in cl.nodes.values() for line in m.log_source.stderr().splitlines()
            if line.endswith(" requests written again"))
        twice = {}
        for n in NAMES:
            got = [u for u, _ in cl.node(n).replications()]
            twice[n] = len(got) - len(set(got))
        self.figures(row, stored, missing, counted, status, replayed, twice)
        # A killed agent's last second of reading is read again uncounted:
        # its position is written once a second.
        unsaid = RATE * 1.5 if row.fault_kills_agent else 0
        for n in NAMES:
            self.assertLessEqual(twice[n], replayed + unsaid, n)

        for n in NAMES:
            with self.subTest(node=n):
                if n in may_lose:
                    # What the fault kept from it, each counted; not all.
                    self.assertEqual([p for p in before if p in missing[n]], [])
                    self.assertLessEqual(len(missing[n]), counted[n])
                else:
                    self.assertEqual((missing[n][:5], counted[n]), ([], 0))
                s = status[n]
                sent = s.get("n_req_total", 0) - s.get("n_req_failed", 0)
                # A failed exchange that a peer answered is in its log.
                maybe = sum(s.get("n_req_failed_" + m, 0) for m in late | row.may_lose)
                self.assertTrue(sent <= delivered[n] <= sent + maybe, (delivered[n], s))
                # A node of every cluster stayed up.
                self.assertEqual((s.get("n_dropped"), s.get("n_reload_failed"),
                                  s.get("n_unreachable")), (0, 0, 0), s)
                # The per-peer counters are the whole of the global ones,
                # through reloads too.
                for key in ("n_req_total", "n_req_failed", "n_dropped"):
                    self.assertEqual(sum(s.get("%s_%s" % (key, m), 0) for m in NAMES),
                                     s.get(key), (key, s))
                if run.sighups:
                    self.assertGreaterEqual(s.get("n_reload_total", 0), 1, s)
        for n, program, text in row.lines:
            outs = [getattr(m, program) for m in cl.nodes.values() if n in (None, m.name)]
            self.assertTrue(any(text in p.stdout() + p.stderr() for p in outs),
                            "%s: no %r" % (program, text))
        for m in cl.nodes.values():
            self.assertNotIn("backlog is full", m.agent.stderr(), m.name)
        stopped = cl.stop()
        for n, rcs in stopped.items():
            self.assertEqual((rcs.get("agent"), rcs.get("log_source")), (0, 0),
                             "%s: %s %s" % (n, cl.node(n).agent.stderr()[-2000:],
                                            cl.node(n).log_source.stderr()[-2000:]))

    def figures(self, row, stored, missing, counted, status, replayed, twice):
        sent = sum(s.get("n_req_total", 0) - s.get("n_req_failed", 0) for s in status.values())
        line = ("%s: stored %d; delivered %d; replayed %d, received twice %d; missing %s; "
                "counted lost %s; reloads %s") % (
            row.name, len(stored), sent, replayed, sum(twice.values()),
            ", ".join("%s %d" % (n, len(missing[n])) for n in NAMES),
            ", ".join("%s %d" % (n, counted[n]) for n in NAMES),
            ", ".join("%s %d" % (n, status[n].get("n_reload_total", 0)) for n in NAMES))
        print(line, file=sys.stderr)


def row_test(row):
    def test(self):
        self.play(row)
    test.__doc__ = "%s (waits for %s)" % (row.name, row.waits) if row.waits else row.name
    return unittest.expectedFailure(test) if row.waits else test


for _row in ROWS:
    setattr(FaultTable, "test_" + _row.name, row_test(_row))


if __name__ == "__main__":
    ap = argparse.ArgumentParser()
    ap.add_argument("--long", action="store_true", help="the soak's durations and rate")
    ap.add_argument("--rate", type=float)
    args, rest = ap.parse_known_args()
    if args.long:
        LONG, RATE, LOAD_S = True, 371, 90.0
    if args.rate:
        RATE = args.rate
    unittest.main(argv=[sys.argv[0]] + rest)
