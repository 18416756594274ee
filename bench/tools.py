"""What the figures of bench/suite.py share: the processes' counters read
from /proc, timed runs, the one nginx the peers run, the agent fed from a
pipe and the replication run that measures it.

Servers run on loopback only and are stopped by their PID; every run is
bounded in requests and in time."""

import http.client
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

HOST = "peer.bench"        # bench/requests.h
# Address blocks of their own, apart from the tests' 127.0.0.x.
PEER_NET = "127.0.7."      # replication peers, one nginx each
SCALE_NET = "127.0.8."     # 10 clusters of 10 nodes, one nginx
MEM_NET = "127.0.9."       # silent and refusing peers
LAT_NET = "127.0.10."      # the latency probe's peer
SILENT_NET = "127.0.11."   # peers that accept and never answer, beside a good one
WORKERS = 64               # the agent's default nthreads

h = None    # zelharness, imported once the build directory is known
BIN = None


def use_build(build):
    """Points the harness at build's binaries."""
    global h, BIN
    os.environ["ZEL_BUILD_DIR"] = os.path.abspath(build)
    BIN = os.path.join(os.environ["ZEL_BUILD_DIR"], "bin")
    import zelharness
    h = zelharness


def tool(name):
    return os.path.join(BIN, name)


def log(msg):
    print(msg, flush=True)


def now():
    return time.monotonic()


def port_free(addr, port):
    s = socket.socket()
    try:
        s.bind((addr, port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def free_ports(addrs, n=1):
    """n ports free on every address of addrs."""
    got = []
    s = socket.socket()
    s.bind((addrs[0], 0))
    p = s.getsockname()[1]
    s.close()
    while len(got) < n:
        if p not in got and all(port_free(a, p) for a in addrs):
            got.append(p)
        p = 20000 + (p * 7919 + 13) % 40000
    return got


def per_thread(pid, name, count):
    """The sum over every thread of pid of count(text of its /proc file
    name); a thread that has gone counts nothing."""
    total = 0
    try:
        threads = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0
    for tid in threads:
        try:
            with open("/proc/%d/task/%s/%s" % (pid, tid, name)) as f:
                total += count(f.read())
        except (OSError, ValueError, IndexError):
            pass
    return total


def task_cpu_ns(pid):
    """CPU time of every thread of pid so far, in nanoseconds."""
    return per_thread(pid, "schedstat", lambda text: int(text.split()[0]))


def wakeups(pid):
    """Context switches of every thread of pid so far."""
    return per_thread(pid, "status", lambda text: sum(
        int(line.split()[1]) for line in text.splitlines()
        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"))))


def user_sys(pid):
    """User and system CPU seconds of pid so far."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tck = os.sysconf("SC_CLK_TCK")
        return int(fields[11]) / tck, int(fields[12]) / tck
    except (OSError, IndexError, ValueError):
        return 0.0, 0.0


def cpu_s(pid):
    """User plus system CPU seconds of pid so far, every thread it ran
    included."""
    return sum(user_sys(pid))


def pin(pids, cpus):
    """Every thread of each of pids onto cpus (None: left as they are)."""
    if not cpus:
        return
    for pid in pids:
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            try:
                os.sched_setaffinity(int(tid), cpus)
            except OSError:
                pass


def taskset(cpus):
    """The command prefix that runs a program on cpus."""
    return ["taskset", "-c", ",".join(str(c) for c in sorted(cpus))] if cpus else []


# Interleaved rounds: a subject and its reference measured in turn, so that
# the machine's load moves both alike.

MOVED = 0.15    # a reference that moved more than this between its rounds marks its figure


def interleaved(rounds, runs):
    """Calls each of runs once a round, forwards in even rounds and
    backwards in odd ones (A B, B A, A B...); the results of each, by
    round."""
    out = [[] for _ in runs]
    for r in range(rounds):
        order = range(len(runs)) if r % 2 == 0 else reversed(range(len(runs)))
        for i in order:
            out[i].append(runs[i]())
    return out


def compare(subject, reference):
    """Ratios of the subject's values to the reference's of the same round:
    median, lowest and highest, and how far the reference itself moved
    between its rounds (highest over lowest, less one)."""
    ratios = [s / r if r else 0.0 for s, r in zip(subject, reference)]
    ref = [r for r in reference if r > 0]
    return {"ratios": ratios, "median": statistics.median(ratios) if ratios else 0.0,
            "lo": min(ratios) if ratios else 0.0, "hi": max(ratios) if ratios else 0.0,
            "ref_moved": max(ref) / min(ref) - 1 if ref else 0.0}


def fmt_cmp(c, digits=2):
    """"median (lowest-highest)" of compare()."""
    f = "%%.%df" % digits
    return (f + " (" + f + "-" + f + ")") % (c["median"], c["lo"], c["hi"])


def moved_note(what):
    """The line that marks a figure whose references moved: what is
    [(name, compare() result)]."""
    bad = ["%s %.0f %%" % (n, 100 * c["ref_moved"]) for n, c in what if c["ref_moved"] > MOVED]
    if not bad:
        return ""
    return ("**Reference moved** by more than %.0f %% between its own rounds: %s. The ratios of "
            "this run are not to be trusted." % (100 * MOVED, ", ".join(bad)))


def vm_kb(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Run:
    """One run of a program to its end, stopped after limit seconds: wall
    seconds, user and system CPU seconds, peak RSS in kB, standard output.
    The counters come from time(1): a child of this interpreter would count
    the interpreter's memory in its peak."""

    def __init__(self, cmd, limit=300, stdin=None):
        with tempfile.NamedTemporaryFile() as usage, tempfile.TemporaryFile() as out, \
                tempfile.TemporaryFile() as err:
            t0 = now()
            # A group of its own, so that a run over its time ends with
            # the program time(1) started.
            p = subprocess.Popen(["/usr/bin/time", "-o", usage.name, "-f", "%U %S %M"] + cmd,
                                 stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                 stdout=out, stderr=err, start_new_session=True)
            try:
                p.wait(limit)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
                raise RuntimeError("%s still ran after %d s" % (os.path.basename(cmd[0]), limit))
            self.seconds = now() - t0
            out.seek(0)
            err.seek(0)
            self.out = out.read().decode(errors="replace")
            if p.returncode != 0:
                raise RuntimeError("%s ended with status %d: %s" % (
                    os.path.basename(cmd[0]), p.returncode, err.read().decode(errors="replace").strip()[-300:]))
            f = usage.read().decode().split()
        self.user, self.sys, self.rss_kb = float(f[-3]), float(f[-2]), int(f[-1])


def best_run(cmd, runs=3, key=lambda r: r.seconds, **kw):
    """The best of runs runs of cmd (the fastest, or the least of key)."""
    return min((Run(cmd, **kw) for _ in range(runs)), key=key)


# Servers.

class Nginx:
    """One nginx, 2 worker processes, listening on every address of addrs
    with a plain and a TLS 1.3 port; an empty 200 answer for everything
    (delay_ms later, through njs, to stand for a peer's own fetch),
    stub_status for counting what it served. answer, if given, is the
    location's own content instead; with log, a log format, every request is
    logged in access.log."""

    def __init__(self, tmp, name, addrs, ca, delay_ms=0, answer=None, log=None):
        self.dir = os.path.join(tmp, "nginx-" + name)
        os.makedirs(self.dir)
        self.addrs = list(addrs)
        self.http_port, self.https_port = free_ports(self.addrs, 2)
        # reuseport: each worker gets its own share of the connections; with
        # one shared socket the few long connections land on one worker.
        listen = "".join("        listen %s:%d backlog=4096 reuseport;\n"
                         "        listen %s:%d ssl backlog=4096 reuseport;\n"
                         % (a, self.http_port, a, self.https_port) for a in self.addrs)
        conf = os.path.join(self.dir, "nginx.conf")
        js_module = js_import = ""
        own = answer
        answer = "return 200;"
        if delay_ms:
            with open(os.path.join(self.dir, "delay.js"), "w") as f:
                f.write("function answer(r) { setTimeout(function () { r.return(200); }, %d); }\n"
                        "export default {answer};\n" % delay_ms)
            js_module = "load_module %s;\n" % h.JS_MODULE
            js_import = "    js_import delay from %s/delay.js;\n" % self.dir
            answer = "js_content delay.answer;"
        if own is not None:
            answer = own
        self.log = os.path.join(self.dir, "access.log")
        access = "    access_log off;\n"
        if log is not None:
            access = "    log_format bench '%s';\n    access_log %s bench;\n" % (log, self.log)
        with open(conf, "w") as f:
            f.write(js_module + """worker_processes 2;
daemon off;
master_process on;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log warn;
events { worker_connections 8192; }
http {
%(access)s%(js)s%(temp)s    keepalive_requests 100000000;
    keepalive_timeout 60s;
    server {
%(listen)s        server_name %(host)s;
        ssl_protocols TLSv1.3;
        ssl_certificate %(cert)s;
        ssl_certificate_key %(key)s;
        ssl_session_cache shared:bench:10m;
        ssl_session_tickets on;
        location = /nginx_status { stub_status; }
        location / { %(answer)s }
    }
}
""" % {"d": self.dir, "listen": listen, "host": HOST, "cert": ca.cert, "key": ca.key,
       "js": js_import, "answer": answer, "access": access,
       "temp": "".join("    %s_temp_path %s/%s;\n" % (k, self.dir, k)
                       for k in ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))})
        self.proc = subprocess.Popen(["nginx", "-p", self.dir, "-c", conf, "-e", self.dir + "/error.log"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.dir, "stderr"), "wb"))
        self._conn = None
        self.polls = 0
        self.conns = 0
        if not h.wait_for(self._up, 10):
            self.stop()
            raise RuntimeError("nginx did not start; see %s/error.log" % self.dir)

    def _up(self):
        if self.proc.poll() is not None:
            return False
        try:
            for a in self.addrs:
                socket.create_connection((a, self.http_port), 0.2).close()
                socket.create_connection((a, self.https_port), 0.2).close()
            return True
        except OSError:
            return False

    def status(self):
        """(connections accepted, requests served) so far, not counting
        these status reads."""
        for _ in range(3):
            try:
                if self._conn is None:
                    self._conn = http.client.HTTPConnection(self.addrs[0], self.http_port, timeout=5)
                    self.conns += 1
                self._conn.request("GET", "/nginx_status")
                body = self._conn.getresponse().read().decode()
                self.polls += 1
                f = body.splitlines()[2].split()
                return int(f[0]) - self.conns, int(f[2]) - self.polls
            except (OSError, http.client.HTTPException, IndexError, ValueError):
                self._conn = None
        raise RuntimeError("nginx status unreadable")

    def served(self):
        return self.status()[1]

    def pids(self):
        """The master and its worker processes."""
        pids = [self.proc.pid]
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                pids += [int(x) for x in f.read().split()]
        except (OSError, ValueError):
            pass
        return pids

    def cpu_ns(self):
        """CPU time so far of the master and its worker processes."""
        return sum(task_cpu_ns(p) for p in self.pids())

    def accepted(self):
        return self.status()[0]

    def stop(self):
        if self._conn is not None:
            self._conn.close()
            self._conn = None
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


class SilentPeer:
    """Accepts connections and never answers; holds them until closed. With
    listening False its port refuses connections until listen()."""

    def __init__(self, addr, listening=True):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((addr, 0))
        self.addr, self.port = addr, self.sock.getsockname()[1]
        self.held = []
        self.stopped = False
        self.thread = None
        if listening:
            self.listen()

    def listen(self):
        self.sock.listen(256)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopped:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(c)

    def close(self):
        self.stopped = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        for c in self.held:
            c.close()


class FifoFeed:
    """Feeds a log file to an agent reading the FIFO with -r, and keeps the
    FIFO open afterwards, so that the agent keeps running."""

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


def gen_log(path, kind, *args):
    """A log from bench_loggen: "cacheable" N [PREFIX], "mix" MEGABYTES, or
    one of the reader's memory logs."""
    subprocess.run([tool("bench_loggen"), kind, path] + [str(a) for a in args], check=True, timeout=600)
    return path


def agent_cmd(args, default_ca_bundle=None):
    cmd = [h.AGENT] + args
    if default_ca_bundle is None:
        return cmd
    # The system bundle with the test CA added, in a private mount namespace:
    # the agent runs with libcurl's default CA settings and still trusts the
    # peers.
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"',
            default_ca_bundle] + cmd


class Agent:
    def __init__(self, args, tmp, name, default_ca_bundle=None, cpus=None):
        self.err_path = os.path.join(tmp, name + ".stderr")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(taskset(cpus) + agent_cmd(args, default_ca_bundle), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self._err)
        self.pid = self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stop(self, timeout=30):
        if self.proc.poll() is None:
            os.kill(self.pid, signal.SIGTERM)
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.kill(self.pid, signal.SIGKILL)
            rc = self.proc.wait()
        self._err.close()
        return rc

    def last_error(self):
        try:
            with open(self.err_path, "rb") as f:
                f.seek(max(0, os.path.getsize(self.err_path) - 4096))
                lines = f.read().decode(errors="replace").strip().splitlines()
                return lines[-1] if lines else ""
        except OSError:
            return ""


RUNS = [0]


def unique(name):
    RUNS[0] += 1
    return "%s-%d" % (name, RUNS[0])


def replicate(tmp, name, nodes, log_path, expect, count, extra, limit, default_ca_bundle=None,
              accepted=None, peer_cpu=lambda: 0, step=None, cpus=None):
    """Runs the agent on log_path through a FIFO until count() has grown by
    expect (or limit seconds pass). The rate and the peers' CPU per request
    over the middle 80 % of the run; the agent's CPU per exchange over the
    whole run (cpu_us, /proc/PID/stat) and over the middle (cpu_mid_us).
    The agent runs on cpus, if given. step(agent), if
    given, is called on every poll until it returns True."""
    name = unique(name)
    fifo = os.path.join(tmp, name + ".fifo")
    base = count()
    acc0 = accepted() if accepted else 0
    feed = FifoFeed(fifo, log_path)
    agent = Agent(["-N", nodes, "-m", "self", "-r", fifo] + extra, tmp, name, default_ca_bundle, cpus)
    lo, hi = expect // 10, expect - expect // 10
    t_lo = t_hi = None
    got = 0
    end = now() + limit
    try:
        while now() < end and agent.alive():
            if step is not None and step(agent):
                step = None
            got = count() - base
            t = now()
            if t_lo is None and got >= lo:
                t_lo, c_lo, cpu_lo = t, got, task_cpu_ns(agent.pid)
                us_lo, cs_lo, pc_lo = user_sys(agent.pid), wakeups(agent.pid), peer_cpu()
            if got >= hi and t_hi is None:
                t_hi, c_hi, cpu_hi = t, got, task_cpu_ns(agent.pid)
                us_hi, cs_hi, pc_hi = user_sys(agent.pid), wakeups(agent.pid), peer_cpu()
            if got >= expect:
                break
            time.sleep(0.02)
        if t_lo is not None and t_hi is None:
            t_hi, c_hi, cpu_hi = now(), count() - base, task_cpu_ns(agent.pid)
            us_hi, cs_hi, pc_hi = user_sys(agent.pid), wakeups(agent.pid), peer_cpu()
        # The whole run, start and reader included.
        whole_s = cpu_s(agent.pid)
        got = count() - base
    finally:
        alive = agent.alive()
        err = agent.last_error()
        agent.stop()
        feed.close()
    res = {"expected": expect, "got": got, "complete": got >= hi}
    if accepted and got:
        res["conns_per_exchange"] = (accepted() - acc0) / got
    if t_lo is None or c_hi <= c_lo:
        res.update(rate=0.0, cpu_us=0.0, note="replicated %d of %d in %ds%s%s" % (
            got, expect, limit, "" if alive else ", agent ended", (": " + err) if err else ""))
        return res
    res["rate"] = (c_hi - c_lo) / (t_hi - t_lo)
    res["cpu_us"] = whole_s * 1e6 / got
    res["cpu_mid_us"] = (cpu_hi - cpu_lo) / 1e3 / (c_hi - c_lo)
    u, sy = us_hi[0] - us_lo[0], us_hi[1] - us_lo[1]
    res["sys_share"] = sy / (u + sy) if u + sy > 0 else 0.0
    res["cs_per_exchange"] = (cs_hi - cs_lo) / (c_hi - c_lo)
    res["peer_cpu_us"] = (pc_hi - pc_lo) / 1e3 / (c_hi - c_lo)
    if not res["complete"]:
        res["note"] = "replicated %d of %d in %ds" % (got, expect, limit)
    return res


def wrk_script(tmp, https):
    """A wrk script sending the request the agent sends for a log entry of
    bench_loggen: HEAD with the client's headers and the zel-* ones."""
    path = os.path.join(tmp, "wrk-%s.lua" % ("https" if https else "http"))
    headers = (("Host", HOST), ("User-Agent", "bench"), ("Accept", "*/*"), ("zel-xid", "1"),
               ("zel-version", "3.0"), ("connection", "close" if https else "keep-alive"),
               ("zel-origin", "http://%s200:1 self bench" % PEER_NET), ("zel-done", "bench"))
    with open(path, "w") as f:
        f.write('wrk.method = "HEAD"\nwrk.path = "/obj/1"\n')
        for k, v in headers:
            f.write('wrk.headers["%s"] = "%s"\n' % (k, v))
    return path


class Wrk:
    """wrk started with args (its -t, -c, -d, -s and the URL), on cpus if
    given; wait() gives what it made of its run: requests, their rate, its
    own CPU seconds (from time(1)) and its text."""

    def __init__(self, args, seconds, cpus=None):
        self.seconds = seconds
        self.usage = tempfile.NamedTemporaryFile()
        self.proc = subprocess.Popen(taskset(cpus) + ["/usr/bin/time", "-f", "%U %S", "-o", self.usage.name,
                                                      "wrk"] + args,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def wait(self):
        try:
            out = self.proc.communicate(timeout=self.seconds + 30)[0]
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out = self.proc.communicate()[0]
        with self.usage:
            f = self.usage.read().decode().split()
        rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
        n = re.search(r"(\d+) requests in", out)
        bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        errors = re.search(r"Socket errors: (.*)", out)
        try:
            cpu = float(f[-2]) + float(f[-1])
        except (IndexError, ValueError):
            cpu = 0.0
        return {"rate": float(rate.group(1)) if rate else 0.0, "requests": int(n.group(1)) if n else 0,
                "cpu_s": cpu, "non_2xx": int(bad.group(1)) if bad else 0,
                "errors": errors.group(1).strip() if errors else "", "out": out}


def client_cores():
    """Cores for a sender (the agent, or wrk in its place) and others for
    its peers, apart: the last four this process may use and the four
    before; None where there are fewer than 8."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 8:
        return None, None
    return cpus[-4:], cpus[-8:-4]


def run_wrks(targets, seconds, script, count, peer_cpu, cpus=None):
    """One wrk per (url, threads, connections), all at once (on cpus, if
    given): total req/s, the peers' CPU per request served meanwhile and
    wrk's own CPU per request."""
    n0, c0 = count(), peer_cpu()
    runs = [Wrk(["-t%d" % t, "-c%d" % c, "-d%ds" % seconds, "-s", script, url], seconds, cpus)
            for url, t, c in targets]
    done = [w.wait() for w in runs]
    n = count() - n0
    reqs = sum(d["requests"] for d in done)
    return {"rate": sum(d["rate"] for d in done), "peer_cpu_us": (peer_cpu() - c0) / 1e3 / n if n > 0 else 0.0,
            "cpu_us": sum(d["cpu_s"] for d in done) * 1e6 / reqs if reqs else 0.0}


def split(total, parts):
    return [total // parts + (1 if i < total % parts else 0) for i in range(parts)]


def run_xargs(tmp, lines, extra, count):
    """The naive way: curl once per request, 10 at a time."""
    path = os.path.join(tmp, "xargs.urls")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    base = count()
    t0 = now()
    with open(path) as f:
        subprocess.run(["xargs", "-P10", "-L1", "curl", "-s", "-m", "10", "-o", "/dev/null", "-I"] + extra,
                       stdin=f, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    t = now() - t0
    got = count() - base
    return {"rate": got / t, "got": got, "expected": len(lines)}

