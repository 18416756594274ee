"""A cache cluster on loopback, as an operator would build it: an origin,
nginx cache nodes with the shipped log format, each node's replication
configuration written by zel-nginx-conf, a log source and an agent beside
each node. Used by the cluster tests, scripts/demo.sh and the latency
benchmark; every process it starts it stops again, by its PID."""

import email.utils
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import time

import wanbed
import zelharness as h

GENERATOR = os.path.join(h.BUILD, "bin", "zel-nginx-conf")
LOG_SOURCE = os.path.join(h.BUILD, "bin", "zel-nginx-log")
TOKEN = "cl-Tok3n.for_the/test"
ZONE = "zel"
LEVELS = "1:2"
HOST = "www.example.test"


def missing():
    """Why a cluster cannot run here, or None."""
    why = h.nginx_missing(zel=True)
    if why:
        return why
    for path in (GENERATOR, LOG_SOURCE, h.AGENT):
        if not os.access(path, os.X_OK):
            return "%s not built" % path
    return None


# The origin.

# What the origin answers for a path under each kind: (status, headers),
# headers in the order sent. Whether nginx stores a kind is the nodes'
# business; the tests say which they expect.
def _expires():
    return email.utils.formatdate(time.time() + 600, usegmt=True)


KINDS = {
    "max-age": (200, [("Cache-Control", "max-age=600")]),
    "s-maxage": (200, [("Cache-Control", "public, max-age=0, s-maxage=600")]),
    "expires": (200, [("Expires", _expires)]),
    # First, so that it rules over the Cache-Control after it; a peer that
    # did not get it would see no-store alone.
    "x-accel": (200, [("X-Accel-Expires", "600"), ("Cache-Control", "no-store")]),
    "default": (200, []),
    "vary": (200, [("Cache-Control", "max-age=600"), ("Vary", "Accept-Encoding")]),
    "missing": (404, [("Cache-Control", "max-age=600")]),
    "page": (200, [("Cache-Control", "max-age=600")]),
    "frag": (200, [("Cache-Control", "max-age=600")]),
    "private": (200, [("Cache-Control", "private, max-age=600")]),
    "no-store": (200, [("Cache-Control", "no-store")]),
    "max-age-0": (200, [("Cache-Control", "max-age=0")]),
    "cookie": (200, [("Cache-Control", "max-age=600"), ("Set-Cookie", "s=1; Path=/")]),
    "vary-star": (200, [("Cache-Control", "max-age=600"), ("Vary", "*")]),
    # nginx would store a 500 that carries a lifetime.
    "error": (500, []),
    "post": (200, [("Cache-Control", "max-age=600")]),
    # Its body says how many times the origin was asked for the path.
    "serial": (200, [("Cache-Control", "max-age=600"), ("Vary", "Accept-Encoding")]),
}


class OriginRequest:
    def __init__(self, method, path, headers, peer=None, body=b""):
        self.method = method
        self.path = path
        self.headers = headers      # [(name, value), ...]
        self.peer = peer            # (address, port) of the connection
        self.body = body

    def names(self):
        return [n.lower() for n, _ in self.headers]


class Origin(h.HttpOrigin):
    """The origin server: answers every path by its first segment (KINDS)
    and records the requests it gets."""

    def __init__(self, addr):
        self.requests = []
        super().__init__(addr)

    def answer(self, req):
        n = int(req.headers.get("Content-Length") or 0)
        data = req.rfile.read(n) if n else b""
        with self.lock:
            self.requests.append(OriginRequest(req.command, req.path,
                                               list(req.headers.items()),
                                               req.client_address, data))
        kind = req.path.split("/")[1] if req.path.count("/") >= 2 else ""
        status, headers = KINDS.get(kind, (404, []))
        if kind == "page":
            # An SSI page and the fragment of the same number.
            frag = "/frag/" + req.path.split("/", 2)[2]
            body = ('<html>page %s <!--# include virtual="%s" --></html>\n'
                    % (req.path, frag)).encode()
        elif kind == "serial":
            body = ("object %s #%d\n" % (req.path, self.count(req.path))).encode()
        else:
            body = ("object %s\n" % req.path).encode()
        req.send_response(status)
        for name, value in headers:
            req.send_header(name, value() if callable(value) else value)
        req.send_header("Content-Type", "text/html")
        req.send_header("Content-Length", str(len(body)))
        req.end_headers()
        if req.command != "HEAD":
            req.wfile.write(body)

    def paths(self):
        with self.lock:
            return [r.path for r in self.requests]

    def count(self, path):
        return self.paths().count(path)

    def all(self):
        with self.lock:
            return list(self.requests)


# The nodes.

def common_port(addrs, taken=(), tries=50, spaces=None):
    """A port free on every one of addrs just now, and not in taken; with
    spaces, each address is in the network namespace beside it."""
    spaces = spaces or [None] * len(addrs)
    for _ in range(tries):
        with wanbed.inside(spaces[0]):
            port = h.free_port(addrs[0])
        ok = port not in taken
        for a, ns in zip(addrs[1:], spaces[1:]):
            with wanbed.inside(ns), socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                try:
                    s.bind((a, port))
                except OSError:
                    ok = False
                    break
        if ok:
            return port
    raise RuntimeError("no port free on all of %s" % addrs)


def cache_key(path, host=HOST):
    """The key every node files path under: no scheme."""
    return "%s%s" % (host, path)


# With a path, every process started is listed there ("PID PROGRAM" a
# line), so that a script can stop them even if this one is killed.
PID_FILE = None


class Process(h.Child):
    """A child process of ours with its output in files, listed in
    PID_FILE."""

    def __init__(self, argv, out, err, env=None):
        super().__init__(argv, out, err, env=env)
        if PID_FILE is not None:
            with open(PID_FILE, "a") as f:
                f.write("%d %s\n" % (self.proc.pid, argv[0]))


class Node:
    """One cache node: its addresses, files and processes."""

    def __init__(self, cluster, name, addr, top, tls=None, netns=None):
        self.cluster = cluster
        self.name = name
        self.addr = addr
        # A TestCA: the node is https://, for its clients too, with the
        # CA's server certificate.
        self.tls = tls
        self.workers = 1        # nginx's worker_processes
        self.scheme = "https" if tls is not None else "http"
        self.dir = os.path.join(top, name)
        self.cache = os.path.join(self.dir, "cache")
        self.live = os.path.join(self.dir, "live")
        self.access = os.path.join(self.dir, "access.log")
        self.status = os.path.join(self.dir, "status")
        self.zel_dir = os.path.join(self.dir, "zel")
        for d in (self.dir, self.cache, self.live, self.zel_dir):
            os.makedirs(d, exist_ok=True)
        # With a network namespace, every process of the node runs in it,
        # and so do our sockets to it.
        self.netns = netns
        self.ns_prefix = ["ip", "netns", "exec", netns] if netns else []
        with wanbed.inside(netns):
            self.port = h.free_port(addr)          # clients
            # Replication requests (the node file); each port free by itself
            # need not be another one than the last.
            self.repl_port = self.port
            while self.repl_port == self.port:
                self.repl_port = h.free_port(addr)
        self.nginx = self.log_source = self.agent = None
        # The log source and the agent run as prefix + their command line
        # (a mount namespace of their own), and see the file system under
        # root from here.
        self.prefix = []
        self.root = ""
        # A TestCA: an http node's clients may come over TLS too, on tls_port.
        self.client_tls = self.tls_port = None

    def serve_tls_clients(self, ca):
        self.client_tls = ca
        self.tls_port = self.port
        with wanbed.inside(self.netns):
            while self.tls_port in (self.port, self.repl_port):
                self.tls_port = h.free_port(self.addr)

    def client_ports(self):
        return [p for p in (self.port, self.tls_port) if p is not None]

    @property
    def node_line(self):
        return "%s = %s://%s:%d" % (self.name, self.scheme, self.addr, self.repl_port)

    def nginx_conf(self, origin, extra_http=""):
        d = self.dir
        with open(os.path.join(d, "zel-log.conf"), "w") as f:
            f.write(h.shipped_log_format())
        # nginx's workers and the log source write the cache, the temporary
        # files and the live log.
        temp = h.nginx_temp_dirs(d)
        for sub in ("cache", "live"):
            h.give(os.path.join(d, sub))
        for up in (d, os.path.dirname(d)):
            os.chmod(up, 0o755)
        path = os.path.join(d, "nginx.conf")
        location = CLIENT_LOCATION % {"d": d, "zone": ZONE}
        tls_server = ""
        if self.client_tls is not None:
            tls_server = TLS_CLIENT_SERVER % {
                "addr": self.addr, "port": self.tls_port, "location": location,
                "cert": self.client_tls.cert, "key": self.client_tls.key}
        with open(path, "w") as f:
            f.write(NGINX_CONF % {"tls_server": tls_server, "location": location,
                "d": d, "js": h.JS_MODULE, "zelmod": h.ZEL_MODULE, "zone": ZONE, "levels": LEVELS, "temp": temp,
                "user": "user %s;" % h.RUN_AS if h.RUN_AS else "",
                "addr": self.addr, "port": self.port,
                "ssl": " ssl" if self.tls else "",
                "workers": self.workers,
                "certs": "ssl_certificate %s;\n    ssl_certificate_key %s;" % (
                    self.tls.cert, self.tls.key) if self.tls else "",
                "origin": "%s:%d" % (origin.addr, origin.port), "extra": extra_http})
        return path

    def start_nginx(self, origin, extra_http=""):
        conf = self.nginx_conf(origin, extra_http)
        test = subprocess.run(self.ns_prefix + h.nginx_argv(self.dir, conf, "-t"),
                              capture_output=True, text=True, timeout=30)
        if test.returncode != 0:
            raise RuntimeError("nginx -t for %s: %s" % (self.name, test.stderr))
        self.nginx = Process(self.ns_prefix + h.nginx_argv(self.dir, conf),
                             os.path.join(self.dir, "nginx.out"),
                             os.path.join(self.dir, "nginx.err"))
        ok = h.wait_for(lambda: not self.nginx.running() or all(
            self.listening(p) for p in self.client_ports() + [self.repl_port]), 10)
        if not ok or not self.nginx.running():
            raise RuntimeError("nginx of %s did not start: %s" % (self.name, self.errors()))

    def listening(self, port):
        with wanbed.inside(self.netns):
            return h.listening(self.addr, port)

    def start_log_source(self, extra=()):
        argv = self.ns_prefix + self.prefix + [LOG_SOURCE, "-f", self.access, "-c", "%s:%s" % (self.cache, LEVELS),
                "-n", self.live] + (["-u", h.RUN_AS] if h.RUN_AS else []) + list(extra)
        self.log_source = Process(argv, os.path.join(self.dir, "log-source.out"),
                                  os.path.join(self.dir, "log-source.err"))

    def start_agent(self, nodes_file, token_file, extra=(), verbose=2):
        argv = self.ns_prefix + self.prefix + [h.AGENT, "-N", nodes_file, "-m", self.name, "-n", self.live, "-t", "off",
                "-p", "token_file=" + token_file, "-s", self.status,
                "-p", "stat_intvl=0", "-v", str(verbose)] + list(extra)
        self.agent = Process(argv, os.path.join(self.dir, "agent.out"),
                             os.path.join(self.dir, "agent.err"), env=h.agent_env())

    def nginx_pids(self):
        """nginx's master and its workers."""
        master = self.nginx.pid
        out = [master]
        for d in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % d) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue
            if fields[1] == str(master):
                out.append(int(d))
        return out

    def freeze(self):
        """Stops the node's nginx (SIGSTOP): connections are accepted by
        the kernel and never answered."""
        for pid in reversed(self.nginx_pids()):
            os.kill(pid, signal.SIGSTOP)

    def thaw(self):
        for pid in self.nginx_pids():
            os.kill(pid, signal.SIGCONT)

    def errors(self):
        try:
            with open(os.path.join(self.dir, "error.log"), "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def request(self, path, method="GET", headers=(), body=None, port=None, host=HOST,
                timeout=10, tls=False):
        """One request to the node's client port (or `port`; with tls, its
        TLS client port): (status, headers as a dict with lower-case names,
        body)."""
        with wanbed.inside(self.netns):
            return self._request(path, method, headers, body, port, host, timeout, tls)

    def _request(self, path, method, headers, body, port, host, timeout, tls):
        if tls:
            ctx = ssl.create_default_context(cafile=self.client_tls.ca)
            c = http.client.HTTPSConnection(self.addr, port or self.tls_port, context=ctx,
                                            timeout=timeout * h.SLOW)
        elif self.tls is not None:
            ctx = ssl.create_default_context(cafile=self.tls.ca)
            c = http.client.HTTPSConnection(self.addr, port or self.port, context=ctx,
                                            timeout=timeout * h.SLOW)
        else:
            c = http.client.HTTPConnection(self.addr, port or self.port, timeout=timeout * h.SLOW)
        try:
            hdrs = {"Host": host}
            hdrs.update(dict(headers))
            c.request(method, path, body=body, headers=hdrs)
            r = c.getresponse()
            data = r.read()
            return r.status, {k.lower(): v for k, v in r.getheaders()}, data
        finally:
            c.close()

    def raw(self, data, port=None, timeout=10):
        """Bytes sent as they are to the client port (or `port`): the
        status of the answer, 0 for none."""
        with wanbed.inside(self.netns), socket.create_connection((self.addr, port or self.port),
                                      timeout=timeout * h.SLOW) as s:
            s.sendall(data)
            got = b""
            while b"\r\n" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    break
                got += chunk
        parts = got.split(b" ", 2)
        return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0

    def cache_file(self, path, host=HOST):
        """Where nginx files the object of path (the first file of a
        Vary response)."""
        md5 = hashlib.md5(cache_key(path, host).encode()).hexdigest()
        parts = [self.cache]
        at = len(md5)
        for n in (int(x) for x in LEVELS.split(":")):
            parts.append(md5[at - n:at])
            at -= n
        return os.path.join(*parts, md5)

    def cache_text(self, path, host=HOST):
        """The node's cache file for path, b"" while there is none."""
        try:
            with open(self.cache_file(path, host), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return b""

    def cached(self, path, host=HOST):
        """Whether the node's cache holds a file for path's key; a variant
        of a Vary response has a file name of its own."""
        if os.path.exists(self.cache_file(path, host)):
            return True
        line = b"\nKEY: " + cache_key(path, host).encode() + b"\n"
        for top, _, files in os.walk(self.cache):
            for name in files:
                try:
                    with open(os.path.join(top, name), "rb") as f:
                        if line in f.read(4096):
                            return True
                except OSError:
                    pass
        return False

    def files_of(self, path, host=HOST):
        """The node's cache files for path's key: one per variant."""
        line = b"\nKEY: " + cache_key(path, host).encode() + b"\n"
        out = []
        for top, _, files in os.walk(self.cache):
            for name in files:
                try:
                    with open(os.path.join(top, name), "rb") as f:
                        if line in f.read(4096):
                            out.append(os.path.join(top, name))
                except OSError:
                    pass
        return out

    def log_lines(self):
        """The node's access log, one dict a line, with its client
        headers as a list of (name, value)."""
        out = []
        try:
            with open(self.access, "rb") as f:
                data = f.read().decode("utf-8", errors="replace")
        except FileNotFoundError:
            return out
        for line in data.splitlines():
            d = json.loads(line)
            d["headers"] = [tuple(x.strip() for x in l.split(":", 1))
                            for l in d["headers"].split("\n") if l]
            out.append(d)
        return out

    def replications(self):
        """(URI, the sending node's name) of every replication request the
        node's replication server received, in log order."""
        out = []
        for d in self.log_lines():
            origin = [v for n, v in d["headers"] if n.lower() == "zel-origin"]
            if origin and d.get("from_node") == "1":
                out.append((d["request_uri"], origin[0].split(" ")[1]))
        return out

    def agent_counter(self, key):
        return h.status_int(self.status, key)

    def stop(self):
        """Agent, log source, nginx, in that order; their exit statuses."""
        out = {}
        for what in ("agent", "log_source", "nginx"):
            p = getattr(self, what)
            if p is not None:
                out[what] = p.stop()
        return out


# An operator's nginx.conf for one node: its own client server and cache,
# the shipped log format, and the two generated files.
NGINX_CONF = """daemon off;
worker_processes %(workers)d;
%(user)s
pid %(d)s/nginx.pid;
error_log %(d)s/error.log info;
load_module %(js)s;
load_module %(zelmod)s;
events { worker_connections 1024; }
http {
    include %(d)s/zel-log.conf;
    access_log %(d)s/access.log zel if=$zel_may_store;
    log_subrequest on;
    %(temp)s
    proxy_cache_path %(d)s/cache levels=%(levels)s keys_zone=%(zone)s:10m;
    proxy_cache_valid 200 10m;
    # For the clients; the servers of zel-replication.conf must not pass
    # them on.
    ssi on;
    add_header X-Cache-Status $upstream_cache_status always;
    %(certs)s
    %(extra)s
    include %(d)s/zel/zel-replication.conf;
    upstream origin {
        server %(origin)s;
        keepalive 8;
    }
    server {
        listen %(addr)s:%(port)d%(ssl)s;
        %(location)s
    }
    %(tls_server)s
}
"""

CLIENT_LOCATION = """location / {
            proxy_cache %(zone)s;
            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $host;
            include %(d)s/zel/zel-client.conf;
        }"""

# The same clients' location, for TLS clients of an http node.
TLS_CLIENT_SERVER = """server {
        listen %(addr)s:%(port)d ssl;
        ssl_certificate %(cert)s;
        ssl_certificate_key %(key)s;
        %(location)s
    }"""


class Cluster:
    """clusters: [(cluster, [(node name, address), ...]), ...] in node
    file order. start() runs the origin and every node with its log source
    and agent; a context manager stops everything."""

    def __init__(self, clusters, token=TOKEN, origin_addr="127.0.0.1", agents=True,
                 agent_args=(), log_args=(), extra_http="", agent_tokens=None, verbose=2,
                 tls=None, conf_args=None, client_tls=None, positions=False, netns=None,
                 nginx_workers=1):
        self.top = tempfile.mkdtemp(prefix="zel-cluster-")
        self.token = token
        self.spec = clusters
        self.origin_addr = origin_addr
        self.agents = agents
        self.tls = tls
        self.conf_args = conf_args or {}     # more zel-nginx-conf options, by node
        # The agents check the peers' certificates against the test CA.
        self.agent_args = list(agent_args) + (["-c", tls.ca] if tls else [])
        self.verbose = verbose      # the agents' -v
        self.log_args = log_args
        # Each node's agent and log source keep their read positions in
        # files of their own, as the package sets them up.
        self.positions = positions
        self.extra_http = extra_http
        self.origin = None
        # The network namespace of each node by name, and of the origin
        # under "origin"; None: this one.
        self.netns = netns or {}
        self.nodes = {}
        for cl, members in clusters:
            for name, addr in members:
                self.nodes[name] = Node(cl, name, addr, self.top, tls, self.netns.get(name))
                self.nodes[name].workers = nginx_workers
                if client_tls is not None:
                    self.nodes[name].serve_tls_clients(client_tls)
        self.peer_port = common_port([n.addr for n in self.nodes.values()],
                                     {p for n in self.nodes.values()
                                      for p in n.client_ports() + [n.repl_port]},
                                     spaces=[n.netns for n in self.nodes.values()])
        self.nodes_file = os.path.join(self.top, "nodes.conf")
        lines = []
        for cl, members in clusters:
            lines.append("[%s]" % cl)
            lines.extend(self.nodes[name].node_line for name, _ in members)
        with open(self.nodes_file, "w") as f:
            f.write("\n".join(lines) + "\n")
        self.token_file = self.write_token("token", token)
        # The token file each node's agent reads, another token for some.
        self.agent_token = {n: self.token_file for n in self.nodes}
        for name, tok in (agent_tokens or {}).items():
            self.agent_token[name] = self.write_token("token-" + name, tok)

    def write_token(self, name, token):
        path = os.path.join(self.top, name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, (token + "\n").encode())
        os.close(fd)
        return path

    def generate(self, node, extra=()):
        """Runs zel-nginx-conf for node: (status, stderr)."""
        argv = [GENERATOR, "-N", self.nodes_file, "-m", node.name, "-t", self.token_file,
                "-z", ZONE, "-u", "http://origin", "-P", str(self.peer_port),
                "-o", node.zel_dir, "-C", "%s:%s" % (node.cache, LEVELS),
                "-l", node.access] + list(extra)
        if self.tls is not None:
            argv += ["-c", self.tls.cert, "-k", self.tls.key, "-a", self.tls.ca]
        argv += self.conf_args.get(node.name, [])
        p = subprocess.run(argv, capture_output=True, text=True, timeout=30 * h.SLOW)
        return p.returncode, p.stderr

    def start(self):
        try:
            with wanbed.inside(self.netns.get("origin")):
                self.origin = Origin(self.origin_addr)
            for n in self.nodes.values():
                rc, err = self.generate(n)
                if rc != 0:
                    raise RuntimeError("zel-nginx-conf for %s: %s" % (n.name, err))
                n.start_nginx(self.origin, self.extra_http)
            if self.agents:
                for n in self.nodes.values():
                    self.start_agent(n)
        except BaseException:
            self.stop()
            raise
        return self

    def node_args(self, n, what):
        """The command line options of node n's "agent" or "log_source"
        beyond the node's own."""
        if what == "agent":
            args = list(self.agent_args)
            if self.positions:
                args += ["-p", "position_file=" + os.path.join(n.dir, "agent.pos")]
        else:
            args = list(self.log_args)
            if self.positions:
                state = os.path.join(n.dir, "log-state")
                os.makedirs(state, exist_ok=True)
                h.give(state)
                args += ["-p", os.path.join(state, "log.pos")]
        return args

    def start_agent(self, n):
        """The log source and the agent of node n; once the agent says it
        started, it reads what is appended to the live log."""
        n.start_log_source(self.node_args(n, "log_source"))
        live = n.root + os.path.join(n.live, "qsl.log")
        if not h.wait_for(lambda: os.path.exists(live) or not n.log_source.running(), 10):
            raise RuntimeError("no live log from the log source of %s: %s"
                               % (n.name, n.log_source.stderr()))
        n.start_agent(self.nodes_file, self.agent_token[n.name], self.node_args(n, "agent"),
                      self.verbose)
        if not h.wait_for(lambda: "zel-agent: Started" in n.agent.stderr()
                          or not n.agent.running(), 10):
            raise RuntimeError("the agent of %s did not start: %s" % (n.name, n.agent.stderr()))

    def restart(self, n, what):
        """Starts node n's "nginx", "log_source" or "agent" again, with the
        same files and arguments, once it has ended; for the agent, waits
        until it says it started."""
        if what == "nginx":
            n.start_nginx(self.origin, self.extra_http)
        elif what == "log_source":
            n.start_log_source(self.node_args(n, "log_source"))
        else:
            before = n.agent.stderr().count("zel-agent: Started")
            n.start_agent(self.nodes_file, self.agent_token[n.name], self.node_args(n, "agent"),
                          self.verbose)
            if not h.wait_for(lambda: n.agent.stderr().count("zel-agent: Started") > before
                              or not n.agent.running(), 10):
                raise RuntimeError("the agent of %s did not start again: %s"
                                   % (n.name, n.agent.stderr()))

    def node(self, name):
        return self.nodes[name]

    def stop(self):
        out = {}
        for n in self.nodes.values():
            out[n.name] = n.stop()
        if self.origin is not None and not self.origin.closed:
            self.origin.close()
        return out

    def cleanup(self):
        shutil.rmtree(self.top, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        self.cleanup()
