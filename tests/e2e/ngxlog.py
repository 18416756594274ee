"""Helpers for the zel-nginx-log tests: an origin server, an nginx cache node
that logs in the shipped format, zel-nginx-log following its access log, and
zel-agent following the live log and replicating to a recording peer."""

import collections
import email.utils
import hashlib
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

import zelharness as zh

BIN = os.path.join(zh.BUILD, "bin", "zel-nginx-log")
# The key the shipped format logs, as zel-nginx-conf configures it.
KEY = "$host$uri$is_args$args"
missing = zh.nginx_missing


# The origin.

def load(node, paths, threads=4):
    """Requests every path once from a few client threads; the statuses."""
    todo = list(paths)
    lock = threading.Lock()
    statuses = collections.Counter()

    def run():
        while True:
            with lock:
                if not todo:
                    return
                p = todo.pop()
            st, _ = node.get(p)
            with lock:
                statuses[st] += 1

    ts = [threading.Thread(target=run) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join(120 * zh.SLOW)
    return statuses


def http_date(t):
    return email.utils.formatdate(t, usegmt=True)


class Origin(zh.HttpOrigin):
    """An HTTP server on 127.0.0.1 whose answers depend on the path's first
    part (see KINDS); it counts the requests per path."""

    KINDS = {
        "maxage": (200, [("Cache-Control", "max-age=120")]),
        "smaxage": (200, [("Cache-Control", "s-maxage=120")]),
        "expires": (200, "expires"),
        "xaccel": (200, [("X-Accel-Expires", "120")]),
        "default": (200, []),
        "short": (200, [("Cache-Control", "max-age=1")]),
        "vary": (200, [("Cache-Control", "max-age=120"), ("Vary", "Accept-Encoding")]),
        "notfound": (404, [("Cache-Control", "max-age=120")]),
        "private": (200, [("Cache-Control", "private, max-age=120")]),
        "nostore": (200, [("Cache-Control", "no-store")]),
        "maxage0": (200, [("Cache-Control", "max-age=0")]),
        "cookie": (200, [("Cache-Control", "max-age=120"), ("Set-Cookie", "s=1")]),
        "varystar": (200, [("Cache-Control", "max-age=120"), ("Vary", "*")]),
        # Not cached by proxy_cache_valid 200 (with a lifetime nginx stores it).
        "error": (500, []),
        "ssi": (200, "ssi"),
    }

    def __init__(self):
        self.hits = {}
        super().__init__(methods=("GET", "POST"))

    def answer(self, h):
        length = int(h.headers.get("Content-Length") or 0)
        req_body = h.rfile.read(length) if length else b""
        path = h.path.split("?")[0]
        with self.lock:
            self.hits[h.path] = self.hits.get(h.path, 0) + 1
        kind = path.strip("/").split("/")[0]
        status, headers = self.KINDS.get(kind, (200, [("Cache-Control", "max-age=120")]))
        body = ("%s %s %d\n" % (h.command, h.path, len(req_body))).encode()
        ctype = "text/plain"
        if headers == "expires":
            headers = [("Expires", http_date(time.time() + 120))]
        elif headers == "ssi":
            # A page with one include, and the include itself.
            headers = [("Cache-Control", "max-age=120")]
            ctype = "text/html"
            if "frag" not in path:
                body = b'<p><!--# include virtual="/ssi/frag?v=1" --></p>\n'
        h.send_response(status)
        for k, v in headers:
            h.send_header(k, v)
        h.send_header("Content-Type", ctype)
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)

    def count(self, path):
        with self.lock:
            return self.hits.get(path, 0)


# The cache node.

def log_format(key=KEY):
    """The shipped snippet, naming the js module of the source tree and
    logging `key` (the text of proxy_cache_key)."""
    text = zh.shipped_log_format()
    assert '"key":"%s"' % KEY in text
    return text.replace('"key":"%s"' % KEY, '"key":"%s"' % key)


class CacheNode:
    """nginx with proxy_cache in front of the origin, logging in the shipped
    format to access.log. As root it runs a master process and its worker
    as zh.RUN_AS, as an installed nginx does."""

    def __init__(self, origin, key=KEY, locations="", extra=""):
        self.dir = tempfile.mkdtemp(prefix="zel-ngxnode-")
        zh.give(self.dir)
        self.access = os.path.join(self.dir, "access.log")
        self.cache = os.path.join(self.dir, "cache")
        self.key = key
        with open(os.path.join(self.dir, "zel-log.conf"), "w") as f:
            f.write(log_format(key))
        self.temp = zh.nginx_temp_dirs(self.dir)
        try:
            self.nginx = zh.Nginx("127.0.0.1", directory=self.dir, conf=lambda port: self._conf(
                origin, locations, extra, port))
        except RuntimeError:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise
        self.port, self.proc = self.nginx.port, self.nginx.proc

    def _conf(self, origin, locations, extra, port):
        d = self.dir
        master = ("master_process on;\nuser %s;" % zh.RUN_AS if zh.RUN_AS
                  else "master_process off;")
        return """load_module %(js)s;
daemon off;
%(master)s
worker_processes 1;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log info;
events { worker_connections 256; }
http {
    include %(d)s/zel-log.conf;
    access_log %(d)s/access.log zel;
    log_subrequest on;
    %(temp)s
    proxy_cache_path %(d)s/cache levels=1:2 keys_zone=zel:4m;
    proxy_cache zel;
    proxy_cache_key "%(key)s";
    proxy_cache_valid 200 10m;
    %(extra)s
    server {
        listen 127.0.0.1:%(port)d;
        location / {
            ssi on;
            proxy_pass http://127.0.0.1:%(origin)d;
        }
        %(locations)s
    }
}
""" % {"js": zh.JS_MODULE, "temp": self.temp, "master": master, "d": d, "key": self.key,
       "port": port, "origin": origin.port, "extra": extra,
       "locations": locations.replace("ORIGIN", "127.0.0.1:%d" % origin.port)}

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def get(self, path, headers=None, data=None, method=None):
        """The status of one request, and its body."""
        req = urllib.request.Request(self.url(path), data=data, headers=headers or {},
                                     method=method)
        try:
            with urllib.request.urlopen(req, timeout=10 * zh.SLOW) as r:
                return r.status, r.read()
        except urllib.error.HTTPError as e:
            return e.code, e.read()

    def cache_key(self, path, host="127.0.0.1"):
        return host + path

    def cache_dir(self, path):
        """The directory of the key's cache file, as levels=1:2 files it."""
        h = hashlib.md5(self.cache_key(path).encode()).hexdigest()
        return os.path.join(self.cache, h[-1], h[-3:-1])

    def lines(self):
        try:
            with open(self.access, "rb") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def errors(self):
        return self.nginx.errors()

    def signal(self, sig):
        if self.nginx.running():
            os.kill(self.proc.pid, sig)

    def stop(self):
        self.nginx.stop(15)


# zel-nginx-log and the agent.

class LogSource:
    """zel-nginx-log following node's access log into a live log directory
    of its own."""

    def __init__(self, node, args=(), live=None):
        self.tmp = tempfile.mkdtemp(prefix="zel-ngxlog-")
        zh.give(self.tmp)
        self.live = live or os.path.join(self.tmp, "live")
        if live is None:
            os.mkdir(self.live)
        zh.give(self.live)
        self.log = os.path.join(self.live, "qsl.log")
        self.out = open(os.path.join(self.tmp, "stdout"), "w+b")
        self.err = open(os.path.join(self.tmp, "stderr"), "w+b")
        argv = [BIN, "-f", node.access, "-c", node.cache + ":1:2", "-n", self.live]
        if zh.RUN_AS:
            argv += ["-u", zh.RUN_AS]
        before = self.inode()
        self.proc = subprocess.Popen(argv + list(args), stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=self.err)
        # It replaces the live log once it knows where reading starts.
        zh.wait_for(lambda: self.inode() not in (None, before) or self.proc.poll() is not None)

    def inode(self):
        try:
            return os.stat(self.log).st_ino
        except FileNotFoundError:
            return None

    def stderr(self):
        self.err.flush()
        with open(self.err.name, "rb") as f:
            return f.read().decode(errors="replace")

    def stdout(self):
        with open(self.out.name, "rb") as f:
            return f.read().decode(errors="replace")

    def holds(self, text):
        """True once the live log holds these bytes (a URL, say)."""
        try:
            with open(self.log, "rb") as f:
                return text.encode() in f.read()
        except FileNotFoundError:
            return False

    def stop(self):
        """SIGTERM; the exit status."""
        return zh.stop_process(self.proc)

    def close(self):
        self.stop()
        self.out.close()
        self.err.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def node_world(test, prefix):
    """A test's origin, cache node, recording peer and scratch directory
    (test.origin, .node, .peer, .tmp), each ended by its cleanups."""
    why = missing()
    if why:
        test.skipTest(why)
    test.origin = Origin()
    test.addCleanup(test.origin.close)
    test.node = CacheNode(test.origin)
    test.addCleanup(shutil.rmtree, test.node.dir, True)
    test.addCleanup(test.node.stop)
    test.peer = zh.Peer("127.0.0.1")
    test.addCleanup(test.peer.close)
    test.tmp = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, test.tmp, True)
    zh.give(test.tmp)


def agent_to_peer(test, node, peer, live, status=True):
    """The agent on the live log directory live, its own node node's
    address, replicating to peer; the AgentRun, once it has started, so
    that all appended later reaches it."""
    run = zh.AgentRun([("A", [("peer", "127.0.0.1:%d" % peer.port)])],
                      own_addr="127.0.0.1:%d" % node.port, log=live, status=status)
    test.addCleanup(shutil.rmtree, run.dir, True)
    test.addCleanup(run.close)
    test.assertTrue(run.agent.wait_out("Started", stream="stderr"), run.agent.stderr())
    return run


class Cluster(unittest.TestCase):
    """Per test: an origin, a cache node, zel-nginx-log, a recording peer in
    the agent's own cluster and the agent following the live log."""

    key = KEY
    locations = ""
    extra = ""
    source_args = ()

    def setUp(self):
        why = missing()
        if why:
            self.skipTest(why)
        self.origin = Origin()
        self.addCleanup(self.origin.close)
        self.node = CacheNode(self.origin, key=self.key, locations=self.locations,
                              extra=self.extra)
        self.addCleanup(shutil.rmtree, self.node.dir, True)
        self.addCleanup(self.node.stop)
        self.peer = zh.Peer("127.0.0.1")
        self.addCleanup(self.peer.close)
        self.source = LogSource(self.node, self.source_args)
        self.addCleanup(self.source.close)
        self.agent = self.start_agent()

    def start_agent(self):
        run = agent_to_peer(self, self.node, self.peer, self.source.live)
        self.status = run.status
        return run.agent

    def targets(self):
        with self.peer.lock:
            return sorted(r.target for r in self.peer.requests)

    def stop_all(self):
        """Stops the source and the agent; both end with status 0."""
        self.assertEqual(self.source.stop(), 0, self.source.stderr())
        self.assertEqual(self.agent.stop(), 0, self.agent.stderr())
