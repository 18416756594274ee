"""Replication throughput: requests/s that zel-agent replicates from a
generated log to one local nginx peer, against wrk with the same number of
connections on the same peer, over HTTP and HTTPS (TLS 1.3).

Not a test: it prints figures and ratios. Every run is bounded in requests
and in time; nginx runs on loopback and is stopped by its PID."""

import argparse
import http.client
import os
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
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import zelharness as h  # noqa: E402

ADDR = "127.0.0.50"
SELF_ADDR = "127.0.0.49"
HOST = "peer.bench"


def free_port(addr):
    s = socket.socket()
    s.bind((addr, 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Nginx:
    """nginx with 2 worker processes on ADDR: a plain and a TLS 1.3 port,
    an empty 200 answer for everything, stub_status for counting.
    reuseport: with one shared listen socket the ten keep-alive
    connections tend to land on one worker, which then saturates while
    the other idles."""

    def __init__(self, tmp, ca):
        self.dir = os.path.join(tmp, "nginx")
        os.makedirs(self.dir)
        self.http_port = free_port(ADDR)
        self.https_port = free_port(ADDR)
        conf = os.path.join(self.dir, "nginx.conf")
        with open(conf, "w") as f:
            f.write("""
worker_processes 2;
daemon off;
master_process on;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log warn;
events { worker_connections 4096; }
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
        listen %(a)s:%(hp)d backlog=4096 reuseport;
        listen %(a)s:%(sp)d ssl backlog=4096 reuseport;
        server_name %(host)s;
        ssl_protocols TLSv1.3;
        ssl_certificate %(cert)s;
        ssl_certificate_key %(key)s;
        ssl_session_cache shared:bench:10m;
        ssl_session_tickets on;
        location = /nginx_status { stub_status; }
        location / { return 200 "ok"; }
    }
}
""" % {"d": self.dir, "a": ADDR, "hp": self.http_port, "sp": self.https_port,
       "host": HOST, "cert": ca.cert, "key": ca.key})
        self.proc = subprocess.Popen(["nginx", "-c", conf, "-p", self.dir],
                                     stdin=subprocess.DEVNULL)
        if not h.wait_for(self._up, 10):
            raise SystemExit("nginx did not start; see %s/error.log" % self.dir)
        self._conn = None

    def _up(self):
        try:
            socket.create_connection((ADDR, self.http_port), 0.2).close()
            socket.create_connection((ADDR, self.https_port), 0.2).close()
            return True
        except OSError:
            return False

    def served(self):
        """Requests nginx has handled so far (this call included)."""
        for _ in range(2):
            try:
                if self._conn is None:
                    self._conn = http.client.HTTPConnection(ADDR, self.http_port, timeout=5)
                self._conn.request("GET", "/nginx_status")
                body = self._conn.getresponse().read().decode()
                return int(body.splitlines()[2].split()[2])
            except (OSError, http.client.HTTPException):
                self._conn = None
        raise SystemExit("nginx status unreadable")

    def stop(self):
        if self._conn is not None:
            self._conn.close()
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGQUIT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def make_log(path, n):
    """n client requests, each with the backend fetch that cached it."""
    with open(path, "wb") as f:
        f.write(h.encode_log([]))
        batch = []
        for i in range(n):
            req = 3 * i + 2
            batch.extend(h.client_request(req, req + 1, url="/obj/%d" % i, host=HOST,
                                          headers=("User-Agent: bench", "Accept: */*")))
            if len(batch) > 20000:
                f.write(h.encode_log(batch, header=False))
                batch = []
        f.write(h.encode_log(batch, header=False))


def feed(agent, log):
    try:
        with open(log, "rb") as f:
            while True:
                b = f.read(1 << 20)
                if not b:
                    return
                agent.feed(b)
    except (OSError, ValueError):
        pass


def run_agent(tmp, nginx, log, n, https, extra, limit, failing=False):
    """Replicates the n requests of log; requests/s over the middle 80 %.
    failing: the exchanges are expected to fail, count them in the status
    file instead of at the peer."""
    port = nginx.https_port if https else nginx.http_port
    nodes = h.node_file(os.path.join(tmp, "nodes.conf"), [
        ("bench", [("self", "%s:1" % SELF_ADDR),
                   ("peer", "%s%s:%d" % ("https://" if https else "", ADDR, port))])])
    status = os.path.join(tmp, "status")
    if failing:
        extra = extra + ["-s", status, "-p", "stat_intvl=0"]
    base = nginx.served()
    # Fed through a pipe that stays open: at the end of a file the agent
    # would stop before its queues are empty.
    agent = h.Agent(["-N", nodes, "-m", "self", "-r", "-",
                     "-p", "backlog_max=%d" % (n + 10)] + extra, stdin=subprocess.PIPE)
    feeder = threading.Thread(target=feed, args=(agent, log), daemon=True)
    feeder.start()
    lo, hi = n // 10, n - n // 10
    t_lo = t_hi = None
    polls = 0
    end = time.monotonic() + limit
    got = 0
    while time.monotonic() < end and agent.proc.poll() is None:
        if failing:
            got = h.status_int(status, "n_req_failed") or 0
        else:
            polls += 1
            got = nginx.served() - base - polls
        now = time.monotonic()
        if t_lo is None and got >= lo:
            t_lo, c_lo = now, got
        if got >= hi:
            t_hi, c_hi = now, got
            break
        time.sleep(0.02)
    agent.stop()
    err = agent.stderr()
    if t_lo is None or t_hi is None:
        print("  agent replicated %d of %d within %ds" % (got, n, limit))
        if err.strip():
            print("  agent stderr: " + err.strip().splitlines()[-1])
        if t_lo is None:
            return 0.0
        t_hi, c_hi = time.monotonic(), got
    return (c_hi - c_lo) / max(t_hi - t_lo, 1e-6)


def run_wrk(url, threads, conns, seconds, close):
    cmd = ["wrk", "-t%d" % threads, "-c%d" % conns, "-d%ds" % seconds]
    if close:
        cmd += ["-H", "Connection: close"]
    out = subprocess.run(cmd + [url], capture_output=True, text=True,
                         timeout=seconds + 30).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    return float(m.group(1)) if m else 0.0


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--http-requests", type=int, default=100000)
    ap.add_argument("--https-requests", type=int, default=15000)
    ap.add_argument("--workers", type=int, default=10)
    ap.add_argument("--seconds", type=int, default=5, help="wrk run length")
    ap.add_argument("--limit", type=int, default=60, help="longest agent run, s")
    args = ap.parse_args()
    if not os.path.exists(h.AGENT):
        raise SystemExit("no agent at %s (build first)" % h.AGENT)

    tmp = tempfile.mkdtemp(prefix="zel-bench-")
    ca = h.TestCA(hosts=(HOST,))
    nginx = Nginx(tmp, ca)
    try:
        c = args.workers
        wk = ["-p", "nthreads=%d" % c]
        print("nginx: 2 workers on %s; agent: %d workers; wrk: %d connections" % (ADDR, c, c))
        http_log = os.path.join(tmp, "http.qsl")
        https_log = os.path.join(tmp, "https.qsl")
        make_log(http_log, args.http_requests)
        make_log(https_log, args.https_requests)

        rows = []
        w = run_wrk("http://%s:%d/" % (ADDR, nginx.http_port), 1, c, args.seconds, False)
        a = run_agent(tmp, nginx, http_log, args.http_requests, False, wk, args.limit)
        rows.append(("HTTP keep-alive", "wrk -t1", w, a))

        url = "https://%s:%d/" % (ADDR, nginx.https_port)
        w = run_wrk(url, 2, c, args.seconds, True)
        a = run_agent(tmp, nginx, https_log, args.https_requests, True,
                      wk + ["-c", ca.ca], args.limit)
        rows.append(("HTTPS close, -c CA", "wrk -t2", w, a))
        # The default CA settings: the test CA is not among them, so -k
        # lets the exchanges complete.
        a = run_agent(tmp, nginx, https_log, args.https_requests, True,
                      wk + ["-k"], args.limit)
        rows.append(("HTTPS close, default CAs, -k", "wrk -t2", w, a))
        # The default CA settings with verification: every exchange fails
        # at the certificate check, after the CA store is in place.
        a = run_agent(tmp, nginx, https_log, args.https_requests, True, wk,
                      args.limit, failing=True)
        rows.append(("HTTPS, default CAs, refused", "wrk -t2", w, a))

        print("%-30s %-8s %12s %12s %7s" % ("", "wrk", "wrk req/s", "agent req/s", "ratio"))
        for name, wname, w, a in rows:
            print("%-30s %-8s %12.0f %12.0f %7.2f" % (name, wname, w, a, a / w if w else 0))
    finally:
        nginx.stop()
        shutil.rmtree(tmp, ignore_errors=True)
        shutil.rmtree(ca.dir, ignore_errors=True)


if __name__ == "__main__":
    main()
