"""What an operator gets: the Debian package made by cpack from the build tree,
unpacked into a scratch root and run from there, a plain install under a chosen
prefix, the service unit, and manual pages that render without warnings and
document what the agent accepts."""

import configparser
import gzip
import os
import re
import shlex
import shutil
import subprocess
import tempfile
import unittest

import zelharness as zh

SOURCE = os.path.normpath(os.path.join(zh.HERE, "..", ".."))
DOCS = os.path.join(SOURCE, "docs")
PAGES = {"zel-agent.1": "man1", "quarrylog.1": "man1", "nodes.conf.5": "man5"}

# Options of the agent and the -p parameters with their defaults.
OPTIONS = "NcCdDhLmnpPrstTvkVK"
PARAMETERS = [
    ("backlog_max", "1000"), ("nthreads", "10"), ("connect_timeout", "3500"),
    ("req_timeout", "20000"), ("stat_intvl", "60"), ("head_method", "true"),
    ("url_maxlen", "4096"), ("token_file", "none"),
]
TOKEN_FILE = "/etc/zel-agent/token"
STATUS_KEYS = ["time", "uptime", "last_reload_time", "nodename", "n_trans",
               "n_insert", "n_dropped", "n_req_total", "n_req_failed",
               "n_reload_total", "n_reload_failed", "n_backlog_name", "n_backlog"]
REFUSALS = [
    "tokens after ] sign",
    "names only contain alphanumeric characters, dots,dashes and underscores (",
    "cluster with same name already exists",
    "cluster defined, but top-level nodes already exist",
    'Line format is not "name = addr" (',
    "too many tokens before = sign",
    "no address after = sign",
    "too many tokens after = sign (",
    "name already defined (",
    "Could not parse address (",
    "parse error: l",
    "Could not open ",
    "Problem reading ",
]


def run(cmd, timeout=120, **kw):
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True,
                          text=True, timeout=timeout, **kw)


def render(page):
    """The page as plain text, one paragraph a line, words joined by one blank."""
    p = run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=2000n", "-rHY=0",
             os.path.join(DOCS, page)])
    if p.returncode != 0:
        raise AssertionError(p.stderr)
    # Section headings start at the margin and stand alone.
    out = re.sub(r"^(\S.*)$", r"\n\1\n", p.stdout, flags=re.M)
    paras = re.split(r"\n\s*\n", out)
    return [" ".join(x.split()) for x in paras if x.strip()]


def examples(page):
    """The texts of the .EX blocks of a page, unescaped."""
    with open(os.path.join(DOCS, page)) as f:
        blocks = re.findall(r"^\.EX\n(.*?)^\.EE$", f.read(), re.M | re.S)
    return [b.replace("\\-", "-").replace("\\e", "\\") for b in blocks]


def agent_has_usage():
    """The usage lines of zel-agent -h, or None while the binary prints none."""
    p = run([zh.AGENT, "-h"], timeout=30 * zh.SLOW)
    if "Usage: zel-agent" not in p.stderr:
        return None
    return p.stderr


def owner_package(path):
    """The Debian package that installed a file, under any of its merged-/usr names."""
    real = os.path.realpath(path)
    for cand in (path, real, "/usr" + real, real[len("/usr"):] if real.startswith("/usr/") else real):
        p = run(["dpkg", "-S", cand])
        if p.returncode == 0:
            return p.stdout.split(":")[0]
    raise AssertionError("no package owns " + path)


def unit_config(path):
    c = configparser.RawConfigParser(strict=False, delimiters=("=",),
                                     comment_prefixes=("#", ";"))
    c.optionxform = str
    c.read(path)
    return c


class ManPages(unittest.TestCase):
    def test_pages_lint_and_render_without_warnings(self):
        have_mandoc = shutil.which("mandoc") is not None
        for page in PAGES:
            path = os.path.join(DOCS, page)
            with self.subTest(page=page, tool="groff"):
                p = run(["groff", "-ww", "-man", "-z", "-Tutf8", path])
                self.assertEqual((p.returncode, p.stderr), (0, ""))
            with self.subTest(page=page, tool="man -l"):
                p = run(["man", "--warnings", "-l", path],
                        env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
                self.assertEqual((p.returncode, p.stderr), (0, ""))
                self.assertIn("SEE ALSO", re.sub(".\b", "", p.stdout))
            if have_mandoc:
                with self.subTest(page=page, tool="mandoc"):
                    p = run(["mandoc", "-T", "lint", "-W", "style", path])
                    self.assertEqual((p.returncode, p.stdout + p.stderr), (0, ""))
        if not have_mandoc:
            self.skipTest("mandoc not installed (scripts/setup.sh installs it): "
                          "only groff and man checked")

    def test_agent_page_has_every_option_and_parameter_default(self):
        text = render("zel-agent.1")
        for letter in OPTIONS:
            with self.subTest(option=letter):
                self.assertTrue(any(re.match(r"-%s( |$)" % letter, para) for para in text),
                                "no paragraph for -%s" % letter)
        for name, default in PARAMETERS:
            with self.subTest(parameter=name):
                paras = [x for x in text if x.startswith(name + "=")]
                self.assertEqual(len(paras), 1, name)
                self.assertRegex(paras[0], r"Default: %s\b" % re.escape(default))
        for sig in ("SIGHUP", "SIGTERM, SIGINT"):
            self.assertTrue(any(x.startswith(sig + " ") for x in text), sig)
        # The status file's lines, in the order the agent writes them.
        section = text[text.index("STATUS FILE") + 1:text.index("For example:")]
        self.assertEqual([x.split()[0] for x in section[1:]], STATUS_KEYS)

    def test_agent_page_follows_the_usage_of_the_binary(self):
        usage = agent_has_usage()
        if usage is None:
            self.skipTest("zel-agent prints no usage yet")
        text = render("zel-agent.1")
        synopsis = " ".join(text[text.index("SYNOPSIS") + 1].split())
        letters = re.findall(r"^ \[?-(\w)", usage, re.M)
        self.assertEqual("".join(letters), OPTIONS)
        for letter in letters:
            self.assertIn("-" + letter, synopsis)

    def test_node_file_page_lists_every_refusal(self):
        text = " ".join(render("nodes.conf.5"))
        for msg in REFUSALS:
            with self.subTest(message=msg):
                self.assertIn(msg, text)

    def test_quarrylog_page_follows_the_usage_of_the_binary(self):
        usage = run([zh.QUARRYLOG, "-h"], timeout=30 * zh.SLOW).stderr
        letters = re.findall(r"^ \[-(\w)", usage, re.M)
        self.assertTrue(letters, usage)
        text = render("quarrylog.1")
        synopsis = text[text.index("SYNOPSIS") + 1]
        for letter in letters:
            with self.subTest(option=letter):
                self.assertTrue(any(re.match(r"-%s( |$)" % letter, para) for para in text))
                self.assertIn("[-%s" % letter, synopsis)
        for esc in (r"\\", r"\n", r"\r", r"\t", r"\0", r"\xHH"):
            self.assertIn(esc, " ".join(text))

    def test_examples_in_the_pages_work(self):
        with tempfile.TemporaryDirectory(prefix="zel-doc-") as tmp:
            # The transcript of quarrylog(1) reads back byte for byte.
            transcript = os.path.join(tmp, "miss.txt")
            with open(transcript, "w") as f:
                f.write(examples("quarrylog.1")[0])
            log = os.path.join(tmp, "miss.qsl")
            p = run([zh.QUARRYLOG, "-I", transcript, "-w", log], timeout=30 * zh.SLOW)
            self.assertEqual(p.returncode, 0, p.stderr)
            p = run([zh.QUARRYLOG, "-r", log], timeout=30 * zh.SLOW)
            with open(transcript) as f:
                lines = [x for x in f.read().splitlines() if x and not x.startswith("#")]
            self.assertEqual(p.stdout.splitlines(), lines)
            if agent_has_usage() is None:
                self.skipTest("zel-agent does not load node files yet")
            # Every node file in nodes.conf(5), and the shipped example, loads.
            files = examples("nodes.conf.5")[:2]
            with open(os.path.join(DOCS, "nodes.conf.example")) as f:
                files.append(f.read())
            for i, text in enumerate(files):
                with self.subTest(node_file=i):
                    path = os.path.join(tmp, "nodes%d.conf" % i)
                    with open(path, "w") as f:
                        f.write(text)
                    p = run([zh.AGENT, "-N", path, "-h"], timeout=30 * zh.SLOW)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertTrue(p.stderr.startswith("Usage: zel-agent"), p.stderr)


@unittest.skipUnless(shutil.which("cpack") and shutil.which("dpkg-deb"),
                     "cpack or dpkg-deb not installed: no Debian package can be built")
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zel-package-")
        p = run(["cpack", "-G", "DEB", "-B", os.path.join(cls.tmp, "out"),
                 "--config", os.path.join(zh.BUILD, "CPackConfig.cmake")],
                cwd=zh.BUILD, timeout=180)
        if p.returncode != 0:
            shutil.rmtree(cls.tmp)
            raise AssertionError("cpack failed:\n" + p.stdout + p.stderr)
        debs = [f for f in os.listdir(os.path.join(cls.tmp, "out")) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.tmp, "out", debs[0])
        cls.root = os.path.join(cls.tmp, "root")
        p = run(["dpkg-deb", "-x", cls.deb, cls.root])
        assert p.returncode == 0, p.stderr
        p = run(["dpkg-deb", "-f", cls.deb])
        assert p.returncode == 0, p.stderr
        cls.control = dict(re.findall(r"^(\S+): (.*(?:\n .*)*)", p.stdout, re.M))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def rooted(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def depends(self):
        return {d.split()[0] for d in self.control["Depends"].split(",")}

    def test_version_from_the_unpacked_package(self):
        p = run([self.rooted("/usr/bin/zel-agent"), "-V"], timeout=30 * zh.SLOW)
        self.assertEqual(p.returncode, 0, p.stderr)
        if agent_has_usage() is None:
            self.skipTest("zel-agent prints no version yet; only its exit status checked")
        lines = p.stderr.splitlines()
        self.assertEqual(len(lines), 2, p.stderr)
        self.assertRegex(lines[0], r"^zel-agent \(%s \(rev [^()\s]+\)\)$"
                         % re.escape(self.control["Version"]))
        self.assertRegex(lines[1], r"(?i)copyright")

    def test_packaged_quarrylog_is_the_built_one(self):
        example = os.path.join(SOURCE, "examples", "example.txt")
        built = run([zh.QUARRYLOG, "-I", example], timeout=30 * zh.SLOW)
        packaged = run([self.rooted("/usr/bin/quarrylog"), "-I", example], timeout=30 * zh.SLOW)
        self.assertEqual((packaged.returncode, packaged.stdout, packaged.stderr),
                         (built.returncode, built.stdout, built.stderr))

    def test_layout(self):
        for path in ("/usr/bin/zel-agent", "/usr/bin/quarrylog"):
            self.assertTrue(os.access(self.rooted(path), os.X_OK), path)
        for page, sect in PAGES.items():
            with open(self.rooted("/usr/share/man/%s/%s.gz" % (sect, page)), "rb") as f:
                packed = gzip.decompress(f.read())
            with open(os.path.join(DOCS, page), "rb") as f:
                self.assertEqual(packed, f.read(), page)
        with open(self.rooted("/usr/share/doc/zel-agent/examples/nodes.conf"), "rb") as f, \
                open(os.path.join(DOCS, "nodes.conf.example"), "rb") as g:
            self.assertEqual(f.read(), g.read())
        self.assertTrue(os.path.isfile(self.rooted("/usr/share/zel-agent/zel-agent.default")))
        self.assertTrue(os.path.isfile(self.rooted("/usr/lib/systemd/system/zel-agent.service")))
        # No configuration file is shipped: the administrator's are left alone.
        self.assertFalse(os.path.exists(self.rooted("/etc")))

    def test_dependencies_cover_every_linked_library(self):
        deps = self.depends()
        # The unit reloads with /bin/kill.
        self.assertTrue({"libc6", "libcurl4", "procps"} <= deps, deps)
        for binary in ("/usr/bin/zel-agent", "/usr/bin/quarrylog"):
            path = self.rooted(binary)
            p = run(["readelf", "-d", path])
            self.assertEqual(p.returncode, 0, p.stderr)
            needed = re.findall(r"\(NEEDED\).*\[(.+)\]", p.stdout)
            resolved = dict(re.findall(r"^\s*(\S+) => (/\S+)", run(["ldd", path]).stdout, re.M))
            for soname in needed:
                with self.subTest(binary=binary, library=soname):
                    self.assertIn(soname, resolved)
                    self.assertIn(owner_package(resolved[soname]), deps)

    def test_unit_runs_the_agent_in_the_foreground_with_reload(self):
        unit = self.rooted("/usr/lib/systemd/system/zel-agent.service")
        c = unit_config(unit)
        svc = c["Service"]
        self.assertIn(svc.get("Type", "simple"), ("simple", "exec"))
        exec_start = shlex.split(svc["ExecStart"])
        self.assertEqual(exec_start[0], "/usr/bin/zel-agent")
        self.assertNotIn("-D", exec_start)
        self.assertEqual(svc["ExecReload"], "/bin/kill -HUP $MAINPID")
        self.assertEqual(svc["Restart"], "on-failure")
        self.assertEqual(svc["EnvironmentFile"].lstrip("-"), "/etc/default/zel-agent")
        self.assertEqual(c["Install"]["WantedBy"], "multi-user.target")
        with open(unit) as f:
            self.assertNotRegex(f.read(), r"-T\b", "a token in a world-readable unit")
        # The token comes from a root-only file, not from the environment.
        self.assertEqual(exec_start[1:5], ["-N", "${ZEL_NODE_FILE}",
                                           "-p", "token_file=" + TOKEN_FILE])
        if not shutil.which("systemd-analyze"):
            return
        # Checked against the unpacked binary, since /usr/bin may not have one.
        with open(unit) as f:
            text = f.read().replace("/usr/bin/zel-agent", self.rooted("/usr/bin/zel-agent"))
        check = os.path.join(self.tmp, "zel-agent.service")
        with open(check, "w") as f:
            f.write(text)
        p = run(["systemd-analyze", "verify", "--man=no", check])
        self.assertEqual(p.stdout + p.stderr, "")

    def test_service_command_line_loads_the_example(self):
        if agent_has_usage() is None:
            self.skipTest("zel-agent does not parse its command line yet")
        # Expand the unit's command line as systemd does, from the default options.
        env = {}
        with open(self.rooted("/usr/share/zel-agent/zel-agent.default")) as f:
            for line in f:
                line = line.strip()
                if line and not line.startswith("#"):
                    k, v = line.split("=", 1)
                    env[k] = " ".join(shlex.split(v))
        self.assertNotIn("-D", env["ZEL_AGENT_OPTS"].split())
        # The default options do not hold the token, nor list -T among the
        # useful options; they name the token file.
        self.assertNotIn("-T", env["ZEL_AGENT_OPTS"])
        with open(self.rooted("/usr/share/zel-agent/zel-agent.default")) as f:
            text = f.read()
        self.assertNotRegex(text, r"(?m)^#\s+-T\b")
        self.assertIn(TOKEN_FILE, text)
        env["ZEL_NODE_FILE"] = self.rooted("/usr/share/doc/zel-agent/examples/nodes.conf")
        svc = unit_config(self.rooted("/usr/lib/systemd/system/zel-agent.service"))["Service"]
        token = os.path.join(self.tmp, "token")
        argv = []
        for word in svc["ExecStart"].split():
            m = re.fullmatch(r"\$\{(\w+)\}|\$(\w+)", word)
            if m and m.group(1):
                argv.append(env[m.group(1)])
            elif m:
                argv.extend(env[m.group(2)].split())
            else:
                argv.append(word.replace(TOKEN_FILE, token))
        argv[0] = self.rooted(argv[0])
        # Without the token file the service does not start, and says why.
        p = run(argv + ["-m", "node-a"], timeout=30 * zh.SLOW)
        self.assertEqual((p.returncode, p.stderr), (1, "Error: Token file %s: cannot open: "
                                                       "No such file or directory\n" % token))
        fd = os.open(token, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, b"s3cret\n")
        os.close(fd)
        # A stray argument is refused only once the file loaded and node-a was
        # found in it, so the run stops there, before the agent starts.
        p = run(argv + ["-m", "node-a", "stray"], timeout=30 * zh.SLOW)
        self.assertEqual(p.returncode, 1)
        self.assertIn("Usage: zel-agent", p.stderr)
        self.assertNotIn("parse error", p.stderr)
        self.assertNotIn("Could not", p.stderr)
        self.assertNotIn("Token file", p.stderr)

    def test_maintainer_scripts(self):
        ctrl = os.path.join(self.tmp, "control")
        os.makedirs(ctrl, exist_ok=True)
        p = run(["dpkg-deb", "-e", self.deb, ctrl])
        self.assertEqual(p.returncode, 0, p.stderr)
        for script in ("postinst", "prerm", "postrm"):
            path = os.path.join(ctrl, script)
            self.assertTrue(os.access(path, os.X_OK), script)
            self.assertEqual(run(["sh", "-n", path]).returncode, 0, script)
        with open(os.path.join(ctrl, "postinst")) as f:
            # The option file is root only from the start.
            self.assertRegex(f.read(), r"install -m 0600 -o root -g root\s+\\?\s*"
                             r'"\$root/usr/share/zel-agent/zel-agent.default" "\$defaults"')

    def maintainer(self, root, script, *args):
        """Runs a maintainer script of the package on a scratch root, as dpkg
        --root does (DPKG_ROOT)."""
        ctrl = os.path.join(self.tmp, "control")
        os.makedirs(ctrl, exist_ok=True)
        self.assertEqual(run(["dpkg-deb", "-e", self.deb, ctrl]).returncode, 0)
        p = run(["sh", os.path.join(ctrl, script)] + list(args),
                env=dict(os.environ, DPKG_ROOT=root))
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stderr

    def scratch_root(self):
        root = tempfile.mkdtemp(prefix="zel-root-", dir=self.tmp)
        shutil.copytree(self.rooted("/usr"), os.path.join(root, "usr"))
        return root

    def test_install_ships_no_token_and_upgrade_moves_the_old_one(self):
        if os.geteuid() != 0:
            self.skipTest("the maintainer scripts install files owned by root")
        # First install: the option file, root only; no token.
        root = self.scratch_root()
        err = self.maintainer(root, "postinst", "configure", "")
        defaults = os.path.join(root, "etc/default/zel-agent")
        self.assertEqual(os.stat(defaults).st_mode & 0o7777, 0o600)
        self.assertTrue(os.path.isdir(os.path.join(root, "etc/zel-agent")))
        self.assertFalse(os.path.lexists(os.path.join(root, TOKEN_FILE.lstrip("/"))))
        self.assertIn("/etc/zel-agent/token", err)
        with open(defaults) as f:
            self.assertNotRegex(f.read(), r"(?m)^[^#]*-T")
        # The option file of an older version with -T: its token moves, once.
        token = os.path.join(root, TOKEN_FILE.lstrip("/"))
        for opts, want in [('"-t off -T s3cret-old -s /run/zel-agent/status"', "s3cret-old"),
                           ("'-Ts3cret-glued -v 1'", "s3cret-glued"),
                           ('"-T first -T s3cret-last"', "s3cret-last"),
                           ('"-t off"', None)]:
            with self.subTest(opts=opts):
                if os.path.exists(token):
                    os.unlink(token)
                with open(defaults, "w") as f:
                    f.write("# older\nZEL_NODE_FILE=/etc/zel-agent/nodes.conf\n"
                            "ZEL_AGENT_OPTS=%s\n" % opts)
                err = self.maintainer(root, "postinst", "configure", "2.9.0")
                if want is None:
                    self.assertFalse(os.path.lexists(token))
                    continue
                st = os.stat(token)
                self.assertEqual((st.st_mode & 0o7777, st.st_uid, st.st_gid), (0o600, 0, 0))
                with open(token) as f:
                    self.assertEqual(f.read(), want + "\n")
                self.assertIn("remove -T", err)
                # The agent takes it.
                p = run([self.rooted("/usr/bin/zel-agent"), "-p", "token_file=" + token,
                         "-N", self.rooted("/usr/share/doc/zel-agent/examples/nodes.conf"),
                         "-m", "node-a", "-h"], timeout=30 * zh.SLOW)
                self.assertEqual(p.returncode, 0, p.stderr)
        # An existing token file and option file are the administrator's.
        with open(token, "w") as f:
            f.write("mine\n")
        self.maintainer(root, "postinst", "configure", "3.0.0")
        with open(token) as f:
            self.assertEqual(f.read(), "mine\n")
        with open(defaults) as f:
            self.assertIn("older", f.read())
        # Purge takes the token along with the option file.
        self.maintainer(root, "postrm", "remove")
        self.assertTrue(os.path.exists(token))
        self.maintainer(root, "postrm", "purge")
        self.assertFalse(os.path.lexists(token))
        self.assertFalse(os.path.lexists(defaults))
        self.assertFalse(os.path.lexists(os.path.join(root, "etc/zel-agent")))


class PlainInstall(unittest.TestCase):
    def test_install_under_a_prefix(self):
        with tempfile.TemporaryDirectory(prefix="zel-install-") as tmp:
            prefix = os.path.join(tmp, "opt")
            p = run(["cmake", "--install", zh.BUILD, "--prefix", prefix], timeout=120)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            for path in ("bin/zel-agent", "bin/quarrylog", "share/man/man1/zel-agent.1.gz",
                         "share/man/man1/quarrylog.1.gz", "share/man/man5/nodes.conf.5.gz",
                         "share/doc/zel-agent/examples/nodes.conf",
                         "share/zel-agent/zel-agent.default"):
                self.assertTrue(os.path.isfile(os.path.join(prefix, path)), path)
            svc = unit_config(os.path.join(prefix, "lib/systemd/system/zel-agent.service"))
            binary = svc["Service"]["ExecStart"].split()[0]
            self.assertEqual(binary, os.path.join(prefix, "bin/zel-agent"))
            self.assertEqual(run([binary, "-V"], timeout=30 * zh.SLOW).returncode, 0)
            # man finds the installed pages through the prefix.
            p = run(["man", "-M", os.path.join(prefix, "share/man"), "-w", "5", "nodes.conf"])
            self.assertEqual(p.stdout.strip(),
                             os.path.join(prefix, "share/man/man5/nodes.conf.5.gz"))


if __name__ == "__main__":
    unittest.main()
