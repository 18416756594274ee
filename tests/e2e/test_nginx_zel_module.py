"""The client-side checks of a real nginx, $zel_client_zel, $zel_foreign_zel
and $zel_authorization, as our module gives them and as the njs functions
do (an nginx without the module): the same answer for every header section
of a table and of a seeded random walk, which a model of the rules also
gives. nginx refuses both at once."""

import os
import random
import shutil
import socket
import subprocess
import tempfile
import unittest

from zeltest import nginx, procs

ADDR = "127.0.28.1"
PROTOCOL = ("zel-version", "zel-origin", "zel-done", "zel-token", "zel-xid", "zel-method")
# What the location answers: the three variables, "-" for an empty one.
ANSWER = "c=${zel_client_zel}- f=${zel_foreign_zel}- a=${zel_authorization}-"

# (case, header lines after Host, (client_zel, foreign_zel, authorization),
# the status of nginx's own refusal, or None where only both must agree)
NONE, ZEL, FOREIGN, AUTH = ("", "", ""), ("1", "", ""), ("1", "1", ""), ("", "", "1")
CASES = [
    ("no header", [], NONE),
    ("names that only look like it", ["zel: 1", "xzel-foo: 1", "Zelda: 1", "X-Zel-Foo: 1",
                                      "zel_token: 1"], NONE),
    ("every protocol name", ["%s: 1" % n for n in PROTOCOL], ZEL),
    ("protocol name, empty", ["zel-done:"], ZEL),
    ("protocol name, blank", ["zel-xid:    "], ZEL),
    ("protocol name in upper case", ["ZEL-TOKEN: x"], ZEL),
    ("protocol name repeated", ["zel-origin: a", "zel-origin: b"], ZEL),
    ("a second line after an empty one", ["zel-token:", "zel-token: x"], ZEL),
    ("the prefix alone", ["zel-: 1"], FOREIGN),
    ("foreign name", ["zel-foo: 1"], FOREIGN),
    ("foreign name, mixed case, empty", ["Zel-Extra:"], FOREIGN),
    ("protocol name with more", ["zel-tokens: 1", "zel-done-: 1"], FOREIGN),
    ("foreign after protocol names", ["zel-version: 3.0", "zel-xid: 5", "zel-foo:"], FOREIGN),
    ("Authorization", ["Authorization: Basic eDp5"], AUTH),
    ("Authorization, empty, lower case", ["authorization:"], AUTH),
    ("Authorization, upper case", ["AUTHORIZATION: a"], AUTH),
    ("Authorization twice", ["Authorization: a", "authorization:"], "400"),
    ("not Authorization", ["Proxy-Authorization: x", "Authorizations: x", "Authorizatio: x"],
     NONE),
    ("all three", ["Authorization: x", "zel-token: t", "zel-bar: 1"], ("1", "1", "1")),
    ("folded line", ["X-Fold: 1", " zel-foo: london"], None),
    # nginx takes a few hundred lines at most.
    ("after many lines", ["X-%d: v" % i for i in range(600)] + ["zel-foo: 1"], FOREIGN),
    ("a long name", ["zel-" + "a" * 7000 + ": 1"], FOREIGN),
    ("a long value", ["Authorization: " + "b" * 7000], AUTH),
]


def conf(d, port, module):
    """An nginx with our module or with the njs checks."""
    with open(os.path.join(d, "zel-log.conf"), "w") as f:
        f.write(nginx.shipped_log_format(njs_checks=not module))
    modules = [nginx.JS_MODULE] + ([nginx.ZEL_MODULE] if module else [])
    return nginx.nginx_conf(
        d, nginx.server_block("%s:%d" % (ADDR, port), 'location / { return 200 "%s"; }' % ANSWER),
        http="include %s/zel-log.conf;\naccess_log off;\nlarge_client_header_buffers 4 16k;" % d,
        modules=modules)


def ask(ng, lines):
    """The three variables for a request with these header lines, or the
    status of a refusal."""
    req = "GET / HTTP/1.1\r\nHost: a\r\n%sConnection: close\r\n\r\n" % "".join(
        l + "\r\n" for l in lines)
    with socket.create_connection((ng.addr, ng.port), timeout=10 * procs.SLOW) as s:
        s.sendall(req.encode("latin-1"))
        got = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
    head, _, body = got.partition(b"\r\n\r\n")
    status = head.split(b"\r\n", 1)[0].decode("latin-1")
    if " 200 " not in status:
        return status.split()[1]
    c, f, a = body.decode().split()
    return (c[2:-1], f[2:-1], a[2:-1])


def model(lines):
    """The rules: a zel- name at all; one outside the protocol; an
    Authorization line (nginx refuses two)."""
    names = [l.split(":", 1)[0].lower() for l in lines]
    if names.count("authorization") > 1:
        return "400"
    zel = [n for n in names if n.startswith("zel-")]
    return ("1" if zel else "", "1" if set(zel) - set(PROTOCOL) else "",
            "1" if "authorization" in names else "")


def random_lines(rng):
    """A header section of names built from the pieces the rules look at."""
    pieces = ["zel-", "ZeL-", "zel", "-", "token", "TOKEN", "done", "xid", "foo",
              "authorization", "Authorization", "x", "9"]
    lines = []
    for _ in range(rng.randrange(0, 12)):
        if rng.random() < 0.4:
            name = "".join(ch.upper() if rng.random() < 0.3 else ch
                           for ch in rng.choice(PROTOCOL))
        else:
            name = "".join(rng.choice(pieces) for _ in range(rng.randrange(1, 4)))
        value = rng.choice(["", " ", "1", "a b", "zel-foo: 1"])
        lines.append(name + ":" + value)
    return lines


class Checks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = nginx.nginx_missing(zel=True)
        if why:
            raise unittest.SkipTest(why)
        cls.nginx = {}
        for name, module in (("module", True), ("njs", False)):
            d = tempfile.mkdtemp(prefix="zel-module-")
            cls.nginx[name] = nginx.Nginx(ADDR, directory=d,
                                      conf=lambda port, d=d, m=module: conf(d, port, m))

    @classmethod
    def tearDownClass(cls):
        for ng in cls.nginx.values():
            ng.stop()
            shutil.rmtree(ng.dir, True)

    def answers(self, lines):
        return {name: ask(ng, lines) for name, ng in self.nginx.items()}

    def test_table(self):
        for case, lines, want in CASES:
            with self.subTest(case):
                got = self.answers(lines)
                self.assertEqual(got["module"], got["njs"])
                if want is not None:
                    self.assertEqual(got["module"], want)

    def test_random_sections_as_the_rules_say(self):
        rng = random.Random(23)
        for i in range(300):
            lines = random_lines(rng)
            with self.subTest(i=i, lines=lines):
                got = self.answers(lines)
                self.assertEqual(got["module"], got["njs"])
                self.assertEqual(got["module"], model(lines))

    def test_module_and_njs_checks_refused_together(self):
        d = tempfile.mkdtemp(prefix="zel-module-")
        self.addCleanup(shutil.rmtree, d, True)
        path = os.path.join(d, "nginx.conf")
        with open(path, "w") as f:
            f.write("load_module %s;\n" % nginx.ZEL_MODULE + conf(d, procs.free_port(ADDR), False))
        p = subprocess.run(nginx.nginx_argv(d, path, "-t", "-q"), capture_output=True, text=True,
                             timeout=60)
        self.assertEqual(p.returncode, 1)
        self.assertIn('duplicate "zel_client_zel" variable', p.stderr)


if __name__ == "__main__":
    unittest.main()
