"""Shared helpers for the end-to-end tests: binaries, node files, binary logs,
the agent as a process, and recording HTTP peers on loopback."""

import dataclasses
import errno
import http.server
import os
import pwd
import re
import shutil
import signal
import socket
import ssl
import struct
import socketserver
import subprocess
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.environ.get("ZEL_BUILD_DIR", os.path.join(HERE, "..", "..", "build"))
AGENT = os.path.join(BUILD, "bin", "zel-agent")
QUARRYLOG = os.path.join(BUILD, "bin", "quarrylog")
SANITIZE = os.environ.get("ZEL_SANITIZE", "none")
# Sanitizer builds are slower: scale waiting limits, never assertions on speed.
SLOW = 4 if SANITIZE not in ("", "none") else 1
TSAN_SUPP = os.path.join(HERE, "tsan.supp")


def agent_env(env=None):
    """The environment for the agent; the thread build gets the
    suppressions for the uninstrumented TLS libraries."""
    if SANITIZE != "thread":
        return env
    env = dict(os.environ if env is None else env)
    opts = env.get("TSAN_OPTIONS", "")
    env["TSAN_OPTIONS"] = (opts + ":" if opts else "") + "suppressions=" + TSAN_SUPP
    return env

TAGS = {
    "Debug": 1, "Error": 2, "SessOpen": 3, "SessClose": 4, "FetchError": 14,
    "ReqMethod": 15, "ReqURL": 16, "ReqProtocol": 17, "ReqAcct": 18,
    "Timestamp": 19, "ReqHeader": 20, "ReqUnset": 21, "RespProtocol": 22,
    "RespReason": 23, "RespHeader": 24, "RespUnset": 25, "RespStatus": 26,
    "Hit": 30, "Miss": 31, "Pass": 32, "BereqMethod": 40, "BereqURL": 41,
    "BereqProtocol": 42, "BereqHeader": 43, "BerespProtocol": 44,
    "BerespStatus": 45, "BerespReason": 46, "BerespHeader": 47,
    "BackendOpen": 50, "BackendClose": 51, "Length": 55, "TTL": 57,
    "QCL_call": 60, "QCL_acl": 61, "QCL_return": 62, "ReqStart": 63,
    "QCL_Log": 72, "ESI_xmlerror": 75, "Storage": 79, "Begin": 240,
    "End": 241, "Link": 242, "Overflow": 243,
}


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


# Binary logs.

def encode_record(qxid, tag, payload):
    """One record: tag and length word, id word, payload + NUL, zero padding."""
    if isinstance(tag, str):
        tag = TAGS[tag]
    if isinstance(payload, str):
        payload = payload.encode()
    data = payload + b"\0"
    pad = (-len(data)) % 4
    return struct.pack("<II", (tag << 24) | len(data), qxid & 0x3FFFFFFF) + data + b"\0" * pad


def encode_log(records, header=True):
    """records: iterable of (qxid, tag, payload)."""
    out = [b"QSLF" + struct.pack("<I", 1)] if header else []
    out.extend(encode_record(*r) for r in records)
    return b"".join(out)


def write_log(path, records):
    with open(path, "wb") as f:
        f.write(encode_log(records))
    return path


def client_request(req, bereq=None, url="/obj", method="GET", host="example.com",
                   headers=(), status=200, client="192.0.2.99 51234", sess=None,
                   storage="malloc s0", ttl="RFC 120 10 0 1718000000 0",
                   body_chunks=(), done="deliver", bereq_extra=(), extra=()):
    """Records of one client request (and, with bereq, the backend fetch that
    stored a cacheable object), in the order a cache server logs them."""
    parent = sess if sess is not None else 0
    r = [(req, "Begin", "req %d rxreq" % parent),
         (req, "Timestamp", "Start: 1718000000.000000 0.000000 0.000000"),
         (req, "ReqStart", client),
         (req, "ReqMethod", method),
         (req, "ReqURL", url),
         (req, "ReqProtocol", "HTTP/1.1")]
    if host is not None:
        r.append((req, "ReqHeader", "Host: " + host))
    for h in headers:
        r.append((req, "ReqHeader", h))
    for chunk in body_chunks:
        r.append((req, "Debug", b"zel-body:" + (chunk if isinstance(chunk, bytes) else chunk.encode())))
    r.append((req, "QCL_call", "RECV"))
    r.extend((req, t, p) for t, p in extra)
    r.append((req, "QCL_return", "hash"))
    if bereq is not None:
        r.append((req, "Link", "bereq %d fetch" % bereq))
        b = [(bereq, "Begin", "bereq %d fetch" % req),
             (bereq, "BereqMethod", method),
             (bereq, "BereqURL", url),
             (bereq, "BerespStatus", str(status))]
        b.extend((bereq, t, p) for t, p in bereq_extra)
        if ttl is not None:
            b.append((bereq, "TTL", ttl))
        if storage is not None:
            b.append((bereq, "Storage", storage))
        b.append((bereq, "End", ""))
        r.extend(b)
    r.append((req, "QCL_call", "DELIVER"))
    r.append((req, "QCL_return", done))
    r.append((req, "RespProtocol", "HTTP/1.1"))
    r.append((req, "RespStatus", str(status)))
    r.append((req, "End", ""))
    return r


# Node files.

def node_file(path, clusters):
    """clusters: list of (name or None, [(node, address), ...]); None writes
    top-level node lines."""
    lines = []
    for name, nodes in clusters:
        if name is not None:
            lines.append("[%s]" % name)
        for n, a in nodes:
            lines.append("%s = %s" % (n, a))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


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


# Recording HTTP peers.

class Request:
    def __init__(self, line, headers, body):
        self.line = line          # "GET /x HTTP/1.1"
        self.headers = headers    # [(name, value), ...] as received, in order
        self.body = body

    @property
    def method(self):
        return self.line.split(" ")[0]

    @property
    def target(self):
        return self.line.split(" ")[1]

    def header(self, name):
        for n, v in self.headers:
            if n.lower() == name.lower():
                return v
        return None

    def names(self):
        return [n for n, _ in self.headers]

    def __repr__(self):
        return "Request(%r, %r, %r)" % (self.line, self.headers, self.body)


class Peer:
    """An HTTP/1.1 server on addr (a 127.x.y.z address), port chosen by the
    system, that records every request and answers `status`. `delay` holds
    each answer back that many seconds; `hang` never answers."""

    def __init__(self, addr="127.0.0.1", status=200, delay=0.0, hang=False, port=0,
                 gate=None):
        self.addr = addr
        self.status = status
        self.delay = delay
        self.hang = hang
        # With a gate (threading.Event), answers wait until it is set;
        # `held` counts the requests waiting at it.
        self.gate = gate
        self.held = 0
        self.requests = []
        self.count = 0            # requests read, also those not kept
        self.keep = True          # False: count requests without recording them
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((addr, port))
        # Deep enough for a burst of connections while the GIL is elsewhere.
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        self.conns = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def url(self):
        return "http://%s:%d" % (self.addr, self.port)

    def _serve(self):
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            if self.stopping:
                c.close()
                return
            with self.lock:
                self.conns.append(c)
            threading.Thread(target=self._conn, args=(c,), daemon=True).start()

    def read_request(self, rfile):
        """Reads and records one request; None at the end of the stream."""
        while True:
            line = rfile.readline()
            if not line:
                return None
            line = line.rstrip(b"\r\n").decode("latin-1")
            if line:
                break
        headers = []
        while True:
            h = rfile.readline()
            if not h or h in (b"\r\n", b"\n"):
                break
            h = h.rstrip(b"\r\n").decode("latin-1")
            n, _, v = h.partition(":")
            headers.append((n, v.strip()))
        req = Request(line, headers, b"")
        length = req.header("content-length")
        if length:
            req.body = rfile.read(int(length))
        with self.lock:
            self.count += 1
            if self.keep:
                self.requests.append(req)
        return req

    def handle_stream(self, rfile, wfile):
        """Serves requests on one connection; used for TLS peers too."""
        while True:
            req = self.read_request(rfile)
            if req is None:
                return
            if self.hang:
                time.sleep(3600)
                return
            if self.gate is not None:
                with self.lock:
                    self.held += 1
                self.gate.wait()
                with self.lock:
                    self.held -= 1
            if self.delay:
                time.sleep(self.delay)
            close = (req.header("connection") or "").lower() == "close"
            resp = "HTTP/1.1 %d X\r\nContent-Length: 2\r\n%s\r\n" % (
                self.status, "Connection: close\r\n" if close else "")
            wfile.write(resp.encode() + (b"" if req.method == "HEAD" else b"ok"))
            wfile.flush()
            if close:
                return

    def _conn(self, c):
        try:
            with c, c.makefile("rb") as r, c.makefile("wb") as w:
                self.handle_stream(r, w)
        except (OSError, ValueError):
            pass

    def wait_requests(self, n, timeout=10.0):
        wait_for(lambda: len(self.requests) >= n, timeout)
        with self.lock:
            return list(self.requests)

    def close(self):
        self.stopping = True
        try:
            # A thread blocked in accept() keeps a merely closed socket
            # listening; shutdown wakes it.
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        try:
            self.sock.close()
        except OSError:
            pass
        with self.lock:
            for c in self.conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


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


# TLS peers.

def _openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.PIPE)


class TestCA:
    """A certificate authority made for one test run, and one server
    certificate it signed for `hosts` (DNS names) and `ips` (IP addresses,
    as subjectAltName entries of their own). Files in `dir`:
    ca.crt (give it to the agent with -c), server.crt, server.key. With a
    name, the authority's own name is its own: a directory lookup goes by
    the issuer's name, and the first authority of that name found in a
    store is the only one tried."""

    def __init__(self, hosts=("peer.test",), ips=(), name=None):
        self.dir = tempfile.mkdtemp(prefix="zel-ca-")
        d = self.dir
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
        _openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.crt",
                 "-days", "2", "-subj", "/CN=zel-agent test CA" + (" " + name if name else ""),
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
        _openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr",
                 "-subj", "/CN=%s" % (list(hosts) + list(ips))[0], cwd=d)
        names = ["DNS:" + h for h in hosts] + ["IP:" + a for a in ips]
        with open(os.path.join(d, "server.ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\n"
                    "keyUsage=critical,digitalSignature\n"
                    "extendedKeyUsage=serverAuth\n"
                    "subjectAltName=%s\n" % ",".join(names))
        _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt",
                 "-CAkey", "ca.key", "-CAcreateserial", "-days", "2",
                 "-extfile", "server.ext", "-out", "server.crt", cwd=d)
        self.ca = os.path.join(d, "ca.crt")
        self.cert = os.path.join(d, "server.crt")
        self.key = os.path.join(d, "server.key")

    def server_context(self):
        """A server ssl.SSLContext with this CA's server certificate: a
        peer that an agent not given ca.crt does not trust."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.cert, self.key)
        return ctx

    def hashed_dir(self, name="certs"):
        """ca.crt alone in a hashed directory of its own, for -C."""
        d = os.path.join(self.dir, name)
        os.mkdir(d)
        shutil.copy(self.ca, d)
        subprocess.run(["openssl", "rehash", d], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return d

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class TlsPeer(Peer):
    """A recording peer that speaks HTTPS with the certificate of `ca`;
    connections whose handshake fails are not recorded. `handshakes` counts
    the completed ones, `resumed` those that resumed a TLS session."""

    def __init__(self, ca, addr="127.0.0.1", **kw):
        self.ctx = ca.server_context()
        self.handshakes = 0
        self.resumed = 0
        self.failed_handshakes = 0
        super().__init__(addr=addr, **kw)

    @property
    def url(self):
        return "https://%s:%d" % (self.addr, self.port)

    def _conn(self, c):
        try:
            c.settimeout(30)
            s = self.ctx.wrap_socket(c, server_side=True)
        except (OSError, ValueError):
            with self.lock:
                self.failed_handshakes += 1
            c.close()
            return
        with self.lock:
            self.handshakes += 1
            if s.session_reused:
                self.resumed += 1
        try:
            with s, s.makefile("rb") as r, s.makefile("wb") as w:
                self.handle_stream(r, w)
        except (OSError, ValueError):
            pass


# The status file, read in one place: every view below is made of
# report_lines().

def report_lines(path):
    """The status file as a list of (key, value) in file order; None while
    it does not exist."""
    try:
        with open(path) as f:
            text = f.read()
    except FileNotFoundError:
        return None
    out = []
    for line in text.splitlines():
        k, _, v = line.partition("=")
        out.append((k, v))
    return out


def read_status(path):
    """The status file as a dict of text values, or None before the first
    report."""
    lines = report_lines(path)
    return None if lines is None else dict(lines)


def status_ints(path):
    """The status file as a dict of ints (nodename stays text); {} if absent."""
    try:
        lines = report_lines(path)
    except OSError:
        return {}
    return {k: int(v) if v.lstrip("-").isdigit() else v for k, v in lines or ()}


def status_int(path, key):
    st = read_status(path)
    if st is None or key not in st:
        return None
    return int(st[key])


def backlog_lines(status):
    """The per-node lines of a status list: [(node, backlog), ...]."""
    return [(k[len("n_backlog_"):], int(v)) for k, v in status
            if k.startswith("n_backlog_")]


# The metrics file, read as a scraper would: the text exposition format
# checked line by line (promtool is not at hand).

_PROM_NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
_PROM_SAMPLE = re.compile(r'^(%s)(?:\{(.*)\})? (\S+)$' % _PROM_NAME)
_PROM_LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"(,|$)')


def _prom_labels(text, line):
    out, at = {}, 0
    while at < len(text):
        m = _PROM_LABEL.match(text, at)
        if m is None:
            raise ValueError("bad labels: %r" % line)
        if m.group(1) in out:
            raise ValueError("label twice: %r" % line)
        out[m.group(1)] = re.sub(r"\\(.)", lambda e: "\n" if e.group(1) == "n" else e.group(1),
                                 m.group(2))
        at = m.end()
    return out


def parse_metrics(text):
    """The samples of a metrics file, {(name, ((label, value), ...)): float},
    labels sorted. ValueError for what a scraper would refuse or misread: a
    sample without HELP and TYPE before it, a family split or typed twice,
    a counter not named _total, a bad name, label or value, a series
    twice, a histogram whose buckets are not cumulative in ascending le,
    end elsewhere than +Inf or disagree with its _count."""
    if not text.endswith("\n"):
        raise ValueError("no line feed at the end")
    types, helps, done, samples = {}, set(), set(), {}
    current = None
    for line in text.splitlines():
        if line.startswith("#"):
            m = re.match(r"^# (HELP|TYPE) (%s) (.+)$" % _PROM_NAME, line)
            if m is None:
                raise ValueError("bad comment: %r" % line)
            kind, name, rest = m.groups()
            if name in done or (kind == "TYPE" and name in types) or \
                    (kind == "HELP" and name in helps):
                raise ValueError("family again: %r" % line)
            if kind == "TYPE":
                if rest not in ("counter", "gauge", "histogram", "summary", "untyped"):
                    raise ValueError("bad type: %r" % line)
                if rest == "counter" and not name.endswith("_total"):
                    raise ValueError("counter not named _total: %r" % line)
                types[name] = rest
            else:
                helps.add(name)
            if current is not None and current != name:
                done.add(current)
            current = name
            continue
        m = _PROM_SAMPLE.match(line)
        if m is None:
            raise ValueError("bad sample: %r" % line)
        name, labels, value = m.group(1), m.group(2) or "", m.group(3)
        family = name
        if types.get(current) == "histogram" and name in (
                current + "_bucket", current + "_sum", current + "_count"):
            family = current
        if family != current or family not in types or family not in helps:
            raise ValueError("sample outside its family's HELP and TYPE: %r" % line)
        key = (name, tuple(sorted(_prom_labels(labels, line).items())))
        if key in samples:
            raise ValueError("series twice: %r" % line)
        samples[key] = float(value)
    for name, kind in types.items():
        if kind != "histogram":
            continue
        series = {}
        for (n, labels), v in samples.items():
            if n == name + "_bucket":
                d = dict(labels)
                le = d.pop("le")
                series.setdefault(tuple(sorted(d.items())), []).append((le, v))
        for labels, buckets in series.items():
            bounds = [float(le) for le, _ in buckets]
            counts = [v for _, v in buckets]
            if buckets[-1][0] != "+Inf" or bounds != sorted(bounds) or \
                    counts != sorted(counts):
                raise ValueError("buckets of %s%r: %r" % (name, labels, buckets))
            if samples.get((name + "_count", labels)) != counts[-1] or \
                    (name + "_sum", labels) not in samples:
                raise ValueError("count or sum of %s%r" % (name, labels))
    return samples


def metric(samples, name, **labels):
    """One sample's value, None when absent."""
    return samples.get((name, tuple(sorted(labels.items()))))


def histogram(samples, name, **labels):
    """[(le, cumulative count), ...] of one histogram series, in file order."""
    out = []
    for (n, ls), v in samples.items():
        d = dict(ls)
        le = d.pop("le", None)
        if n == name + "_bucket" and d == labels:
            out.append((float(le), v))
    return out


# The agent's output.

def lines_with(text, prefix):
    return [l for l in text.splitlines() if l.startswith(prefix)]


# What a sanitizer, the agent's own assertion checks or valgrind print when
# they find a fault.
SANITIZER_REPORT = re.compile(r"Sanitizer|runtime error:|Assert error in|Incomplete code in")


def sanitizer_report(text):
    return SANITIZER_REPORT.search(text) is not None


# Misbehaving peers, and a log fed while the agent runs.

class FaultPeer(Peer):
    """A peer that misbehaves once it has read a request (each request is
    recorded first). Modes: "reset" closes with a TCP reset; "garbage" answers
    bytes that are no HTTP and closes; "truncated" closes in the middle of the
    status line; "truncated_body" sends a header and part of the body it announces,
    then closes; "dribble" sends a good answer one
    byte every `delay` seconds; "hang" never answers and keeps the connection
    until the agent drops it; "tls_plain" answers the TLS handshake with plain
    HTTP text; "silent" reads whatever comes and never answers, not even a
    TLS handshake; "ok" behaves. `tls` (a server ssl.SSLContext) wraps every
    connection in TLS first."""

    MODES = ("reset", "garbage", "truncated", "truncated_body", "dribble", "hang",
             "tls_plain", "silent", "ok")

    def __init__(self, mode, addr="127.0.0.1", delay=0.05, tls=None, port=0, status=200):
        assert mode in self.MODES, mode
        self.mode = mode
        self.tls = tls
        self.handshake_errors = 0
        super().__init__(addr=addr, status=status, delay=0.0, port=port)
        self.delay = delay

    def _conn(self, c):
        try:
            if self.mode == "tls_plain":
                with c:
                    c.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
                return
            if self.mode == "silent":
                with c:
                    while not self.stopping and c.recv(4096):
                        pass
                return
            if self.tls is not None:
                try:
                    c = self.tls.wrap_socket(c, server_side=True)
                except (OSError, ValueError):
                    c.close()
                    with self.lock:
                        self.handshake_errors += 1
                    return
            with c, c.makefile("rb") as r:
                self._misbehave(c, r)
        except (OSError, ValueError):
            pass

    def _misbehave(self, c, r):
        while True:
            req = self.read_request(r)
            if req is None:
                return
            body = b"" if req.method == "HEAD" else b"ok"
            good = b"HTTP/1.1 %d X\r\nContent-Length: 2\r\n\r\n" % self.status + body
            if self.mode == "ok":
                c.sendall(good)
                continue
            if self.mode == "reset":
                c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            elif self.mode == "garbage":
                c.sendall(b"\x00\xffSSH-2.0-not-http\r\n\r\n")
            elif self.mode == "truncated":
                # Cut inside the status code: libcurl takes a header cut
                # after a whole status line as ended by the close.
                c.sendall(b"HTTP/1.1 %d" % (self.status // 10))
            elif self.mode == "truncated_body":
                c.sendall(b"HTTP/1.1 %d X\r\nContent-Length: 100\r\n\r\nabc" % self.status)
            elif self.mode == "dribble":
                for i in range(len(good)):
                    if self.stopping:
                        return
                    c.sendall(good[i:i + 1])
                    time.sleep(self.delay)
                continue
            elif self.mode == "hang":
                while not self.stopping and r.read(1):
                    pass
            return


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


# The name scripts/ know it by.
Replication = AgentRun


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


# Wire scenarios as rows of data. A Scenario says what the agent is given
# (the log records, the node map, the command line) and what must come of
# it (what each peer receives, the lines the agent prints, the counters);
# play() runs any row on the real binary and recording peers on loopback.

@dataclasses.dataclass
class PeerSpec:
    """A recording peer at addr. tls: the name of a TestCA in play()'s
    `cas` whose certificate it serves; closed: nothing listens on its
    port; tls_only: every connection must open with a TLS handshake, so
    nothing went in clear; handshake_failures: how many it must count."""
    addr: str
    status: int = 200
    hang: bool = False
    tls: str = None
    closed: bool = False
    tls_only: bool = False
    handshake_failures: int = None

    def start(self, cas):
        if self.tls is not None:
            return (PeekTlsPeer if self.tls_only else TlsPeer)(
                cas[self.tls], addr=self.addr, status=self.status, hang=self.hang)
        p = Peer(self.addr, status=self.status, hang=self.hang)
        if self.closed:
            p.close()
        return p


class PeekTlsPeer(TlsPeer):
    """A TLS peer that also keeps the first byte of every connection, read
    before the handshake: 0x16 opens a TLS handshake, a letter plain HTTP."""

    def __init__(self, ca, **kw):
        self.first = []
        super().__init__(ca, **kw)

    def _conn(self, c):
        try:
            c.settimeout(30)
            b = c.recv(1, socket.MSG_PEEK)
        except OSError:
            b = b""
        with self.lock:
            self.first.append(b)
        super()._conn(c)


@dataclasses.dataclass
class Receives:
    """One request a peer must receive. headers: all of them in order
    (Content-Length aside), or None to check only `has` (name: value) and
    `lacks` (names). A Content-Length is there exactly when there is a
    body, and gives its length. Text may name peers: "{x1.port}"."""
    line: str
    headers: list = None
    has: dict = dataclasses.field(default_factory=dict)
    lacks: tuple = ()
    body: bytes = b""

    def check(self, test, q, ctx):
        test.assertEqual(q.line, self.line.format(**ctx))
        test.assertEqual(q.body, self.body)
        lengths = [v for k, v in q.headers if k.lower() == "content-length"]
        test.assertEqual(lengths, [str(len(self.body))] if self.body else [])
        if self.headers is not None:
            test.assertEqual([hd for hd in q.headers if hd[0].lower() != "content-length"],
                             [(k, v.format(**ctx)) for k, v in self.headers])
        for k, v in self.has.items():
            test.assertEqual(q.header(k), v.format(**ctx), k)
        for k in self.lacks:
            test.assertIsNone(q.header(k), k)


@dataclasses.dataclass
class Scenario:
    """peers: name -> PeerSpec; clusters: [(cluster, [peer names])] in
    node file order, the own node "self" at own_addr first in the first
    cluster (a peer in no cluster is a bystander, a proxy say). want: peer
    name -> the requests it receives, in transaction id order; a peer not
    named receives nothing. out, err: every line of the agent's standard
    output and error that starts with `prefix`, in any order (None: not
    checked). status: counters at the end, of which n_req_total and
    n_req_failed are waited for; without them the run ends once every
    peer has what it must receive. env:
    variables set for the agent, env_unset: those taken away. Text in
    args, env, out and err may name peers and CAs: "{s1.port}", "{ca.ca}"."""
    name: str
    records: list
    peers: dict
    clusters: list
    want: dict = dataclasses.field(default_factory=dict)
    args: tuple = ()
    own_addr: str = "127.0.0.1:1"
    out: list = None
    err: list = None
    prefix: str = "zel_htc:"
    status: dict = dataclasses.field(default_factory=dict)
    env: dict = None
    env_unset: tuple = ()


@dataclasses.dataclass
class Played:
    peers: dict
    out: str
    err: str
    status: dict


def literal(text):
    """text as it stands in a row's text that may name peers."""
    return text.replace("{", "{{").replace("}", "}}")


def _order(q):
    xid = q.header("zel-xid")
    return (int(xid) if xid and xid.isdigit() else 0, q.target)


def play(test, row, cas=None):
    """Runs one Scenario and checks all it says; what came of it, for a
    test to check more."""
    ctx = dict(cas or {})
    peers = {}
    try:
        for name, spec in row.peers.items():
            peers[name] = spec.start(ctx)
        ctx.update(peers)
        clusters = [(c, [(n, ("https://" if row.peers[n].tls else "")
                          + "%s:%d" % (peers[n].addr, peers[n].port)) for n in names])
                    for c, names in row.clusters]
        env = None
        if row.env is not None or row.env_unset:
            env = dict(os.environ)
            env.update({k: v.format(**ctx) for k, v in (row.env or {}).items()})
            for k in row.env_unset:
                env.pop(k, None)
        with AgentRun(clusters, [a.format(**ctx) for a in row.args], own_addr=row.own_addr,
                      records=row.records, env=env) as r:
            for name, w in row.want.items():
                peers[name].wait_requests(len(w))
            # A report comes once a tick: waited for only where the row
            # says what it must show.
            for key in ("n_req_total", "n_req_failed"):
                if key in row.status:
                    test.assertTrue(r.wait_counter(key, row.status[key]),
                                    "%s: %r\n%s" % (row.name, r.stat(), r.agent.stderr()))
            # Judged once the agent is idle: a request too many, sent after
            # the last wanted one, is then among the peers' requests.
            r.wait_drained()
            st = r.stat()
            rc = r.stop()
            out, err = r.agent.stdout(), r.agent.stderr()
    finally:
        for p in peers.values():
            p.close()
    test.assertEqual(rc, 0, err)
    test.assertFalse(sanitizer_report(err), err)
    for k, v in row.status.items():
        test.assertEqual(st.get(k), v, "%s\n%s" % (k, err))
    for name, p in peers.items():
        with test.subTest(peer=name):
            want = row.want.get(name, [])
            with p.lock:
                got = sorted(p.requests, key=_order)
            test.assertEqual(len(got), len(want), "%s: %r" % (name, got))
            for q, w in zip(got, want):
                w.check(test, q, ctx)
            spec = row.peers[name]
            if spec.tls_only:
                test.assertGreaterEqual(len(p.first), 1)
                test.assertEqual(set(p.first), {b"\x16"})
            if spec.handshake_failures is not None:
                test.assertEqual(p.failed_handshakes, spec.handshake_failures)
    for text, lines in ((out, row.out), (err, row.err)):
        if lines is not None:
            test.assertEqual(sorted(lines_with(text, row.prefix)),
                             sorted(x.format(**ctx) for x in lines))
    return Played(peers, out, err, st)


def play_rows(test, rows, cas=None):
    """Every row, each as a subtest of its name."""
    for row in rows:
        with test.subTest(row.name):
            play(test, row, cas)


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


# Processes of ours, ports, and nginx: one owner each for the nginx
# tests, zelcluster.py and ngxlog.py.

SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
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
        d = self.dir
        return """daemon off;
master_process off;
worker_processes 1;
pid %(d)s/nginx.pid;
error_log %(d)s/error.log info;
events { worker_connections 64; }
http {
    log_format zel '%(fmt)s';
    access_log %(d)s/access.log zel;
    %(temp)s
    server {
        listen %(addr)s:%(port)d;
        %(server)s
    }
}
""" % {"d": d, "fmt": log_format, "addr": self.addr, "port": self.port,
       "server": server, "temp": nginx_temp_dirs(d)}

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
