"""The benchmark suite behind bench/run.sh: every figure measured side by
side with its reference in the same run, written to bench/RESULTS.md and
bench/results.png (and the raw numbers to bench/results.json).

Servers run on loopback only and are stopped by their PID; every run is
bounded in requests and in time."""

import argparse
import http.client
import json
import os
import platform
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))

HOST = "peer.bench"
# Address blocks of their own, apart from the tests' 127.0.0.x.
PEER_NET = "127.0.7."      # replication peers, one nginx each
SCALE_NET = "127.0.8."     # 10 clusters of 10 nodes, one nginx
MEM_NET = "127.0.9."       # silent and refusing peers
LAT_NET = "127.0.10."      # the latency probe's peer
WORKERS = 10               # the agent's default

h = None   # zelharness, imported once the build directory is known
BIN = None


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


def task_cpu_ns(pid):
    """CPU time of every thread of pid so far, in nanoseconds."""
    total = 0
    try:
        for t in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (pid, t)) as f:
                    total += int(f.read().split()[0])
            except (OSError, ValueError, IndexError):
                pass
    except OSError:
        pass
    return total


def user_sys(pid):
    """User and system CPU seconds of pid so far."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tck = os.sysconf("SC_CLK_TCK")
        return int(fields[11]) / tck, int(fields[12]) / tck
    except (OSError, IndexError, ValueError):
        return 0.0, 0.0


def wakeups(pid):
    """Context switches of every thread of pid so far."""
    total = 0
    try:
        for t in os.listdir("/proc/%d/task" % pid):
            try:
                with open("/proc/%d/task/%s/status" % (pid, t)) as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                            total += int(line.split()[1])
            except (OSError, ValueError):
                pass
    except OSError:
        pass
    return total


def vm_kb(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def best_time(cmd, runs=3, **kw):
    """Best wall time of runs runs of cmd; the last run's stdout."""
    best, out = None, ""
    for _ in range(runs):
        t0 = now()
        r = subprocess.run(cmd, stdout=subprocess.PIPE, text=True, check=True, timeout=300, **kw)
        t = now() - t0
        out = r.stdout
        best = t if best is None or t < best else best
    return best, out


# Servers.

class Nginx:
    """One nginx, 2 worker processes, listening on every address of addrs
    with a plain and a TLS 1.3 port; an empty 200 answer for everything,
    stub_status for counting what it served."""

    def __init__(self, tmp, name, addrs, ca):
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
        with open(conf, "w") as f:
            f.write("""worker_processes 2;
daemon off;
master_process on;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log warn;
events { worker_connections 8192; }
http {
    access_log off;
    client_body_temp_path %(d)s/body;
    proxy_temp_path %(d)s/proxy;
    fastcgi_temp_path %(d)s/fastcgi;
    uwsgi_temp_path %(d)s/uwsgi;
    scgi_temp_path %(d)s/scgi;
    keepalive_requests 100000000;
    keepalive_timeout 60s;
    server {
%(listen)s        server_name %(host)s;
        ssl_protocols TLSv1.3;
        ssl_certificate %(cert)s;
        ssl_certificate_key %(key)s;
        ssl_session_cache shared:bench:10m;
        ssl_session_tickets on;
        location = /nginx_status { stub_status; }
        location / { return 200; }
    }
}
""" % {"d": self.dir, "listen": listen, "host": HOST, "cert": ca.cert, "key": ca.key})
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

    def cpu_ns(self):
        """CPU time so far of the master and its worker processes."""
        pids = [self.proc.pid]
        try:
            with open("/proc/%d/task/%d/children" % (self.proc.pid, self.proc.pid)) as f:
                pids += [int(x) for x in f.read().split()]
        except (OSError, ValueError):
            pass
        return sum(task_cpu_ns(p) for p in pids)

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
    """Accepts connections and never answers; holds them until closed."""

    def __init__(self, addr):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((addr, 0))
        self.sock.listen(256)
        self.addr, self.port = addr, self.sock.getsockname()[1]
        self.held = []
        self.stopped = False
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


def gen_log(path, n, prefix="/obj/"):
    subprocess.run([os.path.join(BIN, "bench_loggen"), path, str(n), HOST, prefix], check=True)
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
    def __init__(self, args, tmp, name, default_ca_bundle=None):
        self.err_path = os.path.join(tmp, name + ".stderr")
        self._err = open(self.err_path, "wb")
        self.proc = subprocess.Popen(agent_cmd(args, default_ca_bundle), stdin=subprocess.DEVNULL,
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
              accepted=None, peer_cpu=lambda: 0):
    """Runs the agent on log_path through a FIFO until count() has grown by
    expect (or limit seconds pass). Rate, agent CPU per exchange and the
    peers' CPU per request over the middle 80 % of the run."""
    name = unique(name)
    fifo = os.path.join(tmp, name + ".fifo")
    base = count()
    acc0 = accepted() if accepted else 0
    feed = FifoFeed(fifo, log_path)
    agent = Agent(["-N", nodes, "-m", "self", "-r", fifo] + extra, tmp, name, default_ca_bundle)
    lo, hi = expect // 10, expect - expect // 10
    t_lo = t_hi = None
    got = 0
    end = now() + limit
    try:
        while now() < end and agent.alive():
            got = count() - base
            t = now()
            if t_lo is None and got >= lo:
                t_lo, c_lo, cpu_lo = t, got, task_cpu_ns(agent.pid)
                us_lo, cs_lo, pc_lo = user_sys(agent.pid), wakeups(agent.pid), peer_cpu()
            if got >= hi:
                t_hi, c_hi, cpu_hi = t, got, task_cpu_ns(agent.pid)
                us_hi, cs_hi, pc_hi = user_sys(agent.pid), wakeups(agent.pid), peer_cpu()
                break
            time.sleep(0.02)
        if t_lo is not None and t_hi is None:
            t_hi, c_hi, cpu_hi = now(), count() - base, task_cpu_ns(agent.pid)
            us_hi, cs_hi, pc_hi = user_sys(agent.pid), wakeups(agent.pid), peer_cpu()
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
    res["cpu_us"] = (cpu_hi - cpu_lo) / 1e3 / (c_hi - c_lo)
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


def best_replicate(*args, **kw):
    """Best of two runs of replicate(), as for the wrk reference: what the
    agent can do beside the machine's other load."""
    return max((replicate(*args, **kw) for _ in range(2)), key=lambda r: r.get("rate", 0))


def run_wrks(targets, seconds, script, count, peer_cpu):
    """One wrk per (url, threads, connections), all at once: total req/s and
    the peers' CPU per request served meanwhile."""
    procs = []
    n0, c0 = count(), peer_cpu()
    for url, t, c in targets:
        cmd = ["wrk", "-t%d" % t, "-c%d" % c, "-d%ds" % seconds, "-s", script]
        procs.append(subprocess.Popen(cmd + [url], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True))
    total = 0.0
    for p in procs:
        try:
            out = p.communicate(timeout=seconds + 30)[0]
        except subprocess.TimeoutExpired:
            p.kill()
            out = p.communicate()[0]
        m = re.search(r"Requests/sec:\s+([\d.]+)", out)
        total += float(m.group(1)) if m else 0.0
    n = count() - n0
    return {"rate": total, "peer_cpu_us": (peer_cpu() - c0) / 1e3 / n if n > 0 else 0.0}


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
        subprocess.run(["xargs", "-P10", "-L1", "curl", "-s", "-o", "/dev/null", "-I"] + extra,
                       stdin=f, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    t = now() - t0
    got = count() - base
    return {"rate": got / t, "got": got, "expected": len(lines)}


# Figures.

def fig_read(tmp, sizes, R):
    log("1. log read: generating %d MB" % sizes["read_mb"])
    path = os.path.join(tmp, "read.qsl")
    t0 = now()
    subprocess.run([os.path.join(BIN, "qsl_gen"), path, str(sizes["read_mb"])], check=True)
    gen_s = now() - t0
    size = os.path.getsize(path)
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)   # warm the page cache
    t_cat, _ = best_time(["sh", "-c", 'cat "$0" > /dev/null', path])
    ql = os.path.join(BIN, "quarrylog")
    t_raw, out = best_time([ql, "-r", path, "-c", "-g", "raw"])
    recs = int(out.split()[5])
    t_req, out = best_time([ql, "-r", path, "-c", "-g", "request"])
    groups = int(out.split()[1])
    R["read"] = {"bytes": size, "records": recs, "groups": groups, "gen_s": gen_s,
                 "cat_s": t_cat, "raw_s": t_raw, "req_s": t_req}
    log("   cat %.3f s, quarrylog -g raw %.3f s, -g request %.3f s" % (t_cat, t_raw, t_req))
    return path


def fig_dispatch(read_log, R):
    log("2. dispatch")
    r = subprocess.run([os.path.join(BIN, "bench_dispatch"), read_log], stdout=subprocess.PIPE,
                       text=True, check=True, timeout=600)
    d = {}
    for line in r.stdout.splitlines():
        m = re.search(r"([\d.]+) groups/s \(([\d.]+) s", line)
        if m and line.startswith("read and grouping"):
            d["inproc_gps"] = float(m.group(1))
        elif m and "-v 0" in line:
            d["v0_gps"] = float(m.group(1))
        elif m and "-v 2" in line:
            d["v2_gps"] = float(m.group(1))
        m = re.search(r"(\d+) request groups, (\d+) requests queued", line)
        if m:
            d["groups"], d["requests"] = int(m.group(1)), int(m.group(2))
    R["dispatch"] = d
    log("   " + r.stdout.strip().replace("\n", "\n   "))


def fig_replication(tmp, ca, bundle, sizes, R):
    out = R.setdefault("replication", {})
    for npeers in (1, 3, 10):
        addrs = [PEER_NET + str(i + 1) for i in range(npeers)]
        log("3. replication to %d peer%s" % (npeers, "" if npeers == 1 else "s"))
        peers = []
        try:
            for i, a in enumerate(addrs):
                peers.append(Nginx(tmp, "p%d-%d" % (npeers, i), [a], ca))
            count = lambda: sum(p.served() for p in peers)
            accepted = lambda: sum(p.accepted() for p in peers)
            peer_cpu = lambda: sum(p.cpu_ns() for p in peers)
            row = {}
            for proto in ("http", "https"):
                n_ex = sizes[proto + "_exchanges"]
                n = max(1, n_ex // npeers)
                logp = gen_log(os.path.join(tmp, "rep-%s-%d.qsl" % (proto, npeers)), n)
                https = proto == "https"
                nodes = h.node_file(os.path.join(tmp, "rep-%s-%d.conf" % (proto, npeers)), [
                    ("bench", [("self", PEER_NET + "200:1")] + [
                        ("peer%d" % i, "%s%s:%d" % ("https://" if https else "", p.addrs[0],
                                                    p.https_port if https else p.http_port))
                        for i, p in enumerate(peers)])])
                extra = ["-p", "backlog_max=%d" % (n + 10)]
                if not https:
                    row["http_agent"] = best_replicate(tmp, "agent-http", nodes, logp, n * npeers, count,
                                                  extra, sizes["limit"], accepted=accepted, peer_cpu=peer_cpu)
                else:
                    row["https_agent_c"] = best_replicate(tmp, "agent-https-c", nodes, logp, n * npeers, count,
                                                     extra + ["-c", ca.ca], sizes["limit"], accepted=accepted,
                                                     peer_cpu=peer_cpu)
                    if bundle is not None:
                        row["https_agent_default"] = best_replicate(tmp, "agent-https-def", nodes, logp,
                                                               n * npeers, count, extra, sizes["limit"],
                                                               default_ca_bundle=bundle, accepted=accepted,
                                                               peer_cpu=peer_cpu)
                    else:
                        row["https_agent_default"] = {"rate": 0.0, "note": "no private mount namespace (unshare -m): not measured"}
                # wrk with the agent's number of connections over the same peers.
                conns = split(WORKERS, npeers)
                if https:
                    targets = [("https://%s:%d/" % (p.addrs[0], p.https_port), 2 if npeers == 1 else 1, c)
                               for p, c in zip(peers, conns) if c > 0]
                else:
                    targets = [("http://%s:%d/" % (p.addrs[0], p.http_port), 1, c)
                               for p, c in zip(peers, conns) if c > 0]
                # Best of two: a reference is what the peers can take.
                script = wrk_script(tmp, https)
                best = max((run_wrks(targets, sizes["wrk_s"], script, count, peer_cpu) for _ in range(2)),
                           key=lambda r: r["rate"])
                row[proto + "_wrk"] = dict(best, threads=targets[0][1])
                m = sizes["xargs_" + proto]
                if https:
                    lines = ["--resolve %s:%d:%s https://%s:%d/x/%d" % (
                        HOST, peers[i % npeers].https_port, peers[i % npeers].addrs[0],
                        HOST, peers[i % npeers].https_port, i) for i in range(m)]
                    row["https_xargs"] = run_xargs(tmp, lines, ["--cacert", ca.ca], count)
                else:
                    lines = ["http://%s:%d/x/%d" % (peers[i % npeers].addrs[0], peers[i % npeers].http_port, i)
                             for i in range(m)]
                    row["http_xargs"] = run_xargs(tmp, lines, [], count)
                os.unlink(logp)
            out[str(npeers)] = row
            log("   " + ", ".join("%s %.0f/s" % (k, v.get("rate", 0)) for k, v in row.items()))
        finally:
            for p in peers:
                p.stop()


def stat_read(path):
    d = {}
    try:
        with open(path) as f:
            for line in f:
                k, _, v = line.strip().partition("=")
                d[k] = v
    except OSError:
        pass
    return d


def mem_run(tmp, name, nodes, log_path, n, extra, limit):
    """Feeds n requests; the agent's peak resident memory once it has read
    them all, its queues' state and its counters."""
    name = unique(name)
    fifo = os.path.join(tmp, name + ".fifo")
    st = os.path.join(tmp, name + ".stat")
    feed = FifoFeed(fifo, log_path)
    agent = Agent(["-N", nodes, "-m", "self", "-r", fifo, "-s", st, "-p", "stat_intvl=1",
                   "-p", "req_timeout=3000"] + extra, tmp, name)
    end = now() + limit
    s = {}
    try:
        while now() < end and agent.alive():
            s = stat_read(st)
            if int(s.get("n_trans", "0") or 0) >= n:
                break
            time.sleep(0.1)
        hwm = vm_kb(agent.pid, "VmHWM")
        rss = vm_kb(agent.pid, "VmRSS")
    finally:
        agent.stop()
        feed.close()
    return {"n": n, "hwm_kb": hwm, "rss_kb": rss, "n_trans": int(s.get("n_trans", "0") or 0),
            "n_dropped": int(s.get("n_dropped", "0") or 0), "n_backlog": int(s.get("n_backlog", "0") or 0),
            "n_req_failed": int(s.get("n_req_failed", "0") or 0)}


def fig_memory(tmp, sizes, R):
    log("4. memory")
    out = R.setdefault("memory", {})
    silent = [SilentPeer(MEM_NET + str(i + 1)) for i in range(3)]
    refused_addrs = [MEM_NET + str(i + 11) for i in range(3)]
    refused_ports = free_ports(refused_addrs, 1) * 3
    try:
        nodes_silent = h.node_file(os.path.join(tmp, "mem-silent.conf"), [
            ("bench", [("self", MEM_NET + "200:1")] + [("p%d" % i, "%s:%d" % (p.addr, p.port))
                                                       for i, p in enumerate(silent)])])
        nodes_refused = h.node_file(os.path.join(tmp, "mem-refused.conf"), [
            ("bench", [("self", MEM_NET + "200:1")] + [("p%d" % i, "%s:%d" % (a, refused_ports[i]))
                                                       for i, a in enumerate(refused_addrs)])])
        big = sizes["mem_big"]
        small = big // 10
        logs = {k: gen_log(os.path.join(tmp, "mem-%d.qsl" % k), k) for k in (small // 10, small, big)}
        keep = ["-p", "backlog_max=%d" % (small + 10)]
        # Calibration: every request kept in the queues (backlog_max above the count).
        a = mem_run(tmp, "mem-cal-a", nodes_silent, logs[small // 10], small // 10, keep, sizes["limit"])
        b = mem_run(tmp, "mem-cal-b", nodes_silent, logs[small], small, keep, sizes["limit"])
        per_req = (b["hwm_kb"] - a["hwm_kb"]) * 1024.0 / (small - small // 10)
        base_kb = a["hwm_kb"] - per_req * (small // 10) / 1024.0
        backlog_max = 1000
        bound_kb = base_kb + per_req * (backlog_max + WORKERS) / 1024.0
        out["calibration"] = {"kept_small": a, "kept_big": b, "bytes_per_request": per_req,
                              "base_kb": base_kb, "backlog_max": backlog_max, "bound_kb": bound_kb}
        for kind, nodes in (("silent", nodes_silent), ("refused", nodes_refused)):
            for k in (small, big):
                r = mem_run(tmp, "mem-%s-%d" % (kind, k), nodes, logs[k], k, [], sizes["limit"])
                out["%s_%d" % (kind, k)] = r
                log("   %s peers, %d requests: peak %d kB (bound %.0f kB), dropped %d" % (
                    kind, k, r["hwm_kb"], bound_kb, r["n_dropped"]))
        for p in logs.values():
            os.unlink(p)
    finally:
        for p in silent:
            p.close()


def fig_latency(tmp, sizes, R):
    log("5. latency")
    d = os.path.join(tmp, "live")
    os.makedirs(d)
    with open(os.path.join(d, "qsl.log"), "wb") as f:
        f.write(b"QSLF" + (1).to_bytes(4, "little"))
    addr = LAT_NET + "2"
    port = free_ports([addr], 1)[0]
    nodes = h.node_file(os.path.join(tmp, "lat.conf"), [
        ("bench", [("self", LAT_NET + "1:1"), ("peer", "%s:%d" % (addr, port))])])
    agent = Agent(["-N", nodes, "-m", "self", "-n", d], tmp, "agent-lat")
    out = R.setdefault("latency", {})
    try:
        # Idle first: attached to the live log, nothing written.
        h.wait_for(lambda: not agent.alive() or "worker threads." in open(agent.err_path).read(), 10)
        time.sleep(0.5)
        c0, w0, t0 = task_cpu_ns(agent.pid), wakeups(agent.pid), now()
        time.sleep(sizes["idle_s"])
        c1, w1, t1 = task_cpu_ns(agent.pid), wakeups(agent.pid), now()
        out["idle"] = {"cpu_pct": (c1 - c0) / 1e9 / (t1 - t0) * 100, "wakeups_s": (w1 - w0) / (t1 - t0),
                       "seconds": t1 - t0}
        r = subprocess.run([os.path.join(BIN, "bench_latency"), d, addr, str(port), str(sizes["lat_s"]),
                            "1000", "10000"], stdout=subprocess.PIPE, text=True, timeout=120)
        for line in r.stdout.splitlines():
            f = line.split()
            if len(f) == 10:
                out["%s_%s" % (f[0], f[1])] = {"sent": int(f[3]), "received": int(f[5]),
                                              "median_us": float(f[7]), "p99_us": float(f[9])}
        if r.returncode != 0:
            out["note"] = "bench_latency ended with status %d" % r.returncode
    finally:
        agent.stop()
    log("   " + json.dumps(out))


def fig_scale(tmp, ca, sizes, R):
    log("6. scale: 10 clusters of 10 nodes")
    addrs = [SCALE_NET + str(i + 1) for i in range(100)]
    ng = Nginx(tmp, "scale", addrs[1:], ca)
    try:
        clusters = []
        for c in range(10):
            nodes = []
            for j in range(10):
                a = addrs[c * 10 + j]
                nm = "self" if (c, j) == (0, 0) else "c%dn%d" % (c, j)
                nodes.append((nm, "%s:%d" % (a, ng.http_port)))
            clusters.append(("c%d" % c, nodes))
        conf = h.node_file(os.path.join(tmp, "scale.conf"), clusters)
        per_req = 9 + 9   # the own cluster's 9 peers, one node of each of 9 others
        n = max(1, sizes["http_exchanges"] // per_req)
        logp = gen_log(os.path.join(tmp, "scale.qsl"), n)
        r = replicate(tmp, "agent-scale", conf, logp, n * per_req, ng.served,
                      ["-p", "backlog_max=%d" % (n + 10)], sizes["limit"], accepted=ng.accepted)
        r["exchanges_per_request"] = per_req
        R["scale"] = r
        os.unlink(logp)
        log("   %.0f exchanges/s, %.1f us CPU per exchange" % (r["rate"], r["cpu_us"]))
    finally:
        ng.stop()


# Report.

def ratio(a, b):
    return a / b if b else 0.0


def fmt_rate(x):
    return "%s" % format(int(round(x)), ",").replace(",", " ")


def aims(rep):
    """The engine's aims at the default settings, against this run."""
    one = rep.get("1", {})
    a, w = one.get("http_agent", {}), one.get("http_wrk", {})
    rows = [("HTTP, 1 peer: agent/wrk", ratio(a.get("rate", 0), w.get("rate", 0)), ">= 0.90", lambda v: v >= 0.9),
            ("HTTP, 1 peer: agent CPU µs/exchange", a.get("cpu_us", 0), "<= 25", lambda v: 0 < v <= 25),
            ("HTTP, 1 peer: nginx µs/req, agent/wrk", ratio(a.get("peer_cpu_us", 0), w.get("peer_cpu_us", 0)),
             "<= 1.50", lambda v: 0 < v <= 1.5)]
    for np_ in ("1", "3", "10"):
        r = rep.get(np_, {})
        c, d = r.get("https_agent_c", {}).get("rate", 0), r.get("https_agent_default", {}).get("rate", 0)
        if d:
            rows.append(("HTTPS, %s peer%s: `-c`/default CAs" % (np_, "" if np_ == "1" else "s"), ratio(c, d),
                         ">= 0.90", lambda v: v >= 0.9))
    L = ["Aims at the default settings, this run:\n", "| | reached | aim | met |", "|---|---|---|---|"]
    for name, v, aim, ok in rows:
        L.append("| %s | %.2f | %s | %s |" % (name, v, aim, "yes" if ok(v) else "no"))
    L.append("")
    return L


def write_report(R, out_dir, started):
    L = []
    L.append("# Benchmark results\n")
    L.append("Written by `bench/run.sh` on %s (%s, %d CPUs), run time %.0f s. Every figure is set against "
             "its reference measured in the same run; absolute numbers drift between runs on a shared "
             "machine, the ratios much less.\n" % (R.get("when", time.strftime("%Y-%m-%d %H:%M")), platform.machine(),
                                                     os.cpu_count(), now() - started))
    if "read" in R:
        r = R["read"]
        mb = r["bytes"] / 1048576.0
        L.append("## 1. Log read\n")
        L.append("Generated log: %.0f MB, %s records, %s request groups (written in %.1f s). Best of three, "
                 "page cache warm.\n" % (mb, fmt_rate(r["records"]), fmt_rate(r["groups"]), r["gen_s"]))
        L.append("| | time | MB/s | records/s | ratio to cat (rate) |")
        L.append("|---|---|---|---|---|")
        for name, t in (("`cat FILE > /dev/null`", r["cat_s"]), ("`quarrylog -r FILE -c -g raw`", r["raw_s"]),
                        ("`quarrylog -r FILE -c -g request`", r["req_s"])):
            L.append("| %s | %.3f s | %.0f | %s | %.2f |" % (name, t, mb / t, fmt_rate(r["records"] / t),
                                                           r["cat_s"] / t))
        L.append("")
    if "dispatch" in R and "read" in R:
        d, r = R["dispatch"], R["read"]
        ql = r["groups"] / r["req_s"]
        L.append("## 2. Dispatch\n")
        L.append("Request groups per second through the agent's selection, request build and queue insertion "
                 "(no worker sending), on the log of figure 1 (%s groups, %s requests queued).\n"
                 % (fmt_rate(d.get("groups", 0)), fmt_rate(d.get("requests", 0))))
        L.append("| | groups/s | ratio to `quarrylog -g request` |")
        L.append("|---|---|---|")
        L.append("| `quarrylog -r FILE -c -g request` (figure 1) | %s | 1.00 |" % fmt_rate(ql))
        for k, name in (("inproc_gps", "read and grouping only, in process"),
                        ("v0_gps", "+ selection, build, insert, `-v 0`"),
                        ("v2_gps", "+ selection, build, insert, `-v 2` (debug to /dev/null)")):
            if k in d:
                L.append("| %s | %s | %.2f |" % (name, fmt_rate(d[k]), ratio(d[k], ql)))
        L.append("")
    if "replication" in R:
        L.append("## 3. Replication\n")
        L.append("Exchanges per second (requests received by the peers, all peers together) from a generated "
                 "log of cacheable requests fed through a pipe, over the middle 80 %% of each run; one nginx "
                 "per peer (2 worker processes, `reuseport`, `return 200`, access log off) on its own "
                 "127.0.7.x address, best of two runs. The agent runs its default settings: %d exchanges "
                 "at once (nthreads), HEAD (head_method). References: `wrk` sending the agent's own request (HEAD "
                 "with the same headers, from a script) with the same total of %d connections spread over the "
                 "same peers (one wrk per peer, `-t1`; `-t2` for one HTTPS peer; `Connection: close` for "
                 "HTTPS, as the agent closes every HTTPS exchange; best of two runs), and `xargs -P10` running "
                 "`curl -I` once per request. nginx µs/request is the CPU time of the peers' nginx processes "
                 "per request served, while serving the agent and while serving wrk. HTTPS is TLS 1.3 with the "
                 "peers' certificate for %s from a test CA made by this run; \"-c\" gives the agent that CA, "
                 "\"default CAs\" runs it with libcurl's default CA settings, the system bundle with the test "
                 "CA added in a private mount namespace.\n" % (WORKERS, WORKERS, HOST))
        L.append("| peers | protocol | agent req/s | wrk req/s | agent/wrk | xargs+curl req/s | agent/xargs "
                 "| agent CPU µs/exchange | of it kernel | context switches/exchange | new connections/exchange "
                 "| nginx µs/req, agent | nginx µs/req, wrk | nginx ratio |")
        L.append("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        notes = []
        for np_, row in sorted(R["replication"].items(), key=lambda x: int(x[0])):
            for key, proto, wk, xk in (("http_agent", "HTTP keep-alive", "http_wrk", "http_xargs"),
                                       ("https_agent_c", "HTTPS close, -c", "https_wrk", "https_xargs"),
                                       ("https_agent_default", "HTTPS close, default CAs", "https_wrk", "https_xargs")):
                a = row.get(key, {})
                w = row.get(wk, {})
                x = row.get(xk, {}).get("rate", 0)
                L.append("| %s | %s | %s | %s | %.2f | %s | %.1f | %.1f | %.0f %% | %.2f | %.3f | %.1f | %.1f "
                         "| %.2f |" % (
                             np_, proto, fmt_rate(a.get("rate", 0)), fmt_rate(w.get("rate", 0)),
                             ratio(a.get("rate", 0), w.get("rate", 0)), fmt_rate(x), ratio(a.get("rate", 0), x),
                             a.get("cpu_us", 0), 100 * a.get("sys_share", 0), a.get("cs_per_exchange", 0),
                             a.get("conns_per_exchange", 0), a.get("peer_cpu_us", 0), w.get("peer_cpu_us", 0),
                             ratio(a.get("peer_cpu_us", 0), w.get("peer_cpu_us", 0))))
                if a.get("note"):
                    notes.append("%s peers, %s: %s" % (np_, proto, a["note"]))
        L.append("")
        for n in notes:
            L.append("- " + n)
        if notes:
            L.append("")
        L.extend(aims(R["replication"]))
        L.append("![requests/s against peers](results.png)\n")
    if "memory" in R:
        m = R["memory"]
        c = m.get("calibration", {})
        L.append("## 4. Memory\n")
        L.append("Peak resident memory (VmHWM) of the agent fed cacheable client requests through a pipe while "
                 "its 3 peers accept connections and never answer, or refuse them (nothing listens on their "
                 "ports); default backlog_max %d, req_timeout 3 s so that shutdown is bounded. Read once the "
                 "status file shows every group dispatched. The bound: the agent's base memory plus "
                 "backlog_max + nthreads requests held, both measured in the same run by two calibration runs "
                 "that keep every request queued (backlog_max above the count): %.0f bytes per request queued "
                 "on 3 nodes, base %.0f kB.\n" % (c.get("backlog_max", 0), c.get("bytes_per_request", 0),
                                                 c.get("base_kb", 0)))
        L.append("| peers | requests fed | peak RSS | bound | peak/bound | dropped | left queued |")
        L.append("|---|---|---|---|---|---|---|")
        for kind in ("silent", "refused"):
            for k in sorted((int(x.split("_")[1]) for x in m if x.startswith(kind + "_"))):
                r = m["%s_%d" % (kind, k)]
                L.append("| %s | %s | %s kB | %.0f kB | %.2f | %s | %s |" % (
                    "never answer" if kind == "silent" else "refuse", fmt_rate(k), fmt_rate(r["hwm_kb"]),
                    c.get("bound_kb", 0), ratio(r["hwm_kb"], c.get("bound_kb", 0)), fmt_rate(r["n_dropped"]),
                    fmt_rate(r["n_backlog"])))
        for kind in ("silent", "refused"):
            ks = sorted((int(x.split("_")[1]) for x in m if x.startswith(kind + "_")))
            if len(ks) == 2:
                a, b = m["%s_%d" % (kind, ks[0])], m["%s_%d" % (kind, ks[1])]
                L.append("\nGrowth from %s to %s requests, %s peers: peak ×%.3f." % (
                    fmt_rate(ks[0]), fmt_rate(ks[1]), "silent" if kind == "silent" else "refusing",
                    ratio(b["hwm_kb"], a["hwm_kb"])))
        L.append("")
    if "latency" in R:
        lt = R["latency"]
        L.append("## 5. Latency\n")
        L.append("From the write of one record group (client request and its fetch, one `write`) appended to a "
                 "live log (`-n DIR`, DIR/qsl.log) to the arrival of the replicated request's header at the "
                 "peer (a probe server on loopback that answers 200 at once), at a steady rate for %s s. "
                 "Reference: the probe sending the same HEAD straight to its peer over one keep-alive "
                 "connection, at the same rate.\n" % R.get("sizes", {}).get("lat_s", "?"))
        L.append("| rate | agent median | agent p99 | direct median | direct p99 | median ratio | received |")
        L.append("|---|---|---|---|---|---|---|")
        for rate in ("1000", "10000"):
            a, d = lt.get("agent_" + rate), lt.get("direct_" + rate)
            if a and d:
                L.append("| %s/s | %.0f µs | %.0f µs | %.0f µs | %.0f µs | %.1f | %d of %d |" % (
                    rate, a["median_us"], a["p99_us"], d["median_us"], d["p99_us"],
                    ratio(a["median_us"], d["median_us"]), a["received"], a["sent"]))
        if "idle" in lt:
            i = lt["idle"]
            L.append("\nIdle, attached to the live log with nothing written, over %.0f s: %.3f %% of one CPU, "
                     "%.1f context switches/s (all threads)." % (i["seconds"], i["cpu_pct"], i["wakeups_s"]))
        if lt.get("note"):
            L.append("\n" + lt["note"])
        L.append("")
    if "scale" in R:
        s = R["scale"]
        L.append("## 6. Scale\n")
        L.append("Agent CPU time per exchange and per replicated client request as the map grows, measured "
                 "like figure 3 (HTTP). 10 clusters of 10 nodes on 127.0.8.x, all served by one nginx: "
                 "every client request goes to the own cluster's 9 peers and to one node of each of the 9 "
                 "other clusters, %d exchanges.\n" % s.get("exchanges_per_request", 0))
        L.append("| map | exchanges/request | exchanges/s | CPU µs/exchange | CPU µs/request "
                 "| per exchange, ratio to 1 peer | new connections/exchange |")
        L.append("|---|---|---|---|---|---|---|")
        rep = R.get("replication", {})
        one = rep.get("1", {}).get("http_agent", {}).get("cpu_us", 0)
        for np_ in ("1", "3", "10"):
            a = rep.get(np_, {}).get("http_agent")
            if a:
                L.append("| 1 cluster, %s peer%s | %s | %s | %.1f | %.1f | %.2f | %.3f |" % (
                    np_, "" if np_ == "1" else "s", np_, fmt_rate(a.get("rate", 0)), a.get("cpu_us", 0),
                    a.get("cpu_us", 0) * int(np_), ratio(a.get("cpu_us", 0), one), a.get("conns_per_exchange", 0)))
        L.append("| 10 clusters of 10 (99 peers) | %d | %s | %.1f | %.1f | %.2f | %.3f |" % (
            s.get("exchanges_per_request", 0), fmt_rate(s.get("rate", 0)), s.get("cpu_us", 0),
            s.get("cpu_us", 0) * s.get("exchanges_per_request", 0), ratio(s.get("cpu_us", 0), one),
            s.get("conns_per_exchange", 0)))
        if s.get("note"):
            L.append("\n" + s["note"])
        L.append("")
    for k, e in R.get("errors", {}).items():
        L.append("**Figure %s failed:** %s\n" % (k, e))
    analysis = os.path.join(HERE, "analysis.md")
    if os.path.exists(analysis):
        with open(analysis) as f:
            L.append(f.read())
    with open(os.path.join(out_dir, "RESULTS.md"), "w") as f:
        f.write("\n".join(L).rstrip() + "\n")


def plot(R, out_dir):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker
    rep = R.get("replication", {})
    xs = sorted(int(k) for k in rep)
    fig, (ax, ax2) = plt.subplots(1, 2, figsize=(13, 6.5), gridspec_kw={"width_ratios": [3, 2]})
    series = (("http_agent", "agent, HTTP", "C0", "o-"), ("http_wrk", "wrk, HTTP", "C0", "s--"),
              ("http_xargs", "xargs -P10 curl, HTTP", "C0", "^:"),
              ("https_agent_c", "agent, HTTPS -c", "C3", "o-"),
              ("https_agent_default", "agent, HTTPS default CAs", "C1", "D-"),
              ("https_wrk", "wrk, HTTPS (close)", "C3", "s--"),
              ("https_xargs", "xargs -P10 curl, HTTPS", "C3", "^:"))
    for key, label, color, style in series:
        ys = [rep[str(x)].get(key, {}).get("rate", 0) for x in xs]
        if any(ys):
            ax.plot(xs, [y if y > 0 else float("nan") for y in ys], style, color=color, label=label)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xticks(xs)
    ax.set_xticklabels([str(x) for x in xs])
    ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    ax.set_xlabel("peers (one nginx each, 127.0.7.x)")
    ax.set_ylabel("requests/s received by the peers")
    ax.set_title("Replication throughput, %d connections" % WORKERS)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.13), ncol=3)
    # CPU per exchange against the number of exchanges per request.
    pts = [(x, rep[str(x)].get("http_agent", {}).get("cpu_us", 0)) for x in xs]
    if "scale" in R:
        pts.append((R["scale"].get("exchanges_per_request", 18), R["scale"].get("cpu_us", 0)))
    pts = [p for p in pts if p[1] > 0]
    if pts:
        ax2.bar(range(len(pts)), [p[1] for p in pts], color="C2")
        labels = ["%d peer%s" % (p[0], "" if p[0] == 1 else "s") for p in pts[:len(xs)]]
        if "scale" in R:
            labels.append("99 peers\n(10x10 map)")
        ax2.set_xticks(range(len(pts)))
        ax2.set_xticklabels(labels[:len(pts)])
        for i, p in enumerate(pts):
            ax2.text(i, p[1], "%.1f" % p[1], ha="center", va="bottom", fontsize=9)
    ax2.set_ylabel("agent CPU µs per exchange (HTTP)")
    ax2.set_title("Agent cost per exchange")
    ax2.grid(True, axis="y", alpha=0.3)
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "results.png"), dpi=110)
    plt.close(fig)


def main():
    global h, BIN
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--out", default=os.path.join(ROOT, "bench"))
    ap.add_argument("--quick", action="store_true", help="small sizes, for trying the suite out")
    ap.add_argument("--only", default="123456", help="figures to run, e.g. 35")
    ap.add_argument("--report-only", action="store_true",
                    help="rewrite RESULTS.md and the plot from results.json")
    args = ap.parse_args()
    if args.report_only:
        with open(os.path.join(args.out, "results.json")) as f:
            R = json.load(f)
        write_report(R, args.out, now() - R.get("run_s", 0))
        plot(R, args.out)
        return
    # A time limit from outside still stops the servers started here.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    os.environ["ZEL_BUILD_DIR"] = os.path.abspath(args.build)
    BIN = os.path.join(os.environ["ZEL_BUILD_DIR"], "bin")
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    import zelharness
    h = zelharness

    sizes = {"read_mb": 1100, "http_exchanges": 300000, "https_exchanges": 20000, "wrk_s": 4,
             "xargs_http": 2000, "xargs_https": 1000, "mem_big": 1000000, "lat_s": 3, "idle_s": 5,
             "limit": 60}
    if args.quick:
        sizes.update(read_mb=100, http_exchanges=20000, https_exchanges=2000, wrk_s=1, xargs_http=300,
                     xargs_https=150, mem_big=100000, lat_s=1, idle_s=1, limit=30)
    started = now()
    R = {"sizes": sizes, "errors": {}}
    tmp = tempfile.mkdtemp(prefix="zel-bench-")
    ca = h.TestCA(hosts=(HOST,))
    bundle = os.path.join(tmp, "ca-bundle.crt")
    with open(bundle, "wb") as f:
        with open("/etc/ssl/certs/ca-certificates.crt", "rb") as s:
            f.write(s.read())
        with open(ca.ca, "rb") as s:
            f.write(s.read())
    if subprocess.run(agent_cmd(["-V"], bundle), stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        log("no private mount namespace: HTTPS with the default CA settings is not measured")
        bundle = None
    steps = (("1", lambda: R.__setitem__("_read_log", fig_read(tmp, sizes, R))),
             ("2", lambda: fig_dispatch(R["_read_log"], R)),
             ("3", lambda: fig_replication(tmp, ca, bundle, sizes, R)),
             ("4", lambda: fig_memory(tmp, sizes, R)),
             ("5", lambda: fig_latency(tmp, sizes, R)),
             ("6", lambda: fig_scale(tmp, ca, sizes, R)))
    try:
        for k, f in steps:
            if k not in args.only:
                continue
            if k == "2" and "_read_log" not in R:
                continue
            try:
                f()
            except Exception as e:   # one figure's failure leaves the others
                R["errors"][k] = "%s: %s" % (type(e).__name__, e)
                log("figure %s failed: %s" % (k, R["errors"][k]))
    finally:
        R.pop("_read_log", None)
        shutil.rmtree(tmp, ignore_errors=True)
        shutil.rmtree(ca.dir, ignore_errors=True)
    R["run_s"] = now() - started
    R["when"] = time.strftime("%Y-%m-%d %H:%M")
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(R, f, indent=1, sort_keys=True)
    write_report(R, args.out, started)
    if "replication" in R or "scale" in R:
        plot(R, args.out)
    log("wrote %s/RESULTS.md and results.png in %.0f s" % (args.out, now() - started))


if __name__ == "__main__":
    main()
