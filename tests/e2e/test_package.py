"""What an operator gets: the Debian package made by cpack from the build tree,
unpacked into a scratch root and run from there, a plain install under a chosen
prefix, the service unit, and manual pages that render without warnings and
document what the agent accepts."""

import configparser
import gzip
import os
import pwd
import re
import shlex
import signal
import shutil
import subprocess
import tempfile
import unittest

from zeltest import nginx, peers, procs, records

SOURCE = os.path.normpath(os.path.join(procs.HERE, "..", ".."))
DOCS = os.path.join(SOURCE, "docs")
PAGES = {"zel-agent.1": "man1", "quarrylog.1": "man1", "nodes.conf.5": "man5"}

# Options of the agent and the -p parameters with their defaults.
OPTIONS = "NcCdDhLmnpPrstTvkVK"
PARAMETERS = [
    ("backlog_max", "100000"), ("nthreads", "64"), ("connect_timeout", "3500"),
    ("req_timeout", "20000"), ("stat_intvl", "60"), ("head_method", "true"),
    ("url_maxlen", "4096"), ("token_file", "none"),
]
TOKEN_FILE = "/etc/zel-agent/token"
UNIT = "/usr/lib/systemd/system/zel-agent.service"
LOG_UNIT = "/usr/lib/systemd/system/zel-nginx-log@.service"
SERVICE_USER = "zel-agent"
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
    p = run([procs.AGENT, "-h"], timeout=30 * procs.SLOW)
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


def unit_values(path, key):
    """Every value of a [Service] key, in order (the parser keeps only the last)."""
    with open(path) as f:
        return re.findall(r"^%s=(.*)$" % re.escape(key), f.read(), re.M)


def default_options(path):
    """The variables of zel-agent.default, split at blanks as systemd does."""
    env = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                k, v = line.split("=", 1)
                env[k] = " ".join(shlex.split(v))
    return env


def exec_start(svc, env, token):
    """The unit's ExecStart, expanded as systemd does from env, with the
    token file at token."""
    argv = []
    for word in svc["ExecStart"].split():
        m = re.fullmatch(r"\$\{(\w+)\}|\$(\w+)", word)
        if m and m.group(1):
            argv.append(env[m.group(1)])
        elif m:
            argv.extend(env[m.group(2)].split())
        else:
            argv.append(word.replace(TOKEN_FILE, token))
    return argv


def syscall_set(names):
    """The system calls of a SystemCallFilter= value, groups expanded."""
    out = set()
    for name in names.split():
        if not name.startswith("@"):
            out.add(name)
            continue
        p = run(["systemd-analyze", "syscall-filter", name])
        assert p.returncode == 0, p.stderr
        for line in p.stdout.splitlines()[1:]:
            w = line.strip()
            if w and not w.startswith("#"):
                out |= syscall_set(w)
    return out


def free_uid():
    """A uid that no user has: the service user of a test run."""
    for uid in range(64100, 64200):
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid
    raise AssertionError("no free uid")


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
        usage = run([procs.QUARRYLOG, "-h"], timeout=30 * procs.SLOW).stderr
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
            p = run([procs.QUARRYLOG, "-I", transcript, "-w", log], timeout=30 * procs.SLOW)
            self.assertEqual(p.returncode, 0, p.stderr)
            p = run([procs.QUARRYLOG, "-r", log], timeout=30 * procs.SLOW)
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
                    p = run([procs.AGENT, "-N", path, "-h"], timeout=30 * procs.SLOW)
                    self.assertEqual(p.returncode, 0, p.stderr)
                    self.assertTrue(p.stderr.startswith("Usage: zel-agent"), p.stderr)


@unittest.skipUnless(shutil.which("cpack") and shutil.which("dpkg-deb"),
                     "cpack or dpkg-deb not installed: no Debian package can be built")
class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="zel-package-")
        p = run(["cpack", "-G", "DEB", "-B", os.path.join(cls.tmp, "out"),
                 "--config", os.path.join(procs.BUILD, "CPackConfig.cmake")],
                cwd=procs.BUILD, timeout=180)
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
        for prog in ("zel-agent", "quarrylog"):
            with self.subTest(program=prog):
                p = run([self.rooted("/usr/bin/" + prog), "-V"], timeout=30 * procs.SLOW)
                self.assertEqual(p.returncode, 0, p.stderr)
                if prog == "zel-agent" and agent_has_usage() is None:
                    self.skipTest("zel-agent prints no version yet; only its exit status checked")
                lines = p.stderr.splitlines()
                self.assertEqual(len(lines), 2, p.stderr)
                self.assertRegex(lines[0], r"^%s \(%s \(rev [^()\s]+\)\)$"
                                 % (prog, re.escape(self.control["Version"])))
                self.assertRegex(lines[1], r"(?i)copyright")

    def test_packaged_quarrylog_is_the_built_one(self):
        example = os.path.join(SOURCE, "examples", "example.txt")
        built = run([procs.QUARRYLOG, "-I", example], timeout=30 * procs.SLOW)
        packaged = run([self.rooted("/usr/bin/quarrylog"), "-I", example], timeout=30 * procs.SLOW)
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
        self.assertTrue(os.path.isfile(self.rooted(UNIT)))
        # What Debian asks of every package: the changelog of this version
        # (a native one, so changelog.gz) and the copyright.
        with gzip.open(self.rooted("/usr/share/doc/zel-agent/changelog.gz"), "rt") as f:
            self.assertRegex(f.readline(), r"^zel-agent \(%s\) "
                             % re.escape(self.control["Version"]))
        with open(self.rooted("/usr/share/doc/zel-agent/copyright")) as f:
            self.assertRegex(f.read(), r"Copyright \(c\) \d{4} ")
        self.assertNotRegex(self.control["Maintainer"], r"localhost|<root@")
        # The unit's user is the one its sysusers.d file makes.
        with open(self.rooted("/usr/lib/sysusers.d/zel-agent.conf")) as f:
            users = re.findall(r"^u\s+(\S+)", f.read(), re.M)
        self.assertEqual(users, [unit_config(self.rooted(UNIT))["Service"]["User"]])
        # No configuration file is shipped: the administrator's are left alone.
        self.assertFalse(os.path.exists(self.rooted("/etc")))

    def test_nginx_module_in_debians_layout(self):
        """Where Debian's nginx finds a module, with its load_module line,
        for the nginx ABI it was built for."""
        if not os.path.exists(nginx.ZEL_MODULE):
            self.skipTest("%s not built (scripts/setup.sh installs nginx-dev)" % nginx.ZEL_MODULE)
        so = self.rooted("/usr/lib/nginx/modules/ngx_http_zel_module.so")
        self.assertTrue(os.path.isfile(so))
        with open(self.rooted("/usr/share/nginx/modules-available/mod-http-zel.conf")) as f:
            self.assertEqual(f.read(), "load_module modules/ngx_http_zel_module.so;\n")
        with open("/usr/share/nginx/src/debian/libnginx-mod.abisubstvars") as f:
            abi = re.search(r"^nginx:abi=(\S+)", f.read(), re.M).group(1)
        self.assertIn(abi, self.depends())
        # The stripped copy still loads into this nginx.
        with tempfile.TemporaryDirectory(prefix="zel-module-") as d:
            conf = os.path.join(d, "nginx.conf")
            with open(conf, "w") as f:
                f.write("load_module %s;\npid %s/pid;\nevents {}\nhttp {\n"
                        "    map $zel_client_zel$zel_foreign_zel$zel_authorization $x { }\n}\n"
                        % (so, d))
            p = run(nginx.nginx_argv(d, conf, "-t", "-q"))
            self.assertEqual((p.returncode, p.stderr), (0, ""))

    def test_lintian_reports_no_error(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian not installed (scripts/setup.sh installs it)")
        p = run(["lintian", "--tag-display-limit", "0", self.deb], timeout=600)
        errors = [l for l in p.stdout.splitlines() if l.startswith("E:")]
        self.assertEqual((p.returncode, errors), (0, []), p.stdout + p.stderr)

    def test_shipped_binaries_are_hardened(self):
        """Debian's hardening flags: PIE, full RELRO, a stack protector and
        the fortified libc calls, read from the ELF files as lintian does."""
        with open(os.path.join(procs.BUILD, "CMakeCache.txt")) as f:
            if "ZEL_SANITIZE:STRING=none" not in f.read():
                self.skipTest("a sanitizer build is not what ships")
        for prog in ("zel-agent", "zel-nginx-log", "zel-nginx-conf", "quarrylog"):
            path = self.rooted("/usr/bin/" + prog)
            with self.subTest(prog=prog):
                head = run(["readelf", "-h", "-l", "-d", path]).stdout
                syms = run(["readelf", "--dyn-syms", "-W", path]).stdout
                self.assertRegex(head, r"Type:\s+DYN")
                self.assertIn("GNU_RELRO", head)
                self.assertRegex(head, r"\(FLAGS\)\s+BIND_NOW")
                self.assertIn("__stack_chk_fail", syms)
                self.assertRegex(syms, r"__\w+_chk\b(?<!__stack_chk)")

    def test_pages_point_only_at_pages_shipped(self):
        """Every page of ours that a manual page names is in the package."""
        pages = sorted(f for f in os.listdir(DOCS) if re.fullmatch(r"[\w.-]+\.[1-9]", f))
        for page in pages:
            with open(os.path.join(DOCS, page)) as f:
                text = f.read().replace("\\-", "-")
            refs = re.findall(r"^\.BR\s+([\w.-]+)\s+\((\d)\)", text, re.M)
            refs += re.findall(r"\\fB([\w.-]+)\\f[RP]\((\d)\)", text)
            for name, sect in sorted(set(refs)):
                if not re.match(r"zel|quarry", name) and name + "." + sect not in pages:
                    continue
                with self.subTest(page=page, points_at="%s(%s)" % (name, sect)):
                    self.assertTrue(os.path.isfile(self.rooted(
                        "/usr/share/man/man%s/%s.%s.gz" % (sect, name, sect))))

    def test_dependencies_cover_every_linked_library(self):
        deps = self.depends()
        names = [d.split()[0] for d in self.control["Depends"].split(",")]
        self.assertEqual(len(names), len(deps), "named twice: " + self.control["Depends"])
        # The unit reloads with /bin/kill.
        self.assertTrue({"libc6", "libcurl4", "procps"} <= deps, deps)
        for binary in ("/usr/bin/zel-agent", "/usr/bin/quarrylog", "/usr/bin/zel-nginx-log"):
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
        unit = self.rooted(UNIT)
        c = unit_config(unit)
        svc = c["Service"]
        self.assertIn(svc.get("Type", "simple"), ("simple", "exec"))
        exec_start = shlex.split(svc["ExecStart"])
        self.assertEqual(exec_start[0], "/usr/bin/zel-agent")
        self.assertNotIn("-D", exec_start)
        self.assertEqual(svc["ExecReload"], "/bin/kill -HUP $MAINPID")
        self.assertEqual(svc["Restart"], "on-failure")
        # Optional, and its defaults in the unit: a plain install, which
        # creates no option file, can start the unit.
        self.assertEqual(svc["EnvironmentFile"], "-/etc/default/zel-agent")
        defaults = dict(v.split("=", 1) for v in shlex.split(svc["Environment"]))
        self.assertEqual(defaults, default_options(
            self.rooted("/usr/share/zel-agent/zel-agent.default")))
        self.assertEqual(c["Install"]["WantedBy"], "multi-user.target")
        with open(unit) as f:
            self.assertNotRegex(f.read(), r"-T\b", "a token in a world-readable unit")
        # The token comes from the service user's own file, not from the
        # environment.
        self.assertEqual(exec_start[1:5], ["-N", "${ZEL_NODE_FILE}",
                                           "-p", "token_file=" + TOKEN_FILE])

    def test_unit_is_sandboxed(self):
        svc = unit_config(self.rooted(UNIT))["Service"]
        self.assertEqual((svc["User"], svc["Group"]), (SERVICE_USER, SERVICE_USER))
        self.assertEqual(svc["ProtectSystem"], "strict")
        self.assertEqual(svc["NoNewPrivileges"], "yes")
        self.assertEqual(svc["CapabilityBoundingSet"], "")
        # The directories it may write are the default status file's and
        # that of its read position.
        self.assertEqual(svc["RuntimeDirectory"], "zel-agent")
        self.assertEqual(svc["StateDirectory"], "zel-agent")
        opts = default_options(self.rooted("/usr/share/zel-agent/zel-agent.default"))
        status = opts["ZEL_AGENT_OPTS"].split()
        self.assertTrue(status[status.index("-s") + 1].startswith("/run/zel-agent/"), status)
        self.assertIn("position_file=/var/lib/zel-agent/position", status)
        self.assertNotIn("ReadWritePaths", svc)
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze not installed (Debian package systemd, which "
                          "scripts/setup.sh installs): the unit was not verified")
        # Checked against the unpacked binary, since /usr/bin may not have one.
        with open(self.rooted(UNIT)) as f:
            text = f.read().replace("/usr/bin/zel-agent", self.rooted("/usr/bin/zel-agent"))
        check = os.path.join(self.tmp, "zel-agent.service")
        with open(check, "w") as f:
            f.write(text)
        p = run(["systemd-analyze", "verify", "--man=no", check])
        self.assertEqual(p.stdout + p.stderr, "")
        # systemd's own rating of the sandbox: exposure at most 2.5 of 10.
        p = run(["systemd-analyze", "security", "--offline=yes", "--threshold=25",
                 "--no-pager", check])
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_log_source_unit_per_instance(self):
        unit = self.rooted(LOG_UNIT)
        svc = unit_config(unit)["Service"]
        agent = unit_config(self.rooted(UNIT))["Service"]
        self.assertEqual(svc["Restart"], "on-failure")
        self.assertEqual((svc["User"], svc["Group"]), ("www-data", "www-data"))
        self.assertEqual(svc["EnvironmentFile"], "-/etc/default/zel-nginx-log-%i")
        # The agent's sandbox, but for what its work differs in: no network
        # at all, the live log's and the state file's directories, and the
        # umask that lets the live log's group read it, and the agent's room for
        # kept connections.
        differ = {"User", "Group", "Environment", "EnvironmentFile", "ExecStartPre",
                  "ExecStart", "ExecReload", "RestartSec", "RuntimeDirectory",
                  "RuntimeDirectoryMode", "StateDirectory", "StateDirectoryMode",
                  "RestrictAddressFamilies", "UMask", "LimitNOFILE"}
        for key, value in agent.items():
            if key not in differ:
                with self.subTest(key=key):
                    self.assertEqual(svc.get(key), value)
        self.assertEqual(svc["RestrictAddressFamilies"], "AF_UNIX")
        self.assertEqual(svc["UMask"], "0027")
        self.assertEqual(svc["PrivateNetwork"], "yes")
        self.assertEqual(svc["StateDirectory"].split(), ["quarry/%i", "zel-nginx-log"])
        # The unit's command line, with the instance a directory of the test
        # and the default options' paths moved into it, is the binary's:
        # it converts a log once and keeps its position.
        tmp = tempfile.mkdtemp(prefix="zel-logunit-", dir=self.tmp)
        live = os.path.join(tmp, "live")
        os.mkdir(live, 0o750)
        access = os.path.join(tmp, "zel.log")
        with open(access, "w") as f:
            f.write("not a line of the format\n")
        pos = os.path.join(tmp, "x.pos")
        argv = []
        for word in shlex.split(svc["ExecStart"]):
            if word == "$ZEL_NGINX_LOG_OPTS":
                opts = dict(v.split("=", 1) for v in shlex.split(svc["Environment"]))
                argv += opts["ZEL_NGINX_LOG_OPTS"].split()
            else:
                argv.append(word)
        self.assertEqual(argv[:11], ["/usr/bin/zel-nginx-log", "-n", "%i", "-p",
                                     "/var/lib/zel-nginx-log/%i.pos",
                                     "-s", "/run/zel-nginx-log/%i/status",
                                     "-m", "/run/zel-nginx-log/%i/metrics.prom", "-i", "15"])
        self.assertEqual(argv[11::2], ["-f", "-c"])
        # The files of the counters in the instance's own runtime directory,
        # which a scraper may read; the check before the start sees the
        # same command line.
        self.assertEqual((svc["RuntimeDirectory"], svc["RuntimeDirectoryMode"]),
                         ("zel-nginx-log/%i", "0755"))
        pre = shlex.split(svc["ExecStartPre"])
        self.assertEqual(pre[:2], ["/usr/bin/zel-nginx-log", "-K"])
        self.assertEqual(pre[2:], shlex.split(svc["ExecStart"])[1:])
        metrics = os.path.join(tmp, "metrics.prom")
        argv = [self.rooted(argv[0]), "-n", live, "-p", pos, "-m", metrics, "-f", access,
                "-c", tmp, "-b", "-d"]
        if os.geteuid() == 0:
            argv += ["-u", "nobody"]
            os.chown(live, pwd.getpwnam("nobody").pw_uid, -1)
            os.chown(tmp, pwd.getpwnam("nobody").pw_uid, -1)
        p = run(argv[:1] + ["-K"] + argv[1:], timeout=30 * procs.SLOW)
        self.assertEqual((p.returncode, p.stdout), (0, "zel-nginx-log: configuration OK\n"),
                         p.stderr)
        p = run(argv, timeout=30 * procs.SLOW)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertIn("refused 1", p.stdout)
        with open(metrics) as f:
            self.assertIn('zel_nginx_log_lines_refused_total{live_log="%s",reason="not_json"} 1'
                          % os.path.join(live, "qsl.log"), f.read())
        with open(pos) as f:
            self.assertIn("access %d %d 25\n" % (os.stat(access).st_dev, os.stat(access).st_ino),
                          f.read())
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze not installed (Debian package systemd, which "
                          "scripts/setup.sh installs): the unit was not verified")
        with open(unit) as f:
            text = f.read().replace("/usr/bin/zel-nginx-log", self.rooted("/usr/bin/zel-nginx-log"))
        check = os.path.join(tmp, "zel-nginx-log@.service")
        with open(check, "w") as f:
            f.write(text)
        os.symlink(check, os.path.join(tmp, "zel-nginx-log@nginx.service"))
        p = run(["systemd-analyze", "verify", "--man=no",
                 os.path.join(tmp, "zel-nginx-log@nginx.service")])
        self.assertEqual(p.stdout + p.stderr, "")
        p = run(["systemd-analyze", "security", "--offline=yes", "--threshold=25",
                 "--no-pager", os.path.join(tmp, "zel-nginx-log@nginx.service")])
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)

    def test_service_command_line_loads_the_example(self):
        if agent_has_usage() is None:
            self.skipTest("zel-agent does not parse its command line yet")
        # Expand the unit's command line as systemd does, from the default options.
        env = default_options(self.rooted("/usr/share/zel-agent/zel-agent.default"))
        self.assertNotIn("-D", env["ZEL_AGENT_OPTS"].split())
        # The default options do not hold the token, nor list -T among the
        # useful options; they name the token file.
        self.assertNotIn("-T", env["ZEL_AGENT_OPTS"])
        with open(self.rooted("/usr/share/zel-agent/zel-agent.default")) as f:
            text = f.read()
        self.assertNotRegex(text, r"(?m)^#\s+-T\b")
        self.assertIn(TOKEN_FILE, text)
        env["ZEL_NODE_FILE"] = self.rooted("/usr/share/doc/zel-agent/examples/nodes.conf")
        svc = unit_config(self.rooted(UNIT))["Service"]
        token = os.path.join(self.tmp, "token")
        argv = exec_start(svc, env, token)
        argv[0] = self.rooted(argv[0])
        # Without the token file the service does not start, and says why.
        p = run(argv + ["-m", "node-a"], timeout=30 * procs.SLOW)
        self.assertEqual((p.returncode, p.stderr), (1, "Error: Token file %s: cannot open: "
                                                       "No such file or directory\n" % token))
        fd = os.open(token, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, b"s3cret\n")
        os.close(fd)
        # A stray argument is refused only once the file loaded and node-a was
        # found in it, so the run stops there, before the agent starts.
        p = run(argv + ["-m", "node-a", "stray"], timeout=30 * procs.SLOW)
        self.assertEqual(p.returncode, 1)
        self.assertIn("Usage: zel-agent", p.stderr)
        self.assertNotIn("parse error", p.stderr)
        self.assertNotIn("Could not", p.stderr)
        self.assertNotIn("Token file", p.stderr)

    def serve_unprivileged(self, trace=None):
        """The packaged agent with the unit's command line, as the unit runs
        it: a user of its own with no capabilities and no new privileges, its
        token file its own (mode 0600), the node file and the live log
        root's, the runtime directory its own. A request is replicated, the
        node file reloaded, and the agent stopped. Returns the runtime
        directory and the agent's standard error; with trace, under strace."""
        if os.geteuid() != 0 or not shutil.which("setpriv"):
            self.skipTest("needs root and setpriv to run the agent as another user")
        uid = free_uid()
        base = tempfile.mkdtemp(prefix="service-", dir=self.tmp)
        # That user reaches the unpacked binary and the files through these.
        os.chmod(self.tmp, 0o755)
        os.chmod(base, 0o755)
        etc, inst, rundir, statedir = (os.path.join(base, d)
                                       for d in ("etc", "inst", "run", "state"))
        for d in (etc, inst, rundir, statedir):
            os.mkdir(d, 0o755)
        os.chown(rundir, uid, uid)
        os.chown(statedir, uid, uid)
        token = os.path.join(etc, "token")
        fd = os.open(token, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(fd, b"s3cret\n")
        os.close(fd)
        os.chown(token, uid, uid)
        live = os.path.join(inst, "qsl.log")
        with open(live, "wb") as f:
            f.write(records.encode_log([]))
        status = os.path.join(rundir, "status")
        err_path = os.path.join(base, "stderr")
        with peers.Peer() as peer, open(err_path, "wb") as err:
            env = default_options(self.rooted("/usr/share/zel-agent/zel-agent.default"))
            env["ZEL_NODE_FILE"] = records.node_file(os.path.join(etc, "nodes.conf"), [
                ("here", [("self", "127.0.0.1:1"), ("peer", peer.url)])])
            env["ZEL_AGENT_OPTS"] = env["ZEL_AGENT_OPTS"].replace(
                "/run/zel-agent", rundir).replace("/var/lib/zel-agent", statedir)
            argv = exec_start(unit_config(self.rooted(UNIT))["Service"], env, token)
            argv[0] = self.rooted(argv[0])
            cmd = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
                   "--no-new-privs", "--inh-caps=-all", "--bounding-set=-all"]
            cmd += argv + ["-m", "self", "-n", inst, "-p", "stat_intvl=0"]
            if trace:
                cmd = ["strace", "-f", "-qq", "-s", "4096", "-o", trace] + cmd
            proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=err, env=procs.agent_env())
            pid = proc.pid
            try:
                # Under strace the agent is its child; strace forks short-lived
                # children of its own first, to probe the kernel.
                if trace:
                    agent_exe = os.path.realpath(argv[0])

                    def agent_child():
                        with open("/proc/%d/task/%d/children" % (proc.pid, proc.pid)) as f:
                            kids = f.read().split()
                        for k in kids:
                            try:
                                if os.readlink("/proc/%s/exe" % k) == agent_exe:
                                    return int(k)
                            except OSError:
                                pass
                        return None
                    self.assertTrue(procs.wait_for(agent_child, 30))
                    pid = agent_child()
                # It follows the live log from its end: append until one arrives.
                qxid = [10]

                def replicated():
                    with open(live, "ab") as f:
                        f.write(records.encode_log(records.client_request(
                            qxid[0], qxid[0] + 1, url="/svc/%d" % qxid[0]), header=False))
                    qxid[0] += 2
                    return peer.wait_requests(1, 0.2)
                self.assertTrue(procs.wait_for(replicated, 60), "nothing replicated")
                self.assertEqual(peer.requests[0].header("zel-token"), "s3cret")
                self.assertTrue(procs.wait_for(
                    lambda: (records.status_int(status, "n_req_total") or 0) >= 1, 30))
                os.kill(pid, signal.SIGHUP)
                self.assertTrue(procs.wait_for(
                    lambda: records.status_int(status, "n_reload_total") == 1, 30))
                os.kill(pid, signal.SIGTERM)
                self.assertEqual(proc.wait(60 * procs.SLOW), 0)
            finally:
                # strace killed leaves its tracee running.
                if pid != proc.pid and os.path.exists("/proc/%d" % pid):
                    os.kill(pid, signal.SIGKILL)
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
        st = os.stat(status)
        self.assertEqual((st.st_uid, records.status_int(status, "n_reload_failed"),
                          records.status_int(status, "n_req_failed")), (uid, 0, 0))
        with open(err_path) as f:
            return rundir, f.read()

    def test_agent_runs_as_the_unit_runs_it(self):
        rundir, err = self.serve_unprivileged()
        self.assertNotIn("Error", err)

    def test_agent_stays_in_the_unit_sandbox(self):
        """Every system call the agent makes is one the unit's filter allows,
        its sockets are of the families it allows, and it writes nothing but
        its status file and its read position (ProtectSystem=strict leaves it no
        other place)."""
        if not shutil.which("strace"):
            self.skipTest("strace not installed (scripts/setup.sh installs it)")
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze not installed (Debian package systemd): "
                          "the unit's system call filter cannot be read")
        if procs.SANITIZE != "none":
            self.skipTest("sanitizer runtimes make system calls of their own")
        trace = os.path.join(self.tmp, "strace-%d" % os.getpid())
        rundir, err = self.serve_unprivileged(trace)
        with open(trace) as f:
            lines = f.read().splitlines()
        agent = re.escape(self.rooted("/usr/bin/zel-agent"))
        start = next(i for i, l in enumerate(lines)
                     if re.match(r'\d+ +execve\("%s", .* = 0$' % agent, l))
        calls, families, written = set(), set(), set()
        for line in lines[start + 1:]:
            m = re.match(r"\d+ +(?:<\.\.\. (\w+) resumed>|(\w+)\()", line)
            if m:
                calls.add(m.group(1) or m.group(2))
            families.update(re.findall(r"\bsocket\((AF_\w+)", line))
            m = re.search(r'\bopenat\(AT_FDCWD, "([^"]*)", (\w[\w|]*)', line)
            if m and re.search(r"O_WRONLY|O_RDWR|O_CREAT|O_TRUNC", m.group(2)):
                written.add(m.group(1))
            m = re.search(r'\b(?:rename|unlink|mkdir|rmdir)\("([^"]*)"(?:, "([^"]*)")?', line)
            if m:
                written.update(x for x in m.groups() if x)
        unit = self.rooted(UNIT)
        allowed, denied = set(), set()
        for value in unit_values(unit, "SystemCallFilter"):
            if value.startswith("~"):
                denied |= syscall_set(value[1:])
            else:
                allowed |= syscall_set(value)
        self.assertTrue(calls >= {"openat", "connect", "rename"}, sorted(calls))
        self.assertEqual(sorted(calls - (allowed - denied)), [])
        self.assertTrue(families)
        self.assertLessEqual(families, set(" ".join(
            unit_values(unit, "RestrictAddressFamilies")).split()))
        # Its status file and its read position.
        state = os.path.join(os.path.dirname(rundir), "state")
        self.assertEqual(sorted(w for w in written
                                if not w.startswith((rundir + "/", state + "/", "/dev/"))), [])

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
        if not shutil.which("systemd-sysusers"):
            self.skipTest("systemd-sysusers not installed (Debian package systemd): "
                          "no service user can be made under a scratch root")
        # First install: the service user, the option file, root only; no token.
        root = self.scratch_root()
        err = self.maintainer(root, "postinst", "configure", "")
        with open(os.path.join(root, "etc/passwd")) as f:
            users = {l.split(":")[0]: l.split(":") for l in f.read().splitlines()}
        ids = (int(users[SERVICE_USER][2]), int(users[SERVICE_USER][3]))
        self.assertNotEqual(ids, (0, 0))
        defaults = os.path.join(root, "etc/default/zel-agent")
        self.assertEqual(os.stat(defaults).st_mode & 0o7777, 0o600)
        # The access log's rotation keeps it from others.
        rotate = os.path.join(root, "etc/logrotate.d/zel-nginx")
        with open(rotate) as f:
            self.assertRegex(f.read(), r"(?m)^\s*create 0640 ")
        self.assertTrue(os.path.isdir(os.path.join(root, "etc/zel-agent")))
        self.assertFalse(os.path.lexists(os.path.join(root, TOKEN_FILE.lstrip("/"))))
        self.assertIn("/etc/zel-agent/token", err)
        with open(defaults) as f:
            self.assertNotRegex(f.read(), r"(?m)^[^#]*-T")
        # The option file of an older version with -T: its token moves, once.
        token = os.path.join(root, TOKEN_FILE.lstrip("/"))
        # The -T goes out of the option file (the agent refuses it beside the
        # token file), the rest of the file stays.
        taken = "# -T taken out by the package: the token is in /etc/zel-agent/token\n"
        for opts, want, left in [
                ('"-t off -T s3cret-old -s /run/zel-agent/status"', "s3cret-old",
                 '"-t off -s /run/zel-agent/status"'),
                ("'-Ts3cret-glued -v 1'", "s3cret-glued", "'-v 1'"),
                ('"-T first -T s3cret-last"', "s3cret-last", '""'),
                ('"-t off"', None, None)]:
            with self.subTest(opts=opts):
                if os.path.exists(token):
                    os.unlink(token)
                older = "# older\nZEL_NODE_FILE=/etc/zel-agent/nodes.conf\n"
                with open(defaults, "w") as f:
                    f.write(older + "ZEL_AGENT_OPTS=%s\n" % opts)
                err = self.maintainer(root, "postinst", "configure", "2.9.0")
                with open(defaults) as f:
                    kept = f.read()
                if want is None:
                    self.assertFalse(os.path.lexists(token))
                    self.assertEqual(kept, older + "ZEL_AGENT_OPTS=%s\n" % opts)
                    continue
                st = os.stat(token)
                self.assertEqual((st.st_mode & 0o7777, st.st_uid, st.st_gid), (0o600,) + ids)
                with open(token) as f:
                    self.assertEqual(f.read(), want + "\n")
                self.assertIn("-T taken out of /etc/default/zel-agent", err)
                self.assertEqual(kept, older + taken + "ZEL_AGENT_OPTS=%s\n" % left)
                st = os.stat(defaults)
                self.assertEqual((st.st_mode & 0o7777, st.st_uid), (0o600, 0))
                # The agent takes it, with what the option file still gives.
                p = run([self.rooted("/usr/bin/zel-agent"), "-p", "token_file=" + token,
                         "-N", self.rooted("/usr/share/doc/zel-agent/examples/nodes.conf"),
                         "-m", "node-a"] + left[1:-1].split() + ["-h"], timeout=30 * procs.SLOW)
                self.assertEqual(p.returncode, 0, p.stderr)
        # A -T that an older version moved and left behind goes too; one
        # with another token is the administrator's to settle.
        for tok, gone in (("s3cret-last", True), ("s3cret-other", False)):
            with self.subTest(left_behind=tok):
                with open(defaults, "w") as f:
                    f.write("ZEL_AGENT_OPTS=\"-v 1 -T %s\"\n" % tok)
                err = self.maintainer(root, "postinst", "configure", "3.0.0")
                with open(defaults) as f:
                    self.assertEqual(f.read(), taken + 'ZEL_AGENT_OPTS="-v 1"\n' if gone
                                     else 'ZEL_AGENT_OPTS="-v 1 -T %s"\n' % tok)
                self.assertEqual("refuses both" in err, not gone, err)
                with open(token) as f:
                    self.assertEqual(f.read(), "s3cret-last\n")
        with open(defaults, "w") as f:
            f.write("# older\nZEL_AGENT_OPTS=\"-t off\"\n")
        # An existing token file and option file are the administrator's.
        with open(token, "w") as f:
            f.write("mine\n")
        os.chmod(token, 0o600)
        self.maintainer(root, "postinst", "configure", "3.0.0")
        with open(token) as f:
            self.assertEqual(f.read(), "mine\n")
        with open(defaults) as f:
            self.assertIn("older", f.read())
        # A token file of root, as older versions had it, goes to the service
        # user, which must read it; one of another owner is left alone.
        for owner, want in (((0, 0), ids), ((12345, 12345), (12345, 12345))):
            with self.subTest(owner=owner):
                os.chown(token, *owner)
                err = self.maintainer(root, "postinst", "configure", "3.0.0")
                st = os.stat(token)
                self.assertEqual((st.st_uid, st.st_gid, st.st_mode & 0o7777), want + (0o600,))
                self.assertEqual("now belongs to zel-agent" in err, owner == (0, 0), err)
        # A second configure makes no second user.
        with open(os.path.join(root, "etc/passwd")) as f:
            self.assertEqual([l.split(":")[0] for l in f.read().splitlines()].count(SERVICE_USER), 1)
        # Purge takes the token along with the option file.
        self.maintainer(root, "postrm", "remove")
        self.assertTrue(os.path.exists(token))
        self.maintainer(root, "postrm", "purge")
        self.assertFalse(os.path.lexists(token))
        self.assertFalse(os.path.lexists(defaults))
        self.assertFalse(os.path.lexists(os.path.join(root, "etc/zel-agent")))

    def sandboxed(self, box, *cmd):
        """Runs cmd as root on this machine as it is, as if systemd ran it, in
        a mount namespace of its own: /etc, /usr and /var are overlays whose
        changes stay in box, /run is empty but for /run/systemd/system, and
        systemctl and deb-systemd-invoke are stubs that note their calls in
        box/calls. Nothing of it reaches the machine."""
        script = r"""
set -eu
b=$1; shift
for d in etc usr var; do
	mkdir -p "$b/$d.up" "$b/$d.work"
	mount -t overlay overlay -o "lowerdir=/$d,upperdir=$b/$d.up,workdir=$b/$d.work" "/$d"
done
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/system /run/lock
for c in systemctl deb-systemd-invoke; do
	printf '#!/bin/sh\necho "%s $*" >> "%s/calls"\n' "$c" "$b" > "/usr/bin/$c"
	chmod 755 "/usr/bin/$c"
done
exec "$@"
"""
        return run(["unshare", "--mount", "--propagation", "private",
                    "sh", "-c", script, "sh", box] + list(cmd), timeout=300,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive",
                            PATH="/usr/sbin:/usr/bin:/sbin:/bin"))

    def test_dpkg_install_upgrade_remove_purge(self):
        """dpkg itself, on this machine in a sandbox: a first install makes
        the user and starts nothing (the service needs its token first); an
        upgrade hands root's token to the user and restarts the service if
        it runs; a removal stops it; a purge takes token and options."""
        if os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a sandbox to install into")
        with open("/proc/filesystems") as f:
            if "overlay" not in f.read():
                self.skipTest("no overlay file system for a sandbox to install into")
        box = tempfile.mkdtemp(prefix="sandbox-", dir=self.tmp)

        def step(cmd):
            p = self.sandboxed(box, "sh", "-ec", cmd)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            calls = os.path.join(box, "calls")
            done = []
            if os.path.exists(calls):
                with open(calls) as f:
                    done = f.read().splitlines()
                os.unlink(calls)
            return p.stdout.splitlines(), done

        deb = shlex.quote(self.deb)
        out, calls = step("dpkg -i %s >/dev/null; id -un zel-agent; "
                          "stat -c '%%U %%a' /etc/default/zel-agent; "
                          "test ! -e /etc/zel-agent/token && echo no token" % deb)
        self.assertEqual(out, ["zel-agent", "root 600", "no token"])
        self.assertEqual(calls, ["systemctl --system daemon-reload"])
        # The token file of an older version, root's, then the upgrade.
        out, calls = step("install -m 0600 /dev/null /etc/zel-agent/token; "
                          "echo s3cret > /etc/zel-agent/token; dpkg -i %s >/dev/null; "
                          "stat -c '%%U:%%G %%a' /etc/zel-agent/token" % deb)
        self.assertEqual(out, ["zel-agent:zel-agent 600"])
        # (the old version's postrm reloads systemd too)
        self.assertEqual(calls[-2:], ["systemctl --system daemon-reload",
                                      "deb-systemd-invoke try-restart zel-agent.service"])
        self.assertFalse([c for c in calls if "stop" in c or " start" in c], calls)
        out, calls = step("dpkg -r zel-agent >/dev/null; cat /etc/zel-agent/token")
        self.assertEqual(out, ["s3cret"])
        self.assertEqual(calls[0], "deb-systemd-invoke stop zel-agent.service")
        out, calls = step("dpkg -P zel-agent >/dev/null; ls -A /etc/zel-agent 2>&1 || true; "
                          "test ! -e /etc/default/zel-agent && echo no options; "
                          "test ! -e /etc/logrotate.d/zel-nginx && echo no rotation; "
                          "id -un zel-agent")
        self.assertEqual(out[-3:], ["no options", "no rotation", "zel-agent"])
        self.assertNotIn("token", " ".join(out))
        self.assertNotIn("deb-systemd-invoke stop zel-agent.service", calls)


class PlainInstall(unittest.TestCase):
    def test_install_under_a_prefix(self):
        with tempfile.TemporaryDirectory(prefix="zel-install-") as tmp:
            prefix = os.path.join(tmp, "opt")
            p = run(["cmake", "--install", procs.BUILD, "--prefix", prefix], timeout=120)
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            for path in ("bin/zel-agent", "bin/quarrylog", "share/man/man1/zel-agent.1.gz",
                         "share/man/man1/quarrylog.1.gz", "share/man/man5/nodes.conf.5.gz",
                         "share/doc/zel-agent/examples/nodes.conf",
                         "share/zel-agent/zel-agent.default"):
                self.assertTrue(os.path.isfile(os.path.join(prefix, path)), path)
            # nginx's files name each other under the prefix, not /usr/share.
            ngx = os.path.join(prefix, "share/zel-agent/nginx")
            with open(os.path.join(ngx, "zel-log.conf")) as f:
                text = f.read()
            self.assertIn("js_import zel_log from %s/zel.js;" % ngx, text)
            self.assertNotIn("/usr/share/zel-agent", text)
            self.assertTrue(os.path.isfile(os.path.join(ngx, "zel.js")))
            svc = unit_config(os.path.join(prefix, "lib/systemd/system/zel-agent.service"))
            binary = svc["Service"]["ExecStart"].split()[0]
            self.assertEqual(binary, os.path.join(prefix, "bin/zel-agent"))
            self.assertEqual(run([binary, "-V"], timeout=30 * procs.SLOW).returncode, 0)
            # man finds the installed pages through the prefix.
            p = run(["man", "-M", os.path.join(prefix, "share/man"), "-w", "5", "nodes.conf"])
            self.assertEqual(p.stdout.strip(),
                             os.path.join(prefix, "share/man/man5/nodes.conf.5.gz"))
            # The unit starts without the option file, which only the
            # package creates.
            self.assertTrue(svc["Service"]["EnvironmentFile"].startswith("-"))
            if shutil.which("systemd-analyze"):
                unit = os.path.join(prefix, "lib/systemd/system/zel-agent.service")
                p = run(["systemd-analyze", "verify", "--man=no", unit])
                self.assertEqual(p.stdout + p.stderr, "")

    def test_plain_install_makes_its_user_with_sysusers(self):
        """Under /usr/local, where systemd-sysusers looks: it makes the unit's
        user from the installed file (here under a scratch root)."""
        if not shutil.which("systemd-sysusers"):
            self.skipTest("systemd-sysusers not installed (Debian package systemd)")
        with tempfile.TemporaryDirectory(prefix="zel-install-") as root:
            p = run(["cmake", "--install", procs.BUILD, "--prefix", "/usr/local"], timeout=120,
                    env=dict(os.environ, DESTDIR=root))
            self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
            self.assertTrue(os.path.isfile(os.path.join(root, "usr/local/lib/sysusers.d/zel-agent.conf")))
            svc = unit_config(os.path.join(root, "usr/local", UNIT[len("/usr/"):]))["Service"]
            self.assertEqual(svc["ExecStart"].split()[0], "/usr/local/bin/zel-agent")
            os.mkdir(os.path.join(root, "etc"))
            p = run(["systemd-sysusers", "--root=" + root])
            self.assertEqual(p.returncode, 0, p.stderr)
            with open(os.path.join(root, "etc/passwd")) as f:
                self.assertEqual([l.split(":")[0] for l in f], [svc["User"]])


if __name__ == "__main__":
    unittest.main()
