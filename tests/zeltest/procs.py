"""Processes of ours: the build's binaries, child processes and their
output, free ports, FIFOs fed to the agent, the agent run on a node map
of its own, and the agent as a daemon beside a syslog socket."""

import errno
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from .records import (client_request, encode_log, node_file, report_lines, sanitizer_report,
                      status_int, status_ints, write_log)

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
BUILD = os.environ.get("ZEL_BUILD_DIR", os.path.join(SOURCE, "build"))
AGENT = os.path.join(BUILD, "bin", "zel-agent")
QUARRYLOG = os.path.join(BUILD, "bin", "quarrylog")
SANITIZE = os.environ.get("ZEL_SANITIZE", "none")
# Sanitizer builds are slower: scale waiting limits, never assertions on speed.
SLOW = 4 if SANITIZE not in ("", "none") else 1
TSAN_SUPP = os.path.join(SOURCE, "tests", "e2e", "tsan.supp")


def agent_env(env=None):
    """The environment for the agent; the thread build gets the
    suppressions for the uninstrumented TLS libraries."""
    if SANITIZE != "thread":
        return env
    env = dict(os.environ if env is None else env)
    opts = env.get("TSAN_OPTIONS", "")
    env["TSAN_OPTIONS"] = (opts + ":" if opts else "") + "suppressions=" + TSAN_SUPP
    return env


def wait_for(cond, timeout=10.0, step=0.02):
    """Polls cond() until it is true or timeout (scaled for sanitizers) passes."""
    end = time.monotonic() + timeout * SLOW
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > end:
            return v
        time.sleep(step)



# Child processes of ours, the agent among them.

class Child:
    """A child process of ours, its output in files: out and err, or
    stdout and stderr in a directory of its own."""

    def __init__(self, argv, out=None, err=None, cwd=None, env=None,
                 stdin=subprocess.DEVNULL, prefix="zel-child-"):
        if out is None:
            self.dir = tempfile.mkdtemp(prefix=prefix)
            out, err = os.path.join(self.dir, "stdout"), os.path.join(self.dir, "stderr")
        self.argv = argv
        self.out_path, self.err_path = out, err
        self._out, self._err = open(out, "ab"), open(err, "ab")
        self.proc = subprocess.Popen(argv, stdin=stdin, stdout=self._out, stderr=self._err,
                                     cwd=cwd, env=env)

    def feed(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def end_feed(self):
        if self.proc.stdin is not None and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except OSError:
                pass

    @property
    def pid(self):
        return self.proc.pid

    def running(self):
        return self.proc.poll() is None

    def stdout(self):
        with open(self.out_path, "rb") as f:
            return f.read().decode(errors="replace")

    def stderr(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_out(self, text, timeout=10.0, stream="stdout"):
        get = self.stdout if stream == "stdout" else self.stderr
        return wait_for(lambda: text in get(), timeout)

    def signal(self, sig):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, sig)

    def stop(self, timeout=20.0):
        """SIGTERM, SIGKILL after timeout; the exit status."""
        self.signal(signal.SIGTERM)
        return self.wait(timeout)

    def wait(self, timeout=20.0):
        """The exit status, SIGKILL after timeout (scaled for sanitizers)."""
        try:
            rc = self.proc.wait(timeout * SLOW)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.wait()
        self._close()
        return rc

    def _close(self):
        self.end_feed()
        self._out.close()
        self._err.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._close()


class Agent(Child):
    """The real binary as a child process, output captured in files."""

    def __init__(self, args, cwd=None, env=None, stdin=subprocess.DEVNULL):
        """stdin=subprocess.PIPE with "-r -" among args: the log is fed
        with feed() and stays open, so the agent keeps running after the
        last record; end_feed() closes it."""
        super().__init__([AGENT] + list(args), cwd=cwd, env=agent_env(env), stdin=stdin,
                         prefix="zel-agent-")


def run_agent(args, timeout=30.0, **kw):
    """Runs the agent to its end: (status, stdout, stderr)."""
    p = subprocess.run([AGENT] + list(args), stdin=subprocess.DEVNULL,
                       capture_output=True, timeout=timeout * SLOW, **kw)
    return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")



# FIFOs.

def feed_fifo(path, data, timeout=10.0):
    """Waits (bounded) for a reader to open the FIFO at path, writes data,
    closes it, and waits for the reader to close its end: the reader has
    then seen the data and its end, and a later call cannot run into the same
    read. False when no reader came or it did not finish."""
    if isinstance(data, str):
        data = data.encode()
    end = time.monotonic() + timeout * SLOW

    def open_writer():
        try:
            return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as e:
            if e.errno != errno.ENXIO:
                raise
            return None

    while (fd := open_writer()) is None:
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    try:
        os.set_blocking(fd, True)
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    finally:
        os.close(fd)
    # A probe writes nothing, so the reader still sees the end after it.
    while (fd := open_writer()) is not None:
        os.close(fd)
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True



class LogFeed:
    """A FIFO that the agent reads with -r while the test appends records;
    close() ends the log, which ends the agent's main loop."""

    def __init__(self, directory=None, name="log.fifo"):
        self.dir = directory or tempfile.mkdtemp(prefix="zel-feed-")
        self.path = os.path.join(self.dir, name)
        os.mkfifo(self.path)
        # Read-write, so the open does not wait for the reader.
        self.fd = os.open(self.path, os.O_RDWR)
        self.next_id = 100
        self.write(b"QSLF" + struct.pack("<I", 1))

    def request(self, url, **kw):
        """One replicable client request (a miss that stored an object)."""
        req = self.next_id
        self.next_id += 2
        self.write(encode_log(client_request(req, req + 1, url=url, **kw), header=False))

    def write(self, data):
        """Raw bytes, for a log made elsewhere."""
        view = memoryview(data)
        while view:
            n = os.write(self.fd, view)
            view = view[n:]

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None


class FileFeed:
    """Feeds a log file to an agent reading the FIFO at path with -r, from
    a thread of its own, and keeps the FIFO open afterwards, so that the
    agent keeps running."""

    def __init__(self, path, log_path):
        self.path, self.log_path = path, log_path
        os.mkfifo(path)
        self.fd = None
        self.done = threading.Event()
        self.error = None
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            self.fd = os.open(self.path, os.O_WRONLY)   # waits for the reader
            with open(self.log_path, "rb") as f:
                while True:
                    b = f.read(1 << 20)
                    if not b:
                        break
                    view = memoryview(b)
                    while view:
                        view = view[os.write(self.fd, view):]
        except OSError as e:
            self.error = e
        self.done.set()

    def close(self):
        # Unblocks a writer that still waits for the reader.
        try:
            fd = os.open(self.path, os.O_RDONLY | os.O_NONBLOCK)
            os.close(fd)
        except OSError:
            pass
        self.thread.join(10)
        if self.fd is not None:
            try:
                os.close(self.fd)
            except OSError:
                pass
            self.fd = None

# The agent at work: one runner for every test that needs a node map, a
# log it feeds while the agent runs, and the status file.

STARTED = "zel-agent: Started %d worker threads.\n"
# The default nthreads, as zel-agent(1) gives it.
NTHREADS = 64
EXITING = "Exiting.\n"


class AgentRun:
    """The agent on a node map of its own directory, reporting every tick
    to its status file. clusters: [(name, [(node, addr text), ...]), ...]
    in file order (or the node file's text); with own_addr the own node
    `own` goes first into the first cluster, without it the map must name
    it.

    log: "pipe" feeds "-r -" from a pipe that stays open, so the agent
    keeps running after the last record until stop(); "fifo" reads a FIFO
    (self.fifo, a LogFeed) whose close() ends the agent's log; a directory
    is a live log directory given with -n. status: True for a file in the
    directory, a path for one elsewhere, False for none."""

    def __init__(self, clusters, args=(), own_addr="127.0.0.1:1", records=(),
                 status=True, env=None, log="pipe", own="self", directory=None,
                 node_arg=None, cwd=None):
        self.dir = directory or tempfile.mkdtemp(prefix="zel-run-")
        self.nodes = os.path.join(self.dir, "nodes.conf")
        if own_addr is not None and not isinstance(clusters, str):
            first, nodes = clusters[0]
            clusters = [(first, [(own, own_addr)] + list(nodes))] + list(clusters[1:])
        self.write_nodes(clusters)
        self.status = (os.path.join(self.dir, "status") if status is True
                       else status or None)
        self.fifo = None
        a = ["-N", node_arg or self.nodes, "-m", own]
        stdin = subprocess.DEVNULL
        if log == "pipe":
            a += ["-r", "-"]
            stdin = subprocess.PIPE
        elif log == "fifo":
            self.fifo = LogFeed(self.dir, "feed.fifo")
            a += ["-r", self.fifo.path]
        else:
            a += ["-n", log]
        if self.status:
            a += ["-s", self.status, "-p", "stat_intvl=0"]
        self.t0 = int(time.time())
        self.agent = Agent(a + list(args), stdin=stdin, env=env, cwd=cwd)
        if log == "pipe":
            self.agent.feed(encode_log([]))
        self.sent = 0
        if records:
            self.feed(records)

    def write_nodes(self, clusters):
        """A new node map (clusters, or the file's text), put in place by a
        rename so that a reload never reads half of it."""
        tmp = self.nodes + ".new"
        if isinstance(clusters, str):
            with open(tmp, "w") as f:
                f.write(clusters)
        else:
            node_file(tmp, clusters)
        os.replace(tmp, self.nodes)

    def feed(self, records):
        """More records: iterable of (qxid, tag, payload)."""
        data = encode_log(records, header=False)
        if self.fifo is not None:
            self.fifo.write(data)
        else:
            self.agent.feed(data)

    def send(self, n, prefix="/obj/"):
        """n more replicable client requests, URLs prefix + a running number."""
        recs = []
        for i in range(self.sent, self.sent + n):
            recs += client_request(1000 + 2 * i, 1001 + 2 * i, url="%s%d" % (prefix, i))
        self.feed(recs)
        self.sent += n

    def counter(self, key):
        return status_int(self.status, key)

    def stat(self):
        return status_ints(self.status)

    def wait_counter(self, key, value, timeout=10.0):
        return wait_for(lambda: self.counter(key) == value, timeout)

    def wait_drained(self, timeout=5.0):
        """Until the agent is idle: queues empty, nothing in flight, and the
        counters the same over three reports; False when the time is up
        (a row whose requests stay queued, or a peer that holds them)."""
        def idle(st):
            return (st.get("n_backlog") == 0 and
                    not any(v for k, v in st.items() if k.startswith("n_inflight_")))

        def counters(st):
            return tuple(st.get(k) for k in ("n_insert", "n_req_total", "n_req_failed",
                                               "n_dropped", "n_trans"))
        seen = []

        def settled():
            try:
                report = os.stat(self.status).st_ino    # each one renamed into place
            except OSError:
                return False
            st = self.stat()
            if not st or not idle(st):
                seen.clear()
                return False
            if not seen or report != seen[-1][0]:
                seen.append((report, counters(st)))
            return len(seen) >= 3 and len({c for _, c in seen[-3:]}) == 1
        return wait_for(settled, timeout * SLOW, step=0.05)

    def end_log(self):
        if self.fifo is not None:
            self.fifo.close()
        self.agent.end_feed()

    def stop(self):
        """SIGTERM; the exit status."""
        return self.agent.stop()

    def finish(self, test, timeout=20.0):
        """Ends the log: the agent must exit 0, say it is exiting, and show
        no sanitizer report. Its standard error."""
        self.end_log()
        rc = self.agent.wait(timeout)
        err = self.agent.stderr()
        test.assertEqual(rc, 0, err[-3000:])
        test.assertFalse(sanitizer_report(err), err[-3000:])
        test.assertIn(EXITING, err)
        return err

    def close(self):
        if self.fifo is not None:
            self.fifo.close()
        self.agent.__exit__()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class AgentCase(unittest.TestCase):
    """A test fixture: one AgentRun per test reading a FIFO, its own node
    named "me", peers closed and the directory removed afterwards."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zel-status-")
        self.nodes = os.path.join(self.dir, "nodes.conf")
        self.status = os.path.join(self.dir, "status")
        self.run_ = None
        self.agent = None
        self.feed = None
        self.peers = []

    def tearDown(self):
        if self.run_ is not None:
            self.run_.close()
        for p in self.peers:
            p.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def peer(self, **kw):
        from .peers import Peer     # peers.py waits with wait_for() of this module
        p = Peer(**kw)
        self.peers.append(p)
        return p

    def start(self, clusters, *args, stat_file=None):
        self.run_ = AgentRun(clusters, args, own_addr=None, own="me", log="fifo",
                             status=stat_file or self.status, directory=self.dir)
        self.t0 = self.run_.t0
        self.agent, self.feed = self.run_.agent, self.run_.fifo
        return self.agent

    def finish(self):
        return self.run_.finish(self)

    def wait_status(self, pred, timeout=10.0):
        """The first report that satisfies pred, as a (key, value) list."""
        def get():
            st = report_lines(self.status)
            if st is not None and pred(dict(st)):
                return st
            return None
        st = wait_for(get, timeout)
        self.assertIsNotNone(st, "status now: %r\nstderr: %s" % (
            report_lines(self.status), self.agent.stderr()))
        return st

    # The report's first lines, in order.
    HEAD = ["time", "uptime", "last_reload_time", "nodename", "n_trans",
            "n_insert", "n_dropped", "n_req_total", "n_req_failed",
            "n_reload_total", "n_reload_failed"]

    def check_head(self, st, **want):
        """Key order of a whole report, the clock lines' range, and the
        given values."""
        keys = [k for k, _ in st]
        nodes = [k for k in keys if k.startswith("n_backlog_")]
        # After the backlog, each peer's health in the same order, and the
        # time of the last group read.
        health = [k + "_" + n[len("n_backlog_"):] for n in nodes
                  for k in ("n_req_total", "n_req_failed", "n_dropped", "last_ok", "last_cause",
                            "n_inflight", "inflight_limit")]
        self.assertEqual(keys, self.HEAD + nodes + ["n_backlog"] + health
                         + ["last_record_time", "n_unreachable"])
        d = dict(st)
        now = int(time.time())
        self.assertGreaterEqual(int(d["time"]), self.t0)
        self.assertLessEqual(int(d["time"]), now)
        self.assertGreaterEqual(int(d["uptime"]), 0)
        self.assertLessEqual(int(d["uptime"]), int(d["time"]) - self.t0 + 1)
        for k, v in want.items():
            self.assertEqual(d[k], str(v), k)



# The agent as a daemon beside a syslog socket of the test's own.

def read_text(path):
    with open(path) as f:
        return f.read()


def can_use_own_dev_log():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        return False
    p = subprocess.run(["unshare", "-m", "true"], capture_output=True)
    return p.returncode == 0


OWN_DEV_LOG = ("needs root and 'unshare -m' to put a syslog socket of the test's "
               "own at /dev/log in a private mount namespace")


class DaemonCase(unittest.TestCase):
    """With -D the agent runs as a daemon in a private mount namespace whose
    /dev holds a syslog socket of the test; the host's /dev is untouched.
    Subclasses skip unless can_use_own_dev_log()."""


    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zel-daemon-")
        self.dev = os.path.join(self.dir, "dev")
        os.mkdir(self.dev)
        for n in ("null", "zero", "urandom"):
            open(os.path.join(self.dev, n), "w").close()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(os.path.join(self.dev, "log"))
        self.sock.settimeout(10 * SLOW)
        self.nodes = node_file(os.path.join(self.dir, "nodes.conf"),
                                  [("eu", [("me", "127.0.0.1:1")])])
        self.inst = os.path.join(self.dir, "inst")
        os.mkdir(self.inst)
        write_log(os.path.join(self.inst, "qsl.log"), [])
        self.pid = None

    def tearDown(self):
        if self.pid is not None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except OSError:
                pass
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, args):
        script = ('for n in null zero urandom; do mount --bind /dev/$n "$1/$n" || exit 9; done; '
                  'mount --rbind "$1" /dev || exit 9; shift; exec "$@"')
        return subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", self.dev, AGENT]
                              + args, capture_output=True, timeout=30 * SLOW)

    def message(self, text, prefix=False):
        """Reads syslog datagrams until one carries text (with prefix, one
        that starts with it); its (priority, ident[pid]). Other modules may
        log in between."""
        seen = []
        while True:
            try:
                data = self.sock.recv(65536).decode(errors="replace")
            except socket.timeout:
                self.fail("no syslog message %r; got %r" % (text, seen))
            m = re.match(r"<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d ([^:]+): (.*)$", data, re.S)
            self.assertIsNotNone(m, data)
            if m.group(3) == text or (prefix and m.group(3).startswith(text)):
                return int(m.group(1)), m.group(2)
            seen.append(data)

    def signal_for(self, sig, text):
        """sig to the daemon, then message(text). The thread sanitizer's
        runtime now and then drops a signal sent to a process that forked
        itself into a daemon (seen with SIGHUP sent to the main thread
        alone): under it the signal is sent again a few times."""
        tries = 5 if SANITIZE == "thread" else 1
        for n in range(tries):
            os.kill(self.pid, sig)
            if n == tries - 1:
                return self.message(text)
            self.sock.settimeout(2 * SLOW)
            try:
                return self.message(text)
            except AssertionError:
                pass
            finally:
                self.sock.settimeout(10 * SLOW)


# Ports and processes by PID.

def stop_process(proc, timeout=20.0, sig=signal.SIGTERM):
    """sig to a child process of ours, SIGKILL after timeout (scaled for
    sanitizers); its exit status."""
    if proc.poll() is None:
        proc.send_signal(sig)
    try:
        return proc.wait(timeout * SLOW)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()


def free_port(addr):
    """A port that nothing listens on at addr just now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((addr, 0))
        return s.getsockname()[1]


def listening(addr, port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.connect((addr, port))
        except OSError:
            return False
    return True


def free_ports(addrs, n=1, taken=(), spaces=None, tries=50):
    """n ports, each free on every one of addrs just now and none in taken;
    with spaces, each address is in the network namespace beside it."""
    from .wan import inside     # wan.py starts its processes with this module
    spaces = spaces or [None] * len(addrs)
    got = []
    for _ in range(tries * n):
        with inside(spaces[0]):
            port = free_port(addrs[0])
        ok = port not in taken and port not in got
        for a, ns in zip(addrs[1:], spaces[1:]):
            if not ok:
                break
            with inside(ns), socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                try:
                    s.bind((a, port))
                except OSError:
                    ok = False
        if ok:
            got.append(port)
            if len(got) == n:
                return got
    raise RuntimeError("no %d ports free on all of %s" % (n, addrs))
