"""zel-nginx-conf on its own: the node file read as the agent reads it, every
refusal said and nothing written, the files nginx takes (plain, TLS, IPv6
peers) written whole with their modes, its manual page, and its install."""

import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

from zeltest import cluster, nginx, peers, procs

PAGE = os.path.join(procs.SOURCE, "docs", "zel-nginx-conf.1")
NODES = """[paris]
a = 127.0.26.11:8081
[london]
b = 127.0.26.12:8081
c = https://[::1]:8443
"""


def run(argv, **kw):
    return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=60 * procs.SLOW, **kw)


@unittest.skipUnless(os.access(cluster.GENERATOR, os.X_OK), "%s not built" % cluster.GENERATOR)
class Generator(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zel-conf-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.out = self.path("out")
        os.mkdir(self.out)
        self.nodes = self.write("nodes.conf", NODES)
        self.token = self.write("token", "s3cret.T0ken\n", 0o600)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text, mode=0o644):
        with open(self.path(name), "w") as f:
            f.write(text)
        os.chmod(self.path(name), mode)
        return self.path(name)

    def args(self, **over):
        a = {"-N": self.nodes, "-m": "a", "-t": self.token, "-z": "zel",
             "-u": "http://origin", "-P": "8090", "-o": self.out}
        a.update(over)
        return [cluster.GENERATOR] + [x for k, v in a.items() if v is not None for x in (k, v)]

    def test_refusals_write_nothing(self):
        bad_nodes = self.write("bad.conf", "[paris]\na = 127.0.26.11:8081\nb = host.example:80\n")
        loose = self.write("loose", "s3cret\n", 0o640)
        cases = [
            ("no node file", {"-N": None}, "Error: -N, -o, -z, -u and -P are required"),
            ("no token", {"-t": None}, "Error: No token (-t FILE or -T TOKEN)"),
            ("token file others read", {"-t": loose},
             "Error: Token file %s: group or others have access (mode 0640)" % loose),
            ("blank in -T", {"-t": None, "-T": "a b"},
             "Error: The -T token is empty or holds a byte outside printable ASCII"),
            ("unknown node", {"-m": "zz"}, 'Error: Could not find "zz" in config file'),
            ("peer port is own port", {"-P": "8081"},
             "Error: The peer port 8081 is node a's own port"),
            ("https node without certificate", {"-m": "c"},
             "Error: Node c is https: -c and -k are required"),
            ("peer port 0", {"-P": "0"}, "Error: Bad peer port (0)"),
            ("peer port too big", {"-P": "65536"}, "Error: Bad peer port (65536)"),
            ("origin with a path", {"-u": "http://origin/x"}, "Error: Bad origin (http://origin/x)"),
            ("origin of another scheme", {"-u": "ftp://origin"}, "Error: Bad origin (ftp://origin)"),
            ("origin port too big", {"-u": "http://o:65536"}, "Error: Bad origin (http://o:65536)"),
            ("origin with a blank", {"-u": "http://o ;x"}, "Error: Bad origin (http://o ;x)"),
            ("zone with a blank", {"-z": "z one"}, "Error: Bad zone name (z one)"),
            ("certificate with a variable", {"-c": "/x/$host.pem"},
             "Error: Bad file name (/x/$host.pem)"),
            ("no idle connections kept", {"-K": "0"}, "Error: Bad connection count (0)"),
            ("too many kept", {"-K": "4097"}, "Error: Bad connection count (4097)"),
            ("kept count not a number", {"-K": "8x"}, "Error: Bad connection count (8x)"),
            ("no directory", {"-o": self.path("none")}, "is no directory"),
            ("stray argument", {"stray": None}, "Usage: zel-nginx-conf"),
        ]
        for name, over, msg in cases:
            with self.subTest(name):
                argv = self.args(**over) + (["stray"] if "stray" in over else [])
                p = run(argv)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn(msg, p.stderr)
                self.assertEqual(os.listdir(self.out), [])
        # The node file's refusal is the agent's own, word for word.
        p = run(self.args(**{"-N": bad_nodes}))
        agent = run([procs.AGENT, "-N", bad_nodes, "-m", "a", "-h"])
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stderr, "parse error: l3: Could not parse address (host.example:80)\n"
                                   "in %s:3\n" % bad_nodes)
        self.assertTrue(agent.stderr.startswith(p.stderr), agent.stderr)
        self.assertEqual(os.listdir(self.out), [])

    def test_written_whole_with_modes(self):
        p = run(self.args())
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, "", ""))
        repl = os.path.join(self.out, "zel-replication.conf")
        client = os.path.join(self.out, "zel-client.conf")
        self.assertEqual(stat.S_IMODE(os.stat(repl).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(client).st_mode), 0o644)
        with open(repl) as f:
            text = f.read()
        # The token only as a case-sensitive expression; the own node is no
        # peer, the others are, each with the zel-origin its agent sends.
        self.assertIn('"~^s3cret\\\\.T0ken$" 1;', text)
        self.assertNotIn("a\\\\ paris$", text)
        for peer in ("b\\\\ london$", "c\\\\ london$"):
            self.assertIn(peer, text)
        self.assertIn("listen 127.0.26.11:8081;", text)
        self.assertIn("listen 127.0.26.11:8090;", text)
        with open(client) as f:
            self.assertNotIn("s3cret", f.read())
        # Run again: both replaced, no temporary file left.
        before = os.stat(repl).st_ino
        self.assertEqual(run(self.args()).returncode, 0)
        self.assertNotEqual(os.stat(repl).st_ino, before)
        self.assertEqual(sorted(os.listdir(self.out)), ["zel-client.conf", "zel-replication.conf"])

    def test_peers_kept_alive_and_only_fetches_logged(self):
        for over, kept in (({}, 64), ({"-K": "200"}, 200), ({"-K": "1"}, 1)):
            with self.subTest(kept=kept):
                p = run(self.args(**dict(over, **{"-l": "/var/log/zel.log"})))
                self.assertEqual(p.returncode, 0, p.stderr)
                with open(os.path.join(self.out, "zel-replication.conf")) as f:
                    text = f.read()
                # One upstream for each of b and c, kept at the senders' in flight.
                self.assertEqual(re.findall(r"keepalive (\d+);", text), [str(kept)] * 2)
                self.assertIn('access_log "/var/log/zel.log" zel if=$zel_may_store;', text)

    @unittest.skipIf(nginx.nginx_missing(zel=True), nginx.nginx_missing(zel=True))
    def test_nginx_takes_what_it_writes(self):
        ca = peers.TestCA(hosts=(cluster.HOST,))
        self.addCleanup(shutil.rmtree, ca.dir, True)
        for name, over in [
            ("http node, https and IPv6 peers", {}),
            ("https IPv6 node", {"-m": "c", "-c": ca.cert, "-k": ca.key, "-a": ca.ca}),
            ("token of every byte nginx or PCRE reads", {"-t": None,
                                                         "-T": "x\\\"';#{}$^.*+?()[]|/"}),
        ]:
            with self.subTest(name):
                p = run(self.args(**over))
                self.assertEqual(p.returncode, 0, p.stderr)
                d = self.path("nginx")
                os.makedirs(d, exist_ok=True)
                conf = os.path.join(d, "nginx.conf")
                with open(os.path.join(d, "zel-log.conf"), "w") as f:
                    f.write(nginx.shipped_log_format())
                with open(conf, "w") as f:
                    f.write(nginx.nginx_conf(d, nginx.server_block("127.0.26.11:8080", """
                        location / {
                            proxy_cache zel;
                            proxy_pass http://origin;
                            include %s/zel-client.conf;
                        }""" % self.out), http="""
                        include %(d)s/zel-log.conf;
                        proxy_cache_path %(d)s/cache keys_zone=zel:1m;
                        upstream origin { server 127.0.26.10:9; }
                        include %(o)s/zel-replication.conf;""" % {"d": d, "o": self.out},
                        modules=[nginx.JS_MODULE, nginx.ZEL_MODULE], errors="error"))
                p = run(nginx.nginx_argv(d, conf, "-t", "-q"))
                self.assertEqual((p.returncode, p.stderr), (0, ""))


class Page(unittest.TestCase):
    def test_page_lints_and_has_every_option(self):
        for argv in (["groff", "-ww", "-man", "-z", "-Tutf8", PAGE],
                     ["mandoc", "-T", "lint", "-W", "style", PAGE]):
            if shutil.which(argv[0]) is None:
                continue
            with self.subTest(argv[0]):
                p = run(argv)
                self.assertEqual((p.returncode, p.stdout + p.stderr), (0, ""))
        p = run(["man", "--warnings", "-l", PAGE], env=dict(os.environ, MANWIDTH="80"))
        self.assertEqual((p.returncode, p.stderr), (0, ""))
        text = re.sub(".\b", "", p.stdout)
        for sect in ("SYNOPSIS", "OPTIONS", "WHAT IT WRITES", "SETTINGS THAT DEFEAT REPLICATION",
                     "EXAMPLES", "SEE ALSO"):
            self.assertIn(sect, text)
        if not os.access(cluster.GENERATOR, os.X_OK):
            self.skipTest("%s not built: options not checked" % cluster.GENERATOR)
        usage = run([cluster.GENERATOR, "-h"]).stderr
        letters = re.findall(r"^ \[?-(\w)", usage, re.M)
        self.assertGreater(len(letters), 10, usage)
        for letter in letters:
            self.assertRegex(text, r"(?m)^ {7}(.*, )?-%s\b" % letter, letter)
        for name in ("proxy_cache_min_uses", "proxy_cache_bypass", "proxy_cache_convert_head"):
            self.assertIn(name, text)

    @unittest.skipIf(cluster.missing(), cluster.missing())
    def test_examples_of_the_page_work(self):
        with open(PAGE) as f:
            blocks = [b.replace("\\-", "-").replace("\\e", "\\")
                      for b in re.findall(r"^\.EX\n(.*?)^\.EE$", f.read(), re.M | re.S)]
        nodes = next(b for b in blocks if b.startswith("# /etc/zel-agent/nodes.conf"))
        generate = next(b for b in blocks if "zel-nginx-conf -N" in b)
        conf = next(b for b in blocks if b.startswith("http {"))
        # nginx -t binds its listening addresses: loopback ones, free ports.
        ports = {p: str(procs.free_port("127.0.26.11")) for p in ("8081", "8090", "80")}
        nodes = nodes.replace("192.0.2.", "127.0.26.").replace(":8081", ":" + ports["8081"])
        generate = generate.replace("-P 8090", "-P " + ports["8090"])
        conf = conf.replace("listen 80;", "listen 127.0.26.11:%s;" % ports["80"])
        with tempfile.TemporaryDirectory(prefix="zel-example-") as d:
            with open(os.path.join(d, "nodes.conf"), "w") as f:
                f.write(nodes)
            token = os.path.join(d, "token")
            fd = os.open(token, os.O_WRONLY | os.O_CREAT, 0o600)
            os.write(fd, b"s3cret\n")
            os.close(fd)
            os.mkdir(os.path.join(d, "zel"))
            argv = generate.split("zel-nginx-conf", 1)[1].replace("\\\n", " ").split()
            argv = [{"/etc/zel-agent/nodes.conf": os.path.join(d, "nodes.conf"),
                     "/etc/zel-agent/token": token,
                     "/etc/nginx/zel": os.path.join(d, "zel")}.get(x, x) for x in argv]
            argv = [x.replace("/var/log/nginx", d).replace("/var/cache/nginx", d) for x in argv]
            p = run([cluster.GENERATOR] + argv + ["-m", "a"])
            self.assertEqual((p.returncode, p.stderr), (0, ""))
            with open(os.path.join(d, "zel-log.conf"), "w") as f:
                f.write(nginx.shipped_log_format())
            for a, b in (("/usr/share/zel-agent/nginx/zel-log.conf", os.path.join(d, "zel-log.conf")),
                         ("/var/log/nginx", d), ("/var/cache/nginx", d),
                         ("/etc/nginx/zel", os.path.join(d, "zel"))):
                conf = conf.replace(a, b)
            path = os.path.join(d, "nginx.conf")
            with open(path, "w") as f:
                f.write("load_module %s;\nload_module %s;\npid %s/pid;\nevents {}\n%s"
                        % (nginx.JS_MODULE, nginx.ZEL_MODULE, d, conf))
            p = run(nginx.nginx_argv(d, path, "-t", "-q"))
            self.assertEqual((p.returncode, p.stderr), (0, ""))

    def test_installed_with_the_agent(self):
        if not os.path.isfile(os.path.join(procs.BUILD, "cmake_install.cmake")):
            self.skipTest("no build tree at %s" % procs.BUILD)
        with tempfile.TemporaryDirectory(prefix="zel-install-") as tmp:
            p = run(["cmake", "--install", procs.BUILD, "--prefix", tmp])
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            binary = os.path.join(tmp, "bin", "zel-nginx-conf")
            self.assertTrue(os.access(binary, os.X_OK))
            self.assertTrue(os.path.isfile(os.path.join(tmp, "share/man/man1/zel-nginx-conf.1.gz")))
            p = run([binary, "-V"])
            self.assertEqual(p.returncode, 0)
            self.assertRegex(p.stderr, r"^zel-nginx-conf \(3\.0\.0 \(rev ")


if __name__ == "__main__":
    unittest.main()
