"""A cache cluster on loopback, as an operator would build it: an origin,
nginx cache nodes with the shipped log format, each node's replication
configuration written by zel-nginx-conf, a log source and an agent beside
each node. Also one cache node with its log source and an agent that
replicates to a recording peer. Used by the nginx tests, scripts/demo.sh
and the benchmarks; every process it starts it stops again, by its PID."""

import collections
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
import threading
import unittest

from . import wan
from .nginx import (JS_MODULE, RUN_AS, ZEL_MODULE, CacheNode, Origin, give, nginx_argv,
                    nginx_conf, nginx_missing, server_block, shipped_log_format)
from .peers import Peer
from .procs import (AGENT, BUILD, SLOW, AgentRun, Child, agent_env, free_port, free_ports,
                    listening, stop_process, wait_for)
from .records import status_int

GENERATOR = os.path.join(BUILD, "bin", "zel-nginx-conf")
LOG_SOURCE = os.path.join(BUILD, "bin", "zel-nginx-log")
TOKEN = "cl-Tok3n.for_the/test"
ZONE = "zel"
LEVELS = "1:2"
HOST = "www.example.test"


def missing():
    """Why a cluster cannot run here, or None."""
    why = nginx_missing(zel=True)
    if why:
        return why
    for path in (GENERATOR, LOG_SOURCE, AGENT):
        if not os.access(path, os.X_OK):
            return "%s not built" % path
    return None


# The nodes.

def cache_key(path, host=HOST):
    """The key every node files path under: no scheme."""
    return "%s%s" % (host, path)


# With a path, every process started is listed there ("PID PROGRAM" a
# line), so that a script can stop them even if this one is killed.
PID_FILE = None


class Process(Child):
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
        with wan.inside(netns):
            self.port = free_port(addr)          # clients
            # Replication requests (the node file); each port free by itself
            # need not be another one than the last.
            self.repl_port = self.port
            while self.repl_port == self.port:
                self.repl_port = free_port(addr)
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
        with wan.inside(self.netns):
            while self.tls_port in (self.port, self.repl_port):
                self.tls_port = free_port(self.addr)

    def client_ports(self):
        return [p for p in (self.port, self.tls_port) if p is not None]

    @property
    def node_line(self):
        return "%s = %s://%s:%d" % (self.name, self.scheme, self.addr, self.repl_port)

    def nginx_conf(self, origin, extra_http=""):
        """An operator's nginx.conf for the node: its own client server and
        cache, the shipped log format, and the two generated files."""
        d = self.dir
        with open(os.path.join(d, "zel-log.conf"), "w") as f:
            f.write(shipped_log_format())
        # nginx's workers and the log source write the cache, the temporary
        # files and the live log.
        for sub in ("cache", "live"):
            give(os.path.join(d, sub))
        for up in (d, os.path.dirname(d)):
            os.chmod(up, 0o755)
        location = CLIENT_LOCATION % {"d": d, "zone": ZONE}
        servers = server_block("%s:%d%s" % (self.addr, self.port, " ssl" if self.tls else ""),
                               location)
        if self.client_tls is not None:
            servers += server_block("%s:%d ssl" % (self.addr, self.tls_port), """
                ssl_certificate %s;
                ssl_certificate_key %s;
                %s""" % (self.client_tls.cert, self.client_tls.key, location))
        certs = ""
        if self.tls:
            certs = "ssl_certificate %s;\nssl_certificate_key %s;" % (self.tls.cert, self.tls.key)
        http = """include %(d)s/zel-log.conf;
            access_log %(d)s/access.log zel if=$zel_may_store;
            log_subrequest on;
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
            }""" % {"d": d, "levels": LEVELS, "zone": ZONE, "certs": certs, "extra": extra_http,
                    "origin": "%s:%d" % (origin.addr, origin.port)}
        path = os.path.join(d, "nginx.conf")
        with open(path, "w") as f:
            f.write(nginx_conf(d, servers, http=http, modules=[JS_MODULE, ZEL_MODULE],
                               workers=self.workers, master=True, connections=1024))
        return path

    def start_nginx(self, origin, extra_http=""):
        conf = self.nginx_conf(origin, extra_http)
        test = subprocess.run(self.ns_prefix + nginx_argv(self.dir, conf, "-t"),
                              capture_output=True, text=True, timeout=30)
        if test.returncode != 0:
            raise RuntimeError("nginx -t for %s: %s" % (self.name, test.stderr))
        self.nginx = Process(self.ns_prefix + nginx_argv(self.dir, conf),
                             os.path.join(self.dir, "nginx.out"),
                             os.path.join(self.dir, "nginx.err"))
        ok = wait_for(lambda: not self.nginx.running() or all(
            self.listening(p) for p in self.client_ports() + [self.repl_port]), 10)
        if not ok or not self.nginx.running():
            raise RuntimeError("nginx of %s did not start: %s" % (self.name, self.errors()))

    def listening(self, port):
        with wan.inside(self.netns):
            return listening(self.addr, port)

    def start_log_source(self, extra=()):
        argv = self.ns_prefix + self.prefix + [LOG_SOURCE, "-f", self.access, "-c", "%s:%s" % (self.cache, LEVELS),
                "-n", self.live] + (["-u", RUN_AS] if RUN_AS else []) + list(extra)
        self.log_source = Process(argv, os.path.join(self.dir, "log-source.out"),
                                  os.path.join(self.dir, "log-source.err"))

    def start_agent(self, nodes_file, token_file, extra=(), verbose=2):
        argv = self.ns_prefix + self.prefix + [AGENT, "-N", nodes_file, "-m", self.name, "-n", self.live, "-t", "off",
                "-p", "token_file=" + token_file, "-s", self.status,
                "-p", "stat_intvl=0", "-v", str(verbose)] + list(extra)
        self.agent = Process(argv, os.path.join(self.dir, "agent.out"),
                             os.path.join(self.dir, "agent.err"), env=agent_env())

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
        with wan.inside(self.netns):
            return self._request(path, method, headers, body, port, host, timeout, tls)

    def _request(self, path, method, headers, body, port, host, timeout, tls):
        if tls:
            ctx = ssl.create_default_context(cafile=self.client_tls.ca)
            c = http.client.HTTPSConnection(self.addr, port or self.tls_port, context=ctx,
                                            timeout=timeout * SLOW)
        elif self.tls is not None:
            ctx = ssl.create_default_context(cafile=self.tls.ca)
            c = http.client.HTTPSConnection(self.addr, port or self.port, context=ctx,
                                            timeout=timeout * SLOW)
        else:
            c = http.client.HTTPConnection(self.addr, port or self.port, timeout=timeout * SLOW)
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
        with wan.inside(self.netns), socket.create_connection((self.addr, port or self.port),
                                      timeout=timeout * SLOW) as s:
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
        return status_int(self.status, key)

    def stop(self):
        """Agent, log source, nginx, in that order; their exit statuses."""
        out = {}
        for what in ("agent", "log_source", "nginx"):
            p = getattr(self, what)
            if p is not None:
                out[what] = p.stop()
        return out


# The clients' location of every node.
CLIENT_LOCATION = """location / {
            proxy_cache %(zone)s;
            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $host;
            include %(d)s/zel/zel-client.conf;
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
        self.peer_port = free_ports([n.addr for n in self.nodes.values()], 1,
                                    {p for n in self.nodes.values()
                                     for p in n.client_ports() + [n.repl_port]},
                                    spaces=[n.netns for n in self.nodes.values()])[0]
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
        p = subprocess.run(argv, capture_output=True, text=True, timeout=30 * SLOW)
        return p.returncode, p.stderr

    def start(self):
        try:
            with wan.inside(self.netns.get("origin")):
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
                give(state)
                args += ["-p", os.path.join(state, "log.pos")]
        return args

    def start_agent(self, n):
        """The log source and the agent of node n; once the agent says it
        started, it reads what is appended to the live log."""
        n.start_log_source(self.node_args(n, "log_source"))
        live = n.root + os.path.join(n.live, "qsl.log")
        if not wait_for(lambda: os.path.exists(live) or not n.log_source.running(), 10):
            raise RuntimeError("no live log from the log source of %s: %s"
                               % (n.name, n.log_source.stderr()))
        n.start_agent(self.nodes_file, self.agent_token[n.name], self.node_args(n, "agent"),
                      self.verbose)
        if not wait_for(lambda: "zel-agent: Started" in n.agent.stderr()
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
            if not wait_for(lambda: n.agent.stderr().count("zel-agent: Started") > before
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


# One cache node, its log source, and an agent replicating to a recording peer.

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
        t.join(120 * SLOW)
    return statuses


class LogSource:
    """zel-nginx-log following node's access log into a live log directory
    of its own."""

    def __init__(self, node, args=(), live=None):
        self.tmp = tempfile.mkdtemp(prefix="zel-ngxlog-")
        give(self.tmp)
        self.live = live or os.path.join(self.tmp, "live")
        if live is None:
            os.mkdir(self.live)
        give(self.live)
        self.log = os.path.join(self.live, "qsl.log")
        self.out = open(os.path.join(self.tmp, "stdout"), "w+b")
        self.err = open(os.path.join(self.tmp, "stderr"), "w+b")
        argv = [LOG_SOURCE, "-f", node.access, "-c", node.cache + ":1:2", "-n", self.live]
        if RUN_AS:
            argv += ["-u", RUN_AS]
        before = self.inode()
        self.proc = subprocess.Popen(argv + list(args), stdin=subprocess.DEVNULL,
                                     stdout=self.out, stderr=self.err)
        # It replaces the live log once it knows where reading starts.
        wait_for(lambda: self.inode() not in (None, before) or self.proc.poll() is not None)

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
        return stop_process(self.proc)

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
    test.peer = Peer("127.0.0.1")
    test.addCleanup(test.peer.close)
    test.tmp = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, test.tmp, True)
    give(test.tmp)


def agent_to_peer(test, node, peer, live, status=True):
    """The agent on the live log directory live, its own node node's
    address, replicating to peer; the AgentRun, once it has started, so
    that all appended later reaches it."""
    run = AgentRun([("A", [("peer", "127.0.0.1:%d" % peer.port)])],
                      own_addr="127.0.0.1:%d" % node.port, log=live, status=status)
    test.addCleanup(shutil.rmtree, run.dir, True)
    test.addCleanup(run.close)
    test.assertTrue(run.agent.wait_out("Started", stream="stderr"), run.agent.stderr())
    return run


class NodeCase(unittest.TestCase):
    """Per test: an origin, a cache node, zel-nginx-log, a recording peer in
    the agent's own cluster and the agent following the live log."""

    locations = ""
    source_args = ()

    def setUp(self):
        why = missing()
        if why:
            self.skipTest(why)
        self.origin = Origin()
        self.addCleanup(self.origin.close)
        self.node = CacheNode(self.origin, locations=self.locations)
        self.addCleanup(shutil.rmtree, self.node.dir, True)
        self.addCleanup(self.node.stop)
        self.peer = Peer("127.0.0.1")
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
