"""nginx in the tests: where it is, the one writer of an nginx.conf, the
origin and its kinds of objects, nginx as a child process of ours, a cache
node logging in the shipped format, and the peers' nginx of the
benchmarks."""

import email.utils
import hashlib
import http.client
import http.server
import os
import pwd
import shutil
import signal
import socket
import socketserver
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request

from .procs import BUILD, SLOW, SOURCE, free_port, free_ports, listening, stop_process, wait_for

NGINX = "/usr/sbin/nginx"
NGINX_SNIPPETS = os.path.join(SOURCE, "packaging", "nginx")
JS_MODULE = "/usr/lib/nginx/modules/ngx_http_js_module.so"
INSTALLED_JS = "/usr/share/zel-agent/nginx/zel.js"
# The module of the client-side checks, as the build made it (the same in
# every build, see TESTING.md).
ZEL_MODULE = os.path.join(BUILD, "nginx", "ngx_http_zel_module.so")
# As root, nginx's workers and zel-nginx-log run as this user, as on a host
# (the log source will not run as root).
RUN_AS = "www-data" if os.geteuid() == 0 else None
NGINX_TEMP = ("body", "proxy", "fastcgi", "uwsgi", "scgi")
# The key the shipped format logs, as zel-nginx-conf configures it.
KEY = "$host$uri$is_args$args"


def nginx_argv(d, conf, *opts):
    """nginx with prefix directory d, its configuration conf and its error
    log in d before the configuration names one."""
    return [NGINX] + list(opts) + ["-p", d + "/", "-c", conf, "-e", os.path.join(d, "error.log")]


def nginx_missing(js=True, zel=False):
    """Why nginx (with its js module, and with zel our own) cannot run
    here, or None."""
    if not os.access(NGINX, os.X_OK):
        return "%s missing: scripts/setup.sh installs nginx-light" % NGINX
    if js and not os.path.exists(JS_MODULE):
        return "%s missing: scripts/setup.sh installs libnginx-mod-http-js" % JS_MODULE
    if zel and not os.path.exists(ZEL_MODULE):
        return "%s not built: scripts/setup.sh installs nginx-dev" % ZEL_MODULE
    if RUN_AS is not None:
        try:
            pwd.getpwnam(RUN_AS)
        except KeyError:
            return "no user %s to run nginx's workers as" % RUN_AS
    return None


def give(path):
    """Lets RUN_AS into a directory of ours."""
    os.chmod(path, 0o755)
    if RUN_AS is not None:
        pw = pwd.getpwnam(RUN_AS)
        os.chown(path, pw.pw_uid, pw.pw_gid)


def nginx_temp_dirs(d):
    """nginx's temporary directories under d, RUN_AS's; their conf lines."""
    lines = []
    for t in NGINX_TEMP:
        os.makedirs(os.path.join(d, t), exist_ok=True)
        give(os.path.join(d, t))
        lines.append("%s_temp_path %s/%s;" % ("client_body" if t == "body" else t, d, t))
    return "\n    ".join(lines)


def shipped_log_format(njs_checks=False):
    """The shipped log format snippet, naming the js module of this tree;
    with njs_checks, followed by the njs checks of an nginx without our
    module."""
    with open(os.path.join(NGINX_SNIPPETS, "zel-log.conf")) as f:
        text = f.read()
    if njs_checks:
        with open(os.path.join(NGINX_SNIPPETS, "zel-checks-njs.conf")) as f:
            text += f.read()
    return text.replace(INSTALLED_JS, os.path.join(NGINX_SNIPPETS, "zel.js"))


def nginx_conf(d, servers, http="", modules=(), workers=1, master=False, connections=64,
               errors="info"):
    """A whole nginx.conf for prefix directory d, in the foreground, its pid
    file, error log and temporary directories in d: `http` is the http
    block's own lines, `servers` its server blocks. With master, a master
    process whose workers run as RUN_AS (where we are root)."""
    top = ["load_module %s;" % m for m in modules]
    top += ["daemon off;", "master_process %s;" % ("on" if master else "off")]
    if master and RUN_AS:
        top.append("user %s;" % RUN_AS)
    top += ["worker_processes %d;" % workers, "pid %s/nginx.pid;" % d,
            "error_log %s/error.log %s;" % (d, errors),
            "events { worker_connections %d; }" % connections]
    body = [nginx_temp_dirs(d)] + [l.strip() for l in http.strip().splitlines()]
    return "%s\nhttp {\n%s\n%s\n}\n" % ("\n".join(top), "\n".join("    " + l for l in body if l),
                                        servers.rstrip())


def server_block(listen, body):
    """A server block: its listen lines (one text or several), then body."""
    if isinstance(listen, str):
        listen = [listen]
    return "    server {\n%s\n        %s\n    }\n" % (
        "\n".join("        listen %s;" % l for l in listen), body.strip())


class HttpOrigin:
    """An HTTP/1.1 server on addr, port chosen by the system, serving each
    connection in a thread of its own; every request of `methods` goes to
    answer(handler), which a subclass gives."""

    closed = False

    def __init__(self, addr="127.0.0.1", methods=("GET", "HEAD", "POST")):
        origin = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                super().setup()
                # Header and body go out in two writes; with Nagle the
                # second waits for nginx's delayed acknowledgement of the
                # first.
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

            def log_message(self, *args):
                pass

        for m in methods:
            setattr(Handler, "do_" + m, lambda handler: origin.answer(handler))

        class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
            daemon_threads = True
            allow_reuse_address = True

        self.addr = addr
        self.lock = threading.Lock()
        self.server = Server((addr, 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def answer(self, handler):
        raise NotImplementedError

    def close(self):
        """Stops serving; what it recorded stays."""
        self.closed = True
        self.server.shutdown()
        self.server.server_close()


# The origin.

def _expires():
    return email.utils.formatdate(time.time() + 600, usegmt=True)


# What the origin answers for a path under each kind: (status, headers),
# headers in the order sent. Whether nginx stores a kind is the nodes'
# business; the tests say which they expect.
KINDS = {
    "max-age": (200, [("Cache-Control", "max-age=600")]),
    "s-maxage": (200, [("Cache-Control", "public, max-age=0, s-maxage=600")]),
    "expires": (200, [("Expires", _expires)]),
    # First, so that it rules over the Cache-Control after it; a peer that
    # did not get it would see no-store alone.
    "x-accel": (200, [("X-Accel-Expires", "600"), ("Cache-Control", "no-store")]),
    "default": (200, []),
    # Stored, and soon stale.
    "short": (200, [("Cache-Control", "max-age=1")]),
    "vary": (200, [("Cache-Control", "max-age=600"), ("Vary", "Accept-Encoding")]),
    "missing": (404, [("Cache-Control", "max-age=600")]),
    # An SSI page; it includes the fragment of the same number.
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


class Origin(HttpOrigin):
    """The origin server: answers every path by its first segment (KINDS;
    404 for a kind it does not know) and records the requests it gets."""

    def __init__(self, addr="127.0.0.1"):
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

class Nginx:
    """nginx in the foreground as our own child process (no daemon, no
    master), listening on addr and a free port, every path under a prefix
    directory of its own. `server` is the server block's body besides its
    listen line; the access log is written with `log_format`. conf, a
    function of the port, gives a whole nginx.conf of the caller's instead
    (it must listen on addr and that port)."""

    def __init__(self, addr, server="location / { return 200; }",
                 log_format="$request_method $request_uri", tries=10, conf=None,
                 directory=None):
        self.addr = addr
        self.dir = directory or tempfile.mkdtemp(prefix="zel-nginx-")
        self.access_path = os.path.join(self.dir, "access.log")
        self.error_path = os.path.join(self.dir, "error.log")
        self.proc = None
        path = os.path.join(self.dir, "nginx.conf")
        for _ in range(tries):
            self.port = free_port(addr)
            with open(path, "w") as f:
                f.write(conf(self.port) if conf else self._conf(server, log_format))
            self.proc = subprocess.Popen(
                nginx_argv(self.dir, path),
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            if wait_for(self._listening, 10) and self.running():
                return
            # The port was taken meanwhile, or nginx did not start.
            self.stop()
        raise RuntimeError("nginx did not start: %s" % self.errors())

    def _conf(self, server, log_format):
        return nginx_conf(self.dir, server_block("%s:%d" % (self.addr, self.port), server),
                          http="log_format zel '%s';\naccess_log %s zel;" % (
                              log_format, self.access_path))

    def _listening(self):
        # Ended: the caller finds it out.
        return self.proc.poll() is not None or listening(self.addr, self.port)

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def access(self):
        """The access log's lines so far."""
        try:
            with open(self.access_path, "rb") as f:
                return f.read().decode("latin-1").splitlines()
        except FileNotFoundError:
            return []

    def errors(self):
        try:
            with open(self.error_path, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def stop(self, timeout=10):
        if self.proc is not None:
            stop_process(self.proc, timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class CacheNode:
    """nginx with proxy_cache in front of the origin, logging in the shipped
    format to access.log; `locations` are more location blocks, ORIGIN in
    them the origin's address. As root it runs a master process and its
    worker as RUN_AS, as an installed nginx does."""

    def __init__(self, origin, locations=""):
        self.dir = tempfile.mkdtemp(prefix="zel-ngxnode-")
        give(self.dir)
        self.access = os.path.join(self.dir, "access.log")
        self.cache = os.path.join(self.dir, "cache")
        with open(os.path.join(self.dir, "zel-log.conf"), "w") as f:
            f.write(shipped_log_format())
        at = "%s:%d" % (origin.addr, origin.port)
        body = ("location / {\n            ssi on;\n            proxy_pass http://%s;\n"
                "        }\n%s" % (at, locations.replace("ORIGIN", at)))
        d = self.dir
        http = """include %(d)s/zel-log.conf;
            access_log %(d)s/access.log zel;
            log_subrequest on;
            proxy_cache_path %(d)s/cache levels=1:2 keys_zone=zel:4m;
            proxy_cache zel;
            proxy_cache_key "%(key)s";
            proxy_cache_valid 200 10m;""" % {"d": d, "key": KEY}
        try:
            self.nginx = Nginx("127.0.0.1", directory=d, conf=lambda port: nginx_conf(
                d, server_block("127.0.0.1:%d" % port, body), http=http, modules=[JS_MODULE],
                master=RUN_AS is not None, connections=256))
        except RuntimeError:
            shutil.rmtree(self.dir, ignore_errors=True)
            raise
        self.port, self.proc = self.nginx.port, self.nginx.proc

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def get(self, path, headers=None, data=None, method=None):
        """The status of one request, and its body."""
        req = urllib.request.Request(self.url(path), data=data, headers=headers or {},
                                     method=method)
        try:
            with urllib.request.urlopen(req, timeout=10 * SLOW) as r:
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


class PeerNginx:
    """The benchmarks' peers: one nginx, 2 worker processes, listening on
    every address of addrs with a plain and a TLS 1.3 port; an empty 200
    answer for everything (delay_ms later, through njs, to stand for a
    peer's own fetch), stub_status for counting what it served. answer, if
    given, is the location's own content instead; with log, a log format,
    every request is logged in access.log."""

    def __init__(self, tmp, name, addrs, ca, delay_ms=0, answer=None, log=None, *, host):
        self.dir = os.path.join(tmp, "nginx-" + name)
        os.makedirs(self.dir)
        self.addrs = list(addrs)
        self.http_port, self.https_port = free_ports(self.addrs, 2)
        # reuseport: each worker gets its own share of the connections; with
        # one shared socket the few long connections land on one worker.
        listen = []
        for a in self.addrs:
            listen += ["%s:%d backlog=4096 reuseport" % (a, self.http_port),
                       "%s:%d ssl backlog=4096 reuseport" % (a, self.https_port)]
        conf = os.path.join(self.dir, "nginx.conf")
        modules = []
        own = answer
        answer = "return 200;"
        http = "access_log off;"
        if delay_ms:
            with open(os.path.join(self.dir, "delay.js"), "w") as f:
                f.write("function answer(r) { setTimeout(function () { r.return(200); }, %d); }\n"
                        "export default {answer};\n" % delay_ms)
            modules = [JS_MODULE]
            http += "\njs_import delay from %s/delay.js;" % self.dir
            answer = "js_content delay.answer;"
        if own is not None:
            answer = own
        self.log = os.path.join(self.dir, "access.log")
        if log is not None:
            http = http.replace("access_log off;", "log_format bench '%s';\naccess_log %s bench;"
                                % (log, self.log))
        http += "\nkeepalive_requests 100000000;\nkeepalive_timeout 60s;"
        body = """server_name %(host)s;
        ssl_protocols TLSv1.3;
        ssl_certificate %(cert)s;
        ssl_certificate_key %(key)s;
        ssl_session_cache shared:bench:10m;
        ssl_session_tickets on;
        location = /nginx_status { stub_status; }
        location / { %(answer)s }""" % {"host": host, "cert": ca.cert, "key": ca.key,
                                          "answer": answer}
        with open(conf, "w") as f:
            f.write(nginx_conf(self.dir, server_block(listen, body), http=http, modules=modules,
                               workers=2, master=True, connections=8192, errors="warn"))
        self.proc = subprocess.Popen(nginx_argv(self.dir, conf), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(self.dir, "stderr"), "wb"))
        self._conn = None
        self.polls = 0
        self.conns = 0
        if not wait_for(self._up, 10):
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
