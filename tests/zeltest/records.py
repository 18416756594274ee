"""What the agent reads and writes, as data: binary log records, node
files, the status file, the metrics file and the agent's output."""

import re
import struct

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


