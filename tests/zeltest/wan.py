"""A WAN on this machine: one network namespace per host, a switch
namespace with the network's bridge, and a delayed link for each host
that sits across the WAN. The kernel here has no netem, so the delay is
vde-wirefilter's: the host's link goes to a bridge of its own with tap A,
tap B goes on the network's bridge, and a vde hub on A is joined to B by
wirefilter, which delays both directions. Every name carries a prefix of
its own run; everything made is removed by close(), also after a failure
or on SIGTERM. Used by tests/e2e/test_wan.py and bench/wan.py."""

import atexit
import ctypes
import http.client
import multiprocessing
import os
import re
import shlex
import shutil
import signal
import ssl
import subprocess
import tempfile
import threading
import time

from .procs import wait_for

NET = "10.77.0."        # inside the bed's namespaces only
FIRST = 11              # the first host's address
CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def missing():
    """Why a bed cannot be made here, or None."""
    if os.geteuid() != 0:
        return "network namespaces need root"
    for tool in ("ip", "vde_switch", "wirefilter", "ping"):
        if shutil.which(tool) is None:
            return "%s missing: scripts/setup.sh installs it" % tool
    name = "zwan-probe-%d" % os.getpid()
    p = subprocess.run(["ip", "netns", "add", name], capture_output=True, text=True)
    if p.returncode != 0:
        return "no network namespace can be made here: %s" % p.stderr.strip()
    subprocess.run(["ip", "netns", "del", name], capture_output=True)
    return None


class inside:
    """Runs the calling thread in network namespace ns (None: where it is)
    for a with-block: a socket made there stays there."""

    def __init__(self, ns):
        self.ns = ns
        self.back = None

    def __enter__(self):
        if self.ns is None:
            return self
        self.back = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        fd = os.open("/run/netns/" + self.ns, os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                e = ctypes.get_errno()
                os.close(self.back)
                raise OSError(e, "setns into %s: %s" % (self.ns, os.strerror(e)))
        finally:
            os.close(fd)
        return self

    def __exit__(self, *exc):
        if self.back is not None:
            rc = _libc.setns(self.back, CLONE_NEWNET)
            os.close(self.back)
            self.back = None
            if rc != 0:
                raise OSError(ctypes.get_errno(), "setns back")


def _run(*argv):
    p = subprocess.run(list(argv), capture_output=True, text=True, timeout=30)
    if p.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), p.stderr.strip()))
    return p.stdout


class Bed:
    """hosts: host names; delayed: those whose link carries delay_ms each
    way (with jitter_ms either side), so that a round trip between a
    delayed host and another takes 2 x delay_ms more. host_ns[name] is
    the host's namespace, addr[name] its address."""

    def __init__(self, hosts, delayed, delay_ms, jitter_ms=0):
        self.hosts = list(hosts)
        self.delayed = list(delayed)
        self.delay_ms, self.jitter_ms = delay_ms, jitter_ms
        self.prefix = "zwan-%d-%s" % (os.getpid(), os.urandom(3).hex())
        self.sw = self.prefix + "-sw"
        self.host_ns = {n: "%s-h%d" % (self.prefix, i) for i, n in enumerate(self.hosts)}
        self.addr = {n: NET + str(FIRST + i) for i, n in enumerate(self.hosts)}
        self.mac = {n: "02:7a:00:00:00:%02x" % (FIRST + i) for i, n in enumerate(self.hosts)}
        self.made = []          # namespaces, in the order made
        self.switches = []      # vde_switch PIDs
        self.filters = []       # wirefilter sessions (Popen, leader of its group)
        self.dir = tempfile.mkdtemp(prefix="zel-wan-")
        self.old_term = None

    def start(self):
        self.old_term = signal.signal(signal.SIGTERM, self._on_term)
        # Also after an interrupt that skips the caller's cleanups.
        atexit.register(self.close)
        try:
            self._make()
        except BaseException:
            self.close()
            raise
        return self

    def _on_term(self, *_):
        raise SystemExit(143)

    def _ns(self, name):
        _run("ip", "netns", "add", name)
        self.made.append(name)
        _run("ip", "-n", name, "link", "set", "lo", "up")

    def _make(self):
        self._ns(self.sw)
        sw = ["ip", "-n", self.sw]
        _run(*sw, "link", "add", "wan", "type", "bridge")
        _run(*sw, "link", "set", "wan", "up")
        for i, n in enumerate(self.hosts):
            ns = self.host_ns[n]
            self._ns(ns)
            port = "h%d" % i
            _run(*sw, "link", "add", port, "type", "veth", "peer", "name", "eth0",
                 "address", self.mac[n], "netns", ns)
            _run("ip", "-n", ns, "addr", "add", self.addr[n] + "/24", "dev", "eth0")
            _run("ip", "-n", ns, "link", "set", "eth0", "up")
            if n in self.delayed:
                self._delay(i, port)
            else:
                _run(*sw, "link", "set", port, "master", "wan")
            _run(*sw, "link", "set", port, "up")
        for n in self.hosts:
            for m in self.hosts:
                if m != n:
                    _run("ip", "-n", self.host_ns[n], "neigh", "replace", self.addr[m],
                         "lladdr", self.mac[m], "dev", "eth0", "nud", "permanent")

    def _delay(self, i, port):
        """port's own bridge with tap A; tap B on the network's bridge; a
        vde hub on A, joined to B by wirefilter."""
        sw = ["ip", "-n", self.sw]
        a, b, br = "a%d" % i, "b%d" % i, "l%d" % i
        _run(*sw, "link", "add", br, "type", "bridge")
        for tap in (a, b):
            _run(*sw, "tuntap", "add", "dev", tap, "mode", "tap")
        _run(*sw, "link", "set", port, "master", br)
        _run(*sw, "link", "set", a, "master", br)
        _run(*sw, "link", "set", b, "master", "wan")
        for dev in (br, a, b):
            _run(*sw, "link", "set", dev, "up")
        sock = os.path.join(self.dir, "vde%d" % i)
        pidfile = os.path.join(self.dir, "vde%d.pid" % i)
        with open(os.path.join(self.dir, "vde%d.log" % i), "w") as log:
            p = subprocess.run(["ip", "netns", "exec", self.sw, "vde_switch", "--daemon", "--hub",
                                "--tap", a, "--sock", sock, "--pidfile", pidfile],
                               stdin=subprocess.DEVNULL, stdout=log, stderr=log, timeout=30)
        if p.returncode != 0 or not wait_for(lambda: os.path.exists(pidfile), 10):
            raise RuntimeError("vde_switch did not start: %s" % self.log("vde%d.log" % i))
        with open(pidfile) as f:
            self.switches.append(int(f.read().strip()))
        delay = "%g" % self.delay_ms + ("+%g" % self.jitter_ms if self.jitter_ms else "")
        # Its input stays open: wirefilter ends on the end of its input.
        # Through dpipe it would damage packets.
        cmd = "sleep infinity | wirefilter -v %s:tap://%s -d %s" % (shlex.quote(sock), b, delay)
        log = open(os.path.join(self.dir, "wirefilter%d.log" % i), "w")
        try:
            self.filters.append(subprocess.Popen(["ip", "netns", "exec", self.sw, "sh", "-c", cmd],
                                                 stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                                 start_new_session=True))
        finally:
            log.close()

    def log(self, name):
        try:
            with open(os.path.join(self.dir, name)) as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def ping(self, src, dst, count=10, interval=0.2):
        """Round trips from host src to host dst, ms: (min, avg, max)."""
        out = _run("ip", "netns", "exec", self.host_ns[src], "ping", "-n", "-q", "-c", str(count),
                   "-i", str(interval), "-W", "5", self.addr[dst])
        m = re.search(r"= ([\d.]+)/([\d.]+)/([\d.]+)", out)
        if not m or " 0% packet loss" not in out:
            raise RuntimeError("ping %s -> %s: %s" % (src, dst, out.strip()))
        return tuple(float(x) for x in m.groups())

    def wait_link(self, src, dst, timeout=20):
        """Waits until src reaches dst (the hub and the filter take a
        moment to join the taps); the round trip then, as ping()."""
        end = time.monotonic() + timeout
        while True:
            try:
                return self.ping(src, dst, count=3, interval=0.2)
            except (RuntimeError, subprocess.TimeoutExpired):
                if time.monotonic() > end:
                    raise RuntimeError("no link from %s to %s: %s %s" % (
                        src, dst, self.log("vde0.log"), self.log("wirefilter0.log")))
                time.sleep(0.5)

    def prefix_of(self, host):
        """The command prefix that runs a program in host's namespace."""
        return ["ip", "netns", "exec", self.host_ns[host]]

    def close(self):
        for p in self.filters:
            if p.poll() is None:
                try:
                    os.killpg(p.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
        self.filters = []
        for pid in self.switches:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                continue
            wait_for(lambda: not os.path.exists("/proc/%d" % pid), 10)
        self.switches = []
        for ns in reversed(self.made):
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        self.made = []
        shutil.rmtree(self.dir, ignore_errors=True)
        if self.old_term is not None:
            signal.signal(signal.SIGTERM, self.old_term)
            self.old_term = None
            atexit.unregister(self.close)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()


# The package's agent options that make sense beside the harness's own:
# those that name the package's files (status, positions, metrics: any
# -p NAME=/path) and those the harness gives itself are left out.
DEFAULTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                        "zel-agent.default")
HARNESS_OWN = ("-t", "-s", "-N", "-m", "-n", "-v")
HARNESS_OWN_P = ("token_file=", "stat_intvl=")


def package_agent_opts(path=DEFAULTS):
    """ZEL_AGENT_OPTS of the package's defaults file, less the harness's own."""
    opts = []
    with open(path) as f:
        for line in f:
            if line.startswith("ZEL_AGENT_OPTS="):
                # As the unit's shell-like expansion: unquoted, split at blanks.
                opts = " ".join(shlex.split(line.split("=", 1)[1])).split()
    out, i = [], 0
    while i < len(opts):
        o = opts[i]
        v = opts[i + 1] if i + 1 < len(opts) else ""
        i += 2
        if o in HARNESS_OWN or (o == "-p" and (v.startswith(HARNESS_OWN_P)
                                               or v.split("=", 1)[-1].startswith("/"))):
            continue
        out += [o, v]
    return out


WORLD = [("paris", ["paris-1"]), ("london", ["london-1", "london-2"])]


def world(delay_ms, jitter_ms=0):
    """The bed of WORLD: paris-1's link delayed, london's two nodes side by
    side; a round trip between the clusters takes 2 x delay_ms."""
    return Bed([n for _, ns in WORLD for n in ns], ["paris-1"], delay_ms, jitter_ms)


# nginx's workers a node: one alone, busy with the clients, the peers'
# fetches and a burst of TLS handshakes, let the handshakes of the peers
# wait past their connect time-out at 1 000 objects/s.
NGINX_WORKERS = 4


def cluster(bed, **kw):
    """The cluster of WORLD on bed, its origin beside paris-1."""
    from .cluster import Cluster    # cluster.py enters the bed's namespaces with inside()
    spec = [(cl, [(n, bed.addr[n]) for n in names]) for cl, names in WORLD]
    netns = dict(bed.host_ns, origin=bed.host_ns["paris-1"])
    kw.setdefault("nginx_workers", NGINX_WORKERS)
    return Cluster(spec, origin_addr=bed.addr["paris-1"], netns=netns, **kw)


ASK = {"Accept-Encoding": "gzip"}


class Load:
    """Misses of paths on node, at `rate` a second (None: each client asks
    its next path once it has its answer), from `clients` keep-alive
    connections in `procs` processes of their own (this one serves the
    origin), for at most limit_s. After run(): sent[i], when path i's
    answer ended by the wall clock (None: not asked in time); bad, the
    paths not answered as a miss."""

    def __init__(self, node, host, paths, rate=None, clients=8, procs=1, limit_s=120):
        self.node, self.host, self.paths, self.rate = node, host, paths, rate
        self.clients, self.procs, self.limit_s = clients, procs, limit_s
        self.sent = [None] * len(paths)
        self.bad = []

    def _part(self, k, out):
        """Process k's share of the paths, every procs-th; its results
        sent to out as [(i, time, ok), ...]."""
        mine = list(range(k, len(self.paths), self.procs))
        got = []
        lock = threading.Lock()

        def client():
            with inside(self.node.netns):
                self._ask(mine, got, lock)
        n = max(1, self.clients // self.procs)
        threads = [threading.Thread(target=client) for _ in range(n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        out.send(got)
        out.close()

    def _ask(self, mine, got, lock):
        if self.node.tls is not None:
            ctx = ssl.create_default_context(cafile=self.node.tls.ca)
            c = http.client.HTTPSConnection(self.node.addr, self.node.port, timeout=30, context=ctx)
        else:
            c = http.client.HTTPConnection(self.node.addr, self.node.port, timeout=30)
        hdrs = dict(ASK, Host=self.host)
        while time.time() < self.end:
            with lock:
                if not mine:
                    break
                i = mine.pop(0)
            if self.rate:
                wait = self.t0 + i / self.rate - time.time()
                if wait > 0:
                    time.sleep(wait)
            try:
                c.request("GET", self.paths[i], headers=hdrs)
                r = c.getresponse()
                r.read()
                ok = (r.status, r.getheader("x-cache-status")) == (200, "MISS")
            except (OSError, http.client.HTTPException):
                c.close()      # made again by the next request
                ok = False
            with lock:
                got.append((i, time.time(), ok))
        c.close()

    def run(self):
        """Runs the load to its end: the seconds it took."""
        ctx = multiprocessing.get_context("fork")
        self.t0 = time.time() + 0.2    # the processes started
        self.end = self.t0 + self.limit_s
        pipes, procs = [], []
        for k in range(self.procs):
            rd, wr = ctx.Pipe(False)
            p = ctx.Process(target=self._part, args=(k, wr), daemon=True)
            p.start()
            wr.close()
            pipes.append(rd)
            procs.append(p)
        for rd, p in zip(pipes, procs):
            try:
                got = rd.recv()
            except EOFError:
                got = []
            for i, when, ok in got:
                self.sent[i] = when
                if not ok:
                    self.bad.append(self.paths[i])
            p.join()
        asked = [x for x in self.sent if x is not None]
        self.bad += [p for p, x in zip(self.paths, self.sent) if x is None]
        return (max(asked) if asked else time.time()) - self.t0


class Watch:
    """The file of each path of a load in the caches of nodes: lag[node
    name][i] is the seconds from path i's answer to its file's last write
    (None: not there within limit_s after the load). The files' times say
    when they were written, so that nothing needs to look at them while
    the load runs."""

    def __init__(self, load, nodes, limit_s=60):
        self.load, self.nodes, self.limit_s = load, nodes, limit_s
        self.lag = {n.name: [None] * len(load.paths) for n in nodes}

    def wait(self):
        """After the load: waits for the files; the number of (node, path)
        never seen."""
        sent = self.load.sent
        files = {n.name: [n.cache_file(p) for p in self.load.paths] for n in self.nodes}
        todo = {n.name: {i for i, x in enumerate(sent) if x is not None} for n in self.nodes}
        end = time.monotonic() + self.limit_s
        while True:
            for name, pending in todo.items():
                for i in list(pending):
                    try:
                        mtime = os.stat(files[name][i]).st_mtime
                    except FileNotFoundError:
                        continue
                    self.lag[name][i] = max(0.0, mtime - sent[i])
                    pending.discard(i)
            if not any(todo.values()) or time.monotonic() > end:
                break
            time.sleep(0.05)
        return sum(1 for lags in self.lag.values() for x in lags if x is None)
