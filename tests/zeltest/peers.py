"""Peers on loopback: recording HTTP and HTTPS peers, peers that
misbehave or never answer, and a certificate authority made for one run."""

import os
import shutil
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time

from .procs import wait_for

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
