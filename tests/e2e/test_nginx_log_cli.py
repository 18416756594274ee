"""zel-nginx-log as an operator meets it: its manual page (lint, every
option of the usage, every field of the shipped format), the command lines
it refuses, lines that are not the format in a real access log file, and
what an install puts in place."""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest

from zeltest import cluster, nginx, procs

PAGE = os.path.join(procs.SOURCE, "docs", "zel-nginx-log.1")


def run(argv, timeout=60):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout * procs.SLOW)


def render():
    p = subprocess.run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=2000n", "-rHY=0", PAGE],
                       capture_output=True, text=True)
    assert p.returncode == 0, p.stderr
    out = re.sub(r"^(\S.*)$", r"\n\1\n", p.stdout, flags=re.M)
    return [" ".join(x.split()) for x in re.split(r"\n\s*\n", out) if x.strip()]


class Page(unittest.TestCase):
    def test_lints_and_renders_without_warnings(self):
        p = run(["groff", "-ww", "-man", "-z", "-Tutf8", PAGE])
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        p = subprocess.run(["man", "--warnings", "-l", PAGE], capture_output=True,
                           env=dict(os.environ, MANWIDTH="80"))
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        if shutil.which("mandoc"):
            p = run(["mandoc", "-T", "lint", "-W", "style", PAGE])
            self.assertEqual((p.returncode, p.stdout + p.stderr), (0, b""))

    def test_every_option_and_field(self):
        usage = run([cluster.LOG_SOURCE, "-h"]).stderr.decode()
        letters = re.findall(r"^ \[?-(\w)", usage, re.M)
        self.assertEqual("".join(letters), "bcdfhiKmMnpsSuV")
        text = render()
        synopsis = text[text.index("SYNOPSIS") + 1]
        for letter in letters:
            with self.subTest(option=letter):
                self.assertIn("-" + letter, synopsis)
                self.assertTrue(any(re.match(r"-%s( |$)" % letter, x) for x in text))
        with open(os.path.join(nginx.NGINX_SNIPPETS, "zel-log.conf")) as f:
            fields = re.findall(r'"(\w+)":"', f.read())
        section = text[text.index("LOG FIELDS") + 1:text.index("STORED OBJECTS")]
        documented = set()
        for para in section:
            m = re.match(r"([\w, ]+?) (\$|The |\(njs\)|\.|[A-Z])", para)
            if m:
                documented.update(x.strip() for x in m.group(1).split(","))
        self.assertEqual(sorted(set(fields)), sorted(documented & set(fields)))
        self.assertEqual(len(fields), 26)


class CommandLine(unittest.TestCase):
    def test_refused(self):
        cases = [
            ([], "Usage: zel-nginx-log"),
            (["-f", "/x"], "Usage: zel-nginx-log"),
            (["-c", "/c:1:2"], "Usage: zel-nginx-log"),
            (["-f", "/x", "-c", "/c:3"], "-c /c:3: expected DIR or DIR:LEVELS"),
            (["-f", "/x", "-c", "/c:1:2:1:2"], "-c /c:1:2:1:2: more than 3 levels"),
            (["-f", "/x", "-c", "/c", "-S", "10k"], "-S 10k: expected a size of at least 64k"),
            (["-f", "/x", "-c", "/c", "-S", "lots"], "-S lots"),
            (["-f", "/x", "-c", "/c", "stray"], "Usage: zel-nginx-log"),
            (["-f", "/x", "-c", "/c", "-u", "no-such-user-here"], "-u no-such-user-here: no such user"),
            (["-f", "/none/access.log", "-c", "/c", "-d", "-b", "-n", "/tmp"]
             + (["-u", nginx.RUN_AS] if nginx.RUN_AS else []),
             "Cannot open /none/access.log: No such file or directory"),
        ]
        if nginx.RUN_AS:
            cases.append((["-f", "/x", "-c", "/c"], "will not run as root: give -u USER"))
            cases.append((["-f", "/x", "-c", "/c", "-u", "root"], "-u root: will not run as root"))
        for argv, msg in cases:
            with self.subTest(argv=argv):
                p = run([cluster.LOG_SOURCE] + argv)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn(msg, p.stderr.decode())
        p = run([cluster.LOG_SOURCE, "-V"])
        self.assertEqual(p.returncode, 0)
        self.assertRegex(p.stderr.decode(), r"^zel-nginx-log \(3\.0\.0 \(rev ")

    def test_lines_that_are_not_the_format(self):
        if nginx.RUN_AS and nginx.nginx_missing():
            self.skipTest(nginx.nginx_missing())
        tmp = tempfile.mkdtemp(prefix="zel-ngxcli-")
        self.addCleanup(shutil.rmtree, tmp, True)
        nginx.give(tmp)
        live = os.path.join(tmp, "live")
        os.mkdir(live)
        nginx.give(live)
        good = ('{"zel":"2","time":"1718000000.250","request_time":"0.004","request_id":"x",'
                '"addr":"192.0.2.7","port":"5","method":"GET","request_uri":"/ok%d",'
                '"uri":"/ok","is_args":"","args":"","protocol":"HTTP/1.1",'
                '"request_length":"83","status":"200","cache":"HIT","upstream_status":"",'
                '"key":"k","cache_control":"","expires":"","x_accel_expires":"",'
                '"set_cookie":"","vary":"","headers":"Host: a\\nX-B: \xff\xfe","body":"",'
                '"host":"a","from_node":"0"}')
        lines = [
            (good % 1).encode("latin-1"),
            b"192.0.2.7 - - [18/Dec/2026:10:00:00 +0000] \"GET / HTTP/1.1\" 200 5",
            b'{"zel":"2"}',
            b"{" + b"x" * (2 << 20) + b"}",
            (good % 2).replace('"status":"200"', '"status":"2xx"').encode("latin-1"),
            (good % 3).replace('"zel":"2"', '"zel":"1"').encode("latin-1"),
            b'{"zel":"2","method":"\x01"}',
            # nginx could not read this request: skipped without a word.
            (good % 4).replace('"method":"GET","request_uri":"/ok4"',
                               '"method":"","request_uri":""').encode("latin-1"),
            (good % 5).encode("latin-1"),
            # A client's zel- line, no host: counted, not written.
            (good % 6).replace("Host: a", "zel-done:").encode("latin-1"),
            (good % 7).replace('"host":"a"', '"host":""').encode("latin-1"),
            # A peer's agent: its zel- lines pass, the credentials and the
            # client's Host never.
            (good % 8).replace("Host: a", "Host: b\\nAuthorization: Basic c2VjcmV0\\nzel-done: x")
            .replace('"from_node":"0"', '"from_node":"1"').encode("latin-1"),
        ]
        access = os.path.join(tmp, "access.log")
        with open(access, "wb") as f:
            f.write(b"\n".join(lines) + b"\n")
        os.chmod(access, 0o644)
        offs = [0]
        for l in lines:
            offs.append(offs[-1] + len(l) + 1)
        metrics = os.path.join(tmp, "metrics.prom")
        argv = [cluster.LOG_SOURCE, "-f", access, "-c", tmp, "-n", live, "-b", "-d", "-m", metrics]
        if nginx.RUN_AS:
            argv += ["-u", nginx.RUN_AS]
        p = run(argv)
        self.assertEqual(p.returncode, 0, p.stderr)
        # Each line's reason, counted at the end.
        with open(metrics) as f:
            refused = dict(re.findall(r'^zel_nginx_log_lines_refused_total\{[^}]*reason="(\w+)"\} '
                                      r'(\d+)$', f.read(), re.M))
        self.assertEqual(refused, {"too_long": "1", "not_json": "2", "format": "2",
                                   "version": "1", "no_request": "1", "forged": "1",
                                   "hostless": "1"})
        self.assertEqual(p.stdout.decode(), "lines 12 requests 3 fetches 0 stored 0 refused 6 "
                         "skipped 1 forged 1 hostless 1 authorized 0 replaced 0 replayed 0 dropped 0\n")
        err = p.stderr.decode().splitlines()
        want = [
            (1, "not a JSON object: expected '{' at column 1"),
            (2, 'missing field "time"'),
            (3, "line longer than 1048576 bytes, skipped"),
            (4, 'field "status": not a status'),
            (5, 'field "zel": log format version "2" expected'),
            (6, "control byte in a string at column 22"),
        ]
        self.assertEqual(err, ["zel-nginx-log: %s: offset %d: %s" % (access, offs[i], m)
                               for i, m in want])
        # The good lines, header bytes as they were.
        text = run([procs.QUARRYLOG, "-r", os.path.join(live, "qsl.log")]).stdout
        self.assertEqual(re.findall(rb"ReqURL (\S+)", text), [b"/ok1", b"/ok5", b"/ok8"])
        self.assertIn(b"ReqHeader X-B: \\xff\\xfe", text)
        self.assertEqual(re.findall(rb"ReqHeader (Host.*|zel.*|Auth.*)", text),
                         [b"Host: a", b"Host: a", b"Host: a", b"zel-done: x"])


class Files(unittest.TestCase):
    """What another local user can put in zel-nginx-log's way: a live log
    directory he can write to, a FIFO or a device as the access log or at a
    cache file's path. Each is refused or passed over, and nothing blocks."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zel-ngxfiles-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        nginx.give(self.tmp)
        self.access = os.path.join(self.tmp, "access.log")
        with open(self.access, "w") as f:
            f.write("")
        os.chmod(self.access, 0o644)
        self.live = os.path.join(self.tmp, "live")
        os.mkdir(self.live)
        nginx.give(self.live)

    def run_source(self, *args, access=None, live=None):
        argv = [cluster.LOG_SOURCE, "-f", access or self.access, "-c", self.tmp, "-n",
                live or self.live, "-b", "-d"] + list(args)
        if nginx.RUN_AS:
            argv += ["-u", nginx.RUN_AS]
        return run(argv)

    def test_live_log_directories_refused(self):
        cases = [(0o777, "writable by its group or others (mode 0777)"),
                 (0o1777, "writable by its group or others (mode 1777)"),
                 (0o775, "writable by its group or others (mode 0775)")]
        for mode, msg in cases:
            with self.subTest(mode=oct(mode)):
                os.chmod(self.live, mode)
                p = self.run_source()
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertEqual(p.stderr.decode(), "zel-nginx-log: live log directory %s: %s: "
                                 "another user could put his own file in the live log's "
                                 "place\n" % (self.live, msg))
                self.assertEqual(os.listdir(self.live), [])
        os.chmod(self.live, 0o755)
        if nginx.RUN_AS:
            os.chown(self.live, 65534, 65534)
            p = self.run_source()
            self.assertEqual(p.returncode, 1, p.stderr)
            self.assertIn("live log directory %s: owned by user 65534, neither by the user "
                          "zel-nginx-log runs as" % self.live, p.stderr.decode())
            nginx.give(self.live)
        p = self.run_source(live=self.access)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn("live log directory %s: not a directory" % self.access, p.stderr.decode())
        # Where it belongs: the live log is the group's to read, nobody else's.
        p = self.run_source()
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(os.listdir(self.live), ["qsl.log"])
        self.assertEqual(os.stat(os.path.join(self.live, "qsl.log")).st_mode & 0o7777, 0o640)

    def test_fifos_and_devices(self):
        fifo = os.path.join(self.tmp, "fifo")
        os.mkfifo(fifo, 0o666)
        os.chmod(fifo, 0o666)
        for path, kind in ((fifo, "a FIFO"), ("/dev/zero", "a character device")):
            with self.subTest(access=path):
                p = self.run_source(access=path)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertEqual(p.stderr.decode(), "zel-nginx-log: -f %s: not a regular file "
                                 "(%s)\n" % (path, kind))
        # A FIFO at a fetched key's cache file, twice: not stored, said once.
        key = "www.example.com/fifo"
        h = hashlib.md5(key.encode()).hexdigest()
        cache = os.path.join(self.tmp, h[-1], h[-3:-1])
        os.makedirs(cache)
        for d in (os.path.join(self.tmp, h[-1]), cache):
            nginx.give(d)
        os.mkfifo(os.path.join(cache, h), 0o666)
        os.chmod(os.path.join(cache, h), 0o666)
        line = ('{"zel":"2","time":"%.3f","request_time":"0.004","request_id":"x",'
                '"addr":"192.0.2.7","port":"5","method":"GET","request_uri":"/fifo",'
                '"uri":"/fifo","is_args":"","args":"","protocol":"HTTP/1.1",'
                '"request_length":"83","status":"200","cache":"MISS","upstream_status":"200",'
                '"key":"%s","cache_control":"max-age=60","expires":"","x_accel_expires":"",'
                '"set_cookie":"","vary":"","headers":"Host: www.example.com","body":"",'
                '"host":"www.example.com","from_node":"0"}\n' % (time.time(), key))
        with open(self.access, "w") as f:
            f.write(line * 2)
        argv = [cluster.LOG_SOURCE, "-f", self.access, "-c", self.tmp + ":1:2", "-n", self.live,
                "-b", "-d"] + (["-u", nginx.RUN_AS] if nginx.RUN_AS else [])
        p = run(argv)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr.decode(), "zel-nginx-log: %s: not a regular file (a FIFO): "
                         "counted as not stored (said once)\n" % os.path.join(cache, h))
        self.assertIn("lines 2 requests 2 fetches 2 stored 0 ", p.stdout.decode())


class Install(unittest.TestCase):
    def test_program_page_and_snippets_installed(self):
        with tempfile.TemporaryDirectory(prefix="zel-ngxinst-") as tmp:
            p = run(["cmake", "--install", procs.BUILD, "--prefix", tmp], timeout=120)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            self.assertTrue(os.access(os.path.join(tmp, "bin", "zel-nginx-log"), os.X_OK))
            self.assertTrue(os.path.isfile(os.path.join(tmp, "share/man/man1/zel-nginx-log.1.gz")))
            # As shipped, but for the files' own paths, under the prefix.
            ngx = os.path.join(tmp, "share/zel-agent/nginx")
            for name in ("zel-log.conf", "zel.js", "zel-checks-njs.conf"):
                with open(os.path.join(ngx, name), "rb") as f, \
                        open(os.path.join(nginx.NGINX_SNIPPETS, name), "rb") as g:
                    self.assertEqual(f.read(), g.read().replace(b"/usr/share/zel-agent/nginx",
                                                                ngx.encode()), name)


if __name__ == "__main__":
    unittest.main()
