"""The log tool on real files, pipes, FIFOs and live logs."""

import os
import random
import shutil
import signal
import struct
import subprocess
import tempfile
import threading
import time
import unittest

from zeltest.records import TAGS as TAG_NUMBERS

BUILD = os.environ.get("ZEL_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
QL = os.path.join(BUILD, "bin", "quarrylog")
SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
EXAMPLE = os.path.join(SRC, "examples", "example.txt")
HEADER = b"QSLF" + struct.pack("<I", 1)

TAGS = {"Debug": 1, "ReqURL": 16, "Begin": 240, "End": 241, "Link": 242, "Overflow": 243}


def rec(qxid, tag, payload=b""):
    """One binary record."""
    if isinstance(tag, str):
        tag = TAGS[tag]
    if isinstance(payload, str):
        payload = payload.encode()
    data = payload + b"\0"
    data += b"\0" * (-len(data) % 4)
    return struct.pack("<II", tag << 24 | (len(payload) + 1), qxid) + data


def run(args, input=None, timeout=120):
    return subprocess.run([QL] + args, input=input, capture_output=True, timeout=timeout)


def wait_until(pred, timeout=20.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.01)
    return pred()


def read_text(path):
    with open(path) as f:
        return f.read()


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def transcript_lines(path):
    with open(path) as f:
        return [l.rstrip("\n") for l in f if l.strip() and not l.lstrip().startswith("#")]


class Proc:
    """A running quarrylog whose output lines are collected as they come."""

    def __init__(self, args, cwd=None):
        self.p = subprocess.Popen([QL] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=cwd)
        self.lines, self.err = [], []
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self._read, args=(self.p.stdout, self.lines), daemon=True),
                        threading.Thread(target=self._read, args=(self.p.stderr, self.err), daemon=True)]
        for t in self.threads:
            t.start()

    def _read(self, f, out):
        for line in f:
            with self.lock:
                out.append(line.decode(errors="replace").rstrip("\n"))

    def output(self):
        with self.lock:
            return list(self.lines)

    def has(self, text):
        return text in self.output()

    def stop(self, sig=signal.SIGTERM, timeout=20):
        if self.p.poll() is None:
            self.p.send_signal(sig)
        try:
            rc = self.p.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
            rc = None
        for t in self.threads:
            t.join(timeout=5)
        self.p.stdout.close()
        self.p.stderr.close()
        return rc


class Base(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="test_quarrylog.")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.p.stdout.closed:
                continue
            p.stop(signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data, mode="wb"):
        with open(self.path(name), mode) as f:
            f.write(data)

    def start(self, args, cwd=None):
        p = Proc(args, cwd=cwd)
        self.procs.append(p)
        return p


class RoundTrip(Base):
    def test_example_prints_back(self):
        out = self.path("x.qsl")
        r = run(["-I", EXAMPLE, "-w", out])
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run(["-r", out])
        self.assertEqual(r.returncode, 0, r.stderr)
        want = transcript_lines(EXAMPLE)
        self.assertEqual(r.stdout.decode().splitlines(), want)
        # The printed text makes the same bytes again, and the build's copy agrees.
        r2 = run(["-I", "-", "-w", self.path("y.qsl")], input=r.stdout)
        self.assertEqual(r2.returncode, 0, r2.stderr)
        with open(out, "rb") as a, open(self.path("y.qsl"), "rb") as b:
            data = a.read()
            self.assertEqual(data, b.read())
        built = os.path.join(BUILD, "examples", "example.qsl")
        if os.path.exists(built):
            with open(built, "rb") as f:
                self.assertEqual(f.read(), data)
        # Text in, text out: the same lines.
        r3 = run(["-I", EXAMPLE])
        self.assertEqual(r3.stdout.decode().splitlines(), want)

    def test_any_bytes_round_trip(self):
        rng = random.Random(7)
        data = HEADER
        data += rec(1, 1, bytes(range(1, 256)) + b"\0\\n")
        data += rec(2, 0, b"")
        data += rec(3, 255, b"\\x41 \t\r\n")
        data += rec(0x3FFFFFFF, 20, b"x" * 65534)
        for i in range(300):
            n = rng.choice([0, 1, 3, 4, 5, 100, 1000])
            data += rec(rng.randrange(1 << 30), rng.randrange(256), bytes(rng.randrange(256) for _ in range(n)))
        self.write("a.qsl", data)
        r = run(["-r", self.path("a.qsl")])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(len(r.stdout.splitlines()), 304)
        r2 = run(["-I", "-", "-w", self.path("b.qsl")], input=r.stdout)
        self.assertEqual(r2.returncode, 0, r2.stderr)
        with open(self.path("b.qsl"), "rb") as f:
            self.assertEqual(f.read(), data)
        # The same through a pipe on standard input.
        r3 = run(["-r", "-"], input=data)
        self.assertEqual(r3.returncode, 0, r3.stderr)
        self.assertEqual(r3.stdout, r.stdout)

    def test_written_records_clear_the_ignored_bits(self):
        # Bits 16-23 of word 0, 30-31 of word 1 and the padding are ignored on
        # read; a log written from such records carries zeros there.
        dirty = struct.pack("<II", 16 << 24 | 0xAB << 16 | 3, 3 << 30 | 5) + b"/x\0\xee"
        dirty += struct.pack("<II", 15 << 24 | 0x01 << 16 | 4, 1 << 31 | 5) + b"GET\0"
        clean = rec(5, "ReqURL", "/x") + struct.pack("<II", 15 << 24 | 4, 5) + b"GET\0"
        self.write("dirty.qsl", HEADER + dirty)
        r = run(["-r", self.path("dirty.qsl")])
        self.assertEqual(r.stdout, b"5 ReqURL /x\n5 ReqMethod GET\n")
        for grouping in ("raw", "qxid"):
            out = self.path("clean-%s.qsl" % grouping)
            r = run(["-r", self.path("dirty.qsl"), "-g", grouping, "-w", out])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(read_bytes(out)[:len(HEADER) + len(clean)], HEADER + clean, grouping)

    def test_append_extends_a_log(self):
        log = self.path("l.qsl")
        self.assertEqual(run(["-I", "-", "-w", log], input=b"1 Debug one\n").returncode, 0)
        self.assertEqual(run(["-a", "-I", "-", "-w", log], input=b"2 Debug two\n").returncode, 0)
        self.assertEqual(run(["-a", "-I", "-", "-w", self.path("new.qsl")], input=b"3 Debug three\n").returncode, 0)
        self.assertEqual(run(["-r", log]).stdout, b"1 Debug one\n2 Debug two\n")
        self.assertEqual(run(["-r", self.path("new.qsl")]).stdout, b"3 Debug three\n")
        self.write("text", b"not a log at all\n")
        r = run(["-a", "-I", "-", "-w", self.path("text")], input=b"3 Debug three\n")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"not a log file", r.stderr)

    def test_grouped_printing(self):
        r = run(["-I", EXAMPLE, "-g", "request"])
        self.assertEqual(r.returncode, 0, r.stderr)
        txs = [l.split()[2] + ":" + l.split()[4] for l in r.stdout.decode().splitlines() if l.startswith("# tx ")]
        self.assertEqual(txs, ["2:1", "3:2", "4:1", "5:1", "6:2", "7:1", "8:2", "9:2", "10:3", "11:1", "12:2"])
        self.assertNotIn(b"\n1 ", r.stdout)  # the session is not delivered
        c = run(["-I", EXAMPLE, "-g", "request", "-c"])
        self.assertEqual(c.stdout.split()[:4], [b"groups", b"5", b"transactions", b"11"])

    def test_malformed_lines_are_reported_with_their_number(self):
        cases = [b"1 NoSuchTag x", b"x Debug a", b"1 Debug a\\", b"1 Debug \\x4g", b"1073741824 Debug a",
                 b"1 Debug " + b"y" * 65535, b"1", b"1 Debug " + b"z" * 400000]
        for bad in cases:
            text = b"# comment\n\n1 Debug fine\n" + bad + b"\n2 Debug after\n"
            r = run(["-I", "-"], input=text)
            self.assertEqual(r.returncode, 1, bad[:40])
            self.assertIn(b"(stdin):4:", r.stderr, bad[:40])
            self.assertNotIn(b"after", r.stdout)
        self.write("bad.txt", b"1 Debug ok\n1 Bogus\n")
        r = run(["-I", self.path("bad.txt"), "-w", self.path("o.qsl")])
        self.assertEqual(r.returncode, 1)
        self.assertIn(("%s:2:" % self.path("bad.txt")).encode(), r.stderr)


# Filters: each case is run on the transcript and on its binary log, printed,
# written with -w and counted, against a model built from the unfiltered
# output.
FILTER_CASES = [
    ["-g", "request", "-q", "3"],                 # a fetch names its client request
    ["-g", "request", "-q", "10"],                # the ESI fragment's fetch: the whole page
    ["-g", "request", "-q", "2,12", "-q", "5"],
    ["-g", "request", "-q", "1"],                 # the session: no request group holds it
    ["-g", "request", "-q", "999"],
    ["-g", "qxid", "-q", "3,9"],
    ["-q", "3"],                                  # log order: that transaction's records
    ["-q", "1,11", "-i", "Begin,End"],
    ["-g", "request", "-i", "ReqURL,TTL"],
    ["-g", "request", "-i", "requrl", "-i", "57"],  # any case, numbers, repeated
    ["-g", "request", "-i", "Storage"],           # the hit has none: left out
    ["-g", "request", "-x", "ReqHeader,BerespHeader,Timestamp"],
    ["-i", "ReqURL,ReqMethod,RespStatus", "-x", "ReqMethod"],
    ["-g", "qxid", "-x", "Begin", "-q", "8"],
    ["-g", "request", "-q", "7", "-i", "16,Link"],
]


def filter_model(args, raw_lines, grouped):
    """(printed lines, records in output order, groups, transactions) that
    quarrylog should give for args; grouped: {grouping: [[(tx line,
    [record lines]), ...], ...]} of the unfiltered output."""
    grouping, inc, exc, ids = "raw", set(), set(), set()
    for opt, val in zip(args[::2], args[1::2]):
        items = val.split(",")
        if opt == "-g":
            grouping = val
        elif opt == "-q":
            ids |= {int(x) for x in items}
        else:
            tags = {int(x) if x.isdigit() else
                    next(n for t, n in TAG_NUMBERS.items() if t.lower() == x.lower())
                    for x in items}
            (inc if opt == "-i" else exc).update(tags)

    def passes(line):
        qxid, tag = line.split(" ")[:2]
        n = TAG_NUMBERS[tag]
        return ((not inc or n in inc) and n not in exc and
                (grouping != "raw" or not ids or int(qxid) in ids))
    if grouping == "raw":
        recs = [l for l in raw_lines if passes(l)]
        return recs, recs, None, None
    text, recs, n_groups, n_tx = [], [], 0, 0
    for group in grouped[grouping]:
        if ids and not any(int(tx.split()[2]) in ids for tx, _ in group):
            continue
        kept = [[l for l in lines if passes(l)] for _, lines in group]
        if not any(kept):
            continue
        n_groups += 1
        n_tx += len(group)
        text.append("# group")
        for (tx, _), lines in zip(group, kept):
            text.append(tx)
            text += lines
            recs += lines
    return text, recs, n_groups, n_tx


class Filters(Base):
    @classmethod
    def setUpClass(cls):
        cls.raw = run(["-I", EXAMPLE]).stdout.decode().splitlines()
        cls.grouped = {}
        for g in ("qxid", "request"):
            groups = []
            for line in run(["-I", EXAMPLE, "-g", g]).stdout.decode().splitlines():
                if line == "# group":
                    groups.append([])
                elif line.startswith("# tx "):
                    groups[-1].append((line, []))
                else:
                    groups[-1][-1][1].append(line)
            cls.grouped[g] = groups

    def test_filters_keep_the_grouping(self):
        binary = self.path("example.qsl")
        self.assertEqual(run(["-I", EXAMPLE, "-w", binary]).returncode, 0)
        out = self.path("filtered.qsl")
        for args in FILTER_CASES:
            text, recs, n_groups, n_tx = filter_model(args, self.raw, self.grouped)
            for source in (["-I", EXAMPLE], ["-r", binary]):
                with self.subTest(args=" ".join(args), source=source[0]):
                    r = run(source + args)
                    self.assertEqual((r.returncode, r.stderr), (0, b""))
                    self.assertEqual(r.stdout.decode().splitlines(), text)
                    r = run(source + args + ["-w", out])
                    self.assertEqual((r.returncode, r.stderr), (0, b""))
                    self.assertEqual(run(["-r", out]).stdout.decode().splitlines(), recs)
                    c = run(source + args + ["-c"]).stdout.split()
                    self.assertEqual((int(c[5]), int(c[7])), (len(recs), os.path.getsize(out) - len(HEADER)))
                    if n_groups is not None:
                        self.assertEqual((int(c[1]), int(c[3])), (n_groups, n_tx))
        # The cases are not all empty, nor all everything.
        sizes = {len(filter_model(a, self.raw, self.grouped)[1]) for a in FILTER_CASES}
        self.assertIn(0, sizes)
        self.assertGreater(len(sizes), 5)

    def test_bad_arguments_and_lines_are_named(self):
        cases = [
            (["-i", "Nope"], None, b'quarrylog: -i: unknown tag "Nope" (a name such as ReqURL, or a number from 0 to 255)\n'),
            (["-x", "ReqURL,,TTL"], None, b'quarrylog: -x: unknown tag ""'),
            (["-i", "256"], None, b'-i: unknown tag "256"'),
            (["-i", "Req\x01URL"], None, b'-i: unknown tag "Req\\x01URL"'),
            (["-q", "x"], None, b'quarrylog: -q: expected transaction ids from 0 to 1073741823, separated by commas, not "x"\n'),
            (["-q", "1073741824"], None, b'-q: expected transaction ids'),
            (["-q", "3,"], None, b'not ""'),
            (["-I", "-"], b"1 Debug ok\n2 NoSuchTag x\n", b'quarrylog: (stdin):2: unknown tag "NoSuchTag"\n'),
            (["-I", "-"], b"1 Bad\tTag x\n", b'unknown tag "Bad\\tTag"'),
            (["-I", "-"], b"  x1 Debug a\n", b'(stdin):1: bad transaction id "x1"\n'),
            (["-I", "-"], b"1 Debug a\\q\n", b"(stdin):1: unknown escape\n"),
        ]
        for args, data, msg in cases:
            with self.subTest(args=args, input=data):
                r = run(args if data else ["-I", EXAMPLE] + args, input=data)
                self.assertEqual(r.returncode, 1)
                self.assertIn(msg, r.stderr)

    def test_crlf_transcripts_read_as_lf(self):
        lf = read_bytes(EXAMPLE)
        crlf = lf.replace(b"\n", b"\r\n")
        for args in ([], ["-g", "request"], ["-w", "-"]):
            with self.subTest(args=args):
                a, b = run(["-I", "-"] + args, input=lf), run(["-I", "-"] + args, input=crlf)
                self.assertEqual((b.returncode, b.stderr, b.stdout), (0, b"", a.stdout))
        # A CR of the payload is written \r and stays; a raw CR inside a
        # line is the payload's; blank and comment CRLF lines are skipped;
        # the last line may lack its LF.
        r = run(["-I", "-"], input=b"1 Debug a\\r\r\n2 Debug b\rc\r\n\r\n# note\r\n3 Debug\r\n4 Debug end\r")
        self.assertEqual((r.returncode, r.stdout), (0, b"1 Debug a\\r\n2 Debug b\\rc\n3 Debug\n4 Debug end\n"))


class Options(Base):
    def test_version(self):
        r = run(["-V"])
        self.assertEqual((r.returncode, r.stdout), (0, b""))
        lines = r.stderr.decode().splitlines()
        self.assertRegex(lines[0], r"^quarrylog \(\d+\.\d+\.\d+ \(rev [^()\s]+\)\)$")
        self.assertRegex(lines[1], r"^Copyright \(c\) \d{4} ")
        self.assertEqual(len(lines), 2)

    def test_write_to_standard_output(self):
        # The same bytes as a file, filtered or not.
        for args in ([], ["-g", "request", "-q", "10", "-x", "Timestamp"]):
            with self.subTest(args=args):
                self.assertEqual(run(["-I", EXAMPLE, "-w", self.path("f.qsl")] + args).returncode, 0)
                r = run(["-I", EXAMPLE, "-w", "-"] + args)
                self.assertEqual((r.returncode, r.stderr, r.stdout), (0, b"", read_bytes(self.path("f.qsl"))))
                # and from a binary log on standard input, as a filter in a pipe
                r2 = run(["-r", "-", "-w", "-"], input=r.stdout)
                self.assertEqual((r2.returncode, r2.stdout), (0, r.stdout))
        # Refused with what cannot go with it; nothing written.
        for extra in ("-a", "-c", "-D"):
            with self.subTest(refused=extra):
                r = run(["-I", EXAMPLE, "-w", "-", extra])
                self.assertEqual((r.returncode, r.stdout), (1, b""))
                self.assertEqual(r.stderr, b"quarrylog: %s cannot be used with -w -\n" % extra.encode())
        # Not onto a terminal.
        master, slave = os.openpty()
        try:
            r = subprocess.run([QL, "-I", EXAMPLE, "-w", "-"], stdout=slave, stderr=subprocess.PIPE, timeout=60)
        finally:
            os.close(slave)
            os.close(master)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"-w -: standard output is a terminal", r.stderr)


class Damaged(Base):
    def good(self):
        return HEADER + rec(1, "Begin", "req 0 rxreq") + rec(1, "End") + rec(2, "Begin", "req 0 rxreq")

    def test_truncated_file(self):
        last = rec(2, "ReqURL", "/cut/here")
        for cut in (1, 4, 7, 8, 9, len(last) - 1):
            data = self.good() + last[:cut]
            self.write("t.qsl", data)
            r = run(["-r", self.path("t.qsl")])
            self.assertEqual(r.returncode, 1, cut)
            self.assertEqual(r.stdout, b"1 Begin req 0 rxreq\n1 End\n2 Begin req 0 rxreq\n", cut)
            self.assertIn(("truncated record at offset %d" % len(self.good())).encode(), r.stderr, cut)
            # Grouped: the complete group, then the incomplete one with a warning.
            r = run(["-r", self.path("t.qsl"), "-g", "request"])
            self.assertEqual(r.returncode, 1)
            lines = r.stdout.decode().splitlines()
            self.assertIn("1 End", lines)
            self.assertEqual(lines[-1], "2 Overflow Group delivered incomplete: end of the log")

    def test_corrupt_records(self):
        no_nul = bytearray(rec(2, "ReqURL", "/abc"))
        no_nul[8 + 4] = ord("d")  # the NUL overwritten
        zero_len = struct.pack("<II", 16 << 24, 2) + b"abcd"
        huge = struct.pack("<II", 16 << 24 | 0xFFFF, 2) + b"abcd"  # runs past the end
        for bad, what in ((bytes(no_nul), b"corrupt record"), (zero_len, b"corrupt record"),
                          (huge, b"truncated record")):
            self.write("c.qsl", self.good() + bad + rec(3, "Debug", "never"))
            r = run(["-r", self.path("c.qsl")])
            self.assertEqual(r.returncode, 1)
            self.assertIn(what, r.stderr)
            self.assertIn(("offset %d" % len(self.good())).encode(), r.stderr)
            self.assertNotIn(b"never", r.stdout)
            self.assertTrue(r.stdout.endswith(b"2 Begin req 0 rxreq\n"))

    def test_toolkit_errors_exit_1(self):
        self.write("text", b"hello, this is text\n")
        self.write("empty", b"")
        self.write("v2", b"QSLF" + struct.pack("<I", 2))
        cases = [(["-r", self.path("text")], b"not a log file"),
                 (["-r", self.path("empty")], b"not a log file"),
                 (["-r", self.path("v2")], b"v2: log format version 2 is not supported (only version 1)"),
                 (["-r", self.path("missing")], b"Cannot open"),
                 (["-r", self.dir], b"Cannot open"),
                 (["-r", "-"], b"not a log file"),
                 (["-n", self.path("nothere"), "-t", "0"], b"Cannot open"),
                 (["-r", self.path("text"), "-L", "0"], b"-L"),
                 (["-r", self.path("text"), "-t", "later"], b"-t"),
                 (["-r", self.path("x"), "-n", self.path("y")], b"cannot be used together")]
        for args, msg in cases:
            r = run(args, input=b"garbage!" if args[1] == "-" else None)
            self.assertEqual(r.returncode, 1, args)
            self.assertIn(msg, r.stderr, args)
        os.mkdir(self.path("inst"))
        self.write("inst/qsl.log", b"plain text, not a log\n")
        r = run(["-n", self.path("inst"), "-t", "0"])
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"not a log file", r.stderr)
        # A log of another version says which, whatever the source.
        self.write("inst/qsl.log", read_bytes(self.path("v2")))
        version = b"log format version 2 is not supported (only version 1)"
        for args, input in ((["-n", self.path("inst"), "-t", "0"], None), (["-r", "-"], read_bytes(self.path("v2"))),
                            (["-a", "-I", "-", "-w", self.path("v2")], b"1 Debug x\n")):
            r = run(args, input=input)
            self.assertEqual(r.returncode, 1, args)
            self.assertIn(version, r.stderr, args)


class Live(Base):
    def setUp(self):
        super().setUp()
        self.inst = self.path("inst")
        self.log = os.path.join(self.inst, "qsl.log")
        os.mkdir(self.inst)
        self.n = 0

    def append(self, data, path=None):
        with open(path or self.log, "ab") as f:
            f.write(data)

    def sync(self, p):
        """Appends markers until the follower prints one: it is attached."""
        for _ in range(2000):
            self.n += 1
            self.append(rec(1, "Debug", "ping %d" % self.n))
            if wait_until(lambda: p.has("1 Debug ping %d" % self.n), 0.05):
                return
        self.fail("the follower never printed a marker")

    def test_follow_appended_replaced_truncated(self):
        self.write("inst/qsl.log", HEADER + rec(9, "Debug", "before attaching"))
        p = self.start(["-n", self.inst])
        self.sync(p)
        # Appended by the tool itself, as a writer feeding a live log does.
        r = run(["-a", "-I", "-", "-w", self.log], input=b"5 Debug appended\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_until(lambda: p.has("5 Debug appended")))
        # A record cut in two is delivered once whole.
        half = rec(6, "Debug", "in two parts")
        self.append(half[:6])
        time.sleep(0.1)
        self.assertFalse(any("in two parts" in l for l in p.output()))
        self.append(half[6:])
        self.assertTrue(wait_until(lambda: p.has("6 Debug in two parts")))
        # Replaced: the new file is read from its start.
        self.write("new.log", HEADER + rec(7, "Debug", "new file"))
        os.rename(self.path("new.log"), self.log)
        self.assertTrue(wait_until(lambda: p.has("7 Debug new file")))
        self.sync(p)
        # Truncated: the file starts again.
        self.write("inst/qsl.log", HEADER, mode="r+b")
        os.truncate(self.log, len(HEADER))
        time.sleep(0.1)
        self.append(rec(8, "Debug", "after truncation"))
        self.assertTrue(wait_until(lambda: p.has("8 Debug after truncation")))
        # A hang-up does not end the tool; termination does, with status 0.
        p.p.send_signal(signal.SIGHUP)
        self.sync(p)
        self.assertEqual(p.stop(signal.SIGTERM), 0)
        out = p.output()
        self.assertNotIn("9 Debug before attaching", out)
        self.assertEqual(out.count("5 Debug appended"), 1)
        self.assertEqual(out.count("6 Debug in two parts"), 1)

    def test_corrupt_live_log_waits_for_replacement(self):
        self.write("inst/qsl.log", HEADER)
        p = self.start(["-n", self.inst])
        self.sync(p)
        self.append(struct.pack("<II", 1 << 24, 3) + b"abcd")  # length 0
        self.assertTrue(wait_until(lambda: any("corrupt record" in l for l in p.err)))
        self.write("new.log", HEADER + rec(4, "Debug", "fresh"))
        os.rename(self.path("new.log"), self.log)
        self.assertTrue(wait_until(lambda: p.has("4 Debug fresh")))
        self.assertEqual(p.stop(signal.SIGINT), 0)

    def test_head_mode_reads_and_exits(self):
        self.write("inst/qsl.log", HEADER + rec(3, "Begin", "req 0 rxreq") + rec(3, "End") + rec(4, "Begin", "req 0 rxreq"))
        r = run(["-n", self.inst, "-d", "-g", "request"])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode().splitlines()
        self.assertIn("3 End", lines)
        self.assertEqual(lines[-1], "4 Overflow Group delivered incomplete: end of the log")

    def test_wait_for_log_with_t_off(self):
        p = self.start(["-n", self.inst, "-t", "off"])
        time.sleep(0.3)
        self.assertIsNone(p.p.poll())
        self.write("inst/qsl.log", HEADER)
        self.sync(p)
        self.assertEqual(p.stop(signal.SIGTERM), 0)
        # Still waiting for a log that never comes: termination ends it too.
        q = self.start(["-n", self.path("never"), "-t", "off"])
        time.sleep(0.3)
        self.assertEqual(q.stop(signal.SIGTERM), 0)

    def test_retry_for_t_seconds(self):
        def create():
            time.sleep(0.6)
            self.write("inst/qsl.log", HEADER)
        t = threading.Thread(target=create)
        t.start()
        p = self.start(["-n", self.inst, "-t", "10"])
        t.join()
        self.sync(p)
        self.assertEqual(p.stop(), 0)

    def test_fifo_and_stdin_end_on_signal(self):
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        p = self.start(["-r", fifo])  # no writer ever comes
        time.sleep(0.3)
        self.assertIsNone(p.p.poll())
        self.assertEqual(p.stop(signal.SIGTERM), 0)
        # A writer that stays silent after some records.
        p = self.start(["-r", fifo])
        w = os.open(fifo, os.O_WRONLY)
        try:
            os.write(w, HEADER + rec(2, "Debug", "through the fifo"))
            self.assertTrue(wait_until(lambda: p.has("2 Debug through the fifo")))
            self.assertEqual(p.stop(signal.SIGINT), 0)
        finally:
            os.close(w)
        # Standard input that stays open.
        q = subprocess.Popen([QL, "-r", "-"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            q.stdin.write(HEADER)
            q.stdin.flush()
            time.sleep(0.2)
            q.send_signal(signal.SIGTERM)
            self.assertEqual(q.wait(timeout=20), 0)
        finally:
            q.kill()
            q.wait()
            q.stdin.close()
            q.stdout.close()
            q.stderr.close()

    def test_daemon_with_pid_file(self):
        if os.environ.get("ZEL_SANITIZE") == "thread":
            self.skipTest("fork of a daemon under ThreadSanitizer")
        self.write("inst/qsl.log", HEADER)
        pidfile = self.path("q.pid")
        # Relative paths: the daemon keeps the working directory.
        r = subprocess.run([QL, "-n", self.inst, "-D", "-P", "q.pid", "-w", "out.qsl"], cwd=self.dir,
                           capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(wait_until(lambda: os.path.exists(pidfile) and read_text(pidfile).endswith("\n")))
        pid = int(read_text(pidfile))
        try:
            def written():
                self.append(rec(3, "Debug", "to the daemon"))
                return os.path.exists(self.path("out.qsl")) and b"to the daemon" in read_bytes(self.path("out.qsl"))
            self.assertTrue(wait_until(written))
            os.kill(pid, signal.SIGTERM)
            self.assertTrue(wait_until(lambda: not os.path.exists(pidfile)))
        finally:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


if __name__ == "__main__":
    unittest.main()
