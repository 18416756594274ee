#!/usr/bin/env python3
"""Writes the seed corpora of the targets that read transactions
(fuzz_req_build, fuzz_qsl_cb: transcripts; fuzz_qsl_reader: binary records)
from the end-to-end tests' record builder. Run from anywhere; rewrites
fuzz/corpus/<target>/gen-*."""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from zeltest.records import TAGS, client_request, encode_record  # noqa: E402

NAMES = {v: k for k, v in TAGS.items()}


def esc(b):
    out = []
    for c in b:
        ch = chr(c)
        if ch == "\\":
            out.append("\\\\")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif c == 0:
            out.append("\\0")
        elif c < 0x20 or c >= 0x7f:
            out.append("\\x%02x" % c)
        else:
            out.append(ch)
    return "".join(out)


def transcript(recs):
    lines = []
    for q, t, p in recs:
        t = TAGS[t] if isinstance(t, str) else t
        p = p.encode() if isinstance(p, str) else p
        lines.append("%d %s %s" % (q, NAMES.get(t, str(t)), esc(p)))
    return "\n".join(lines) + "\n"


def chain(depth):
    """A client request, `depth` restarts below it, a fetch at the bottom."""
    r = client_request(1, None)
    q = 1
    for i in range(depth):
        r.append((q, "Link", "req %d restart" % (q + 1)))
        r += [(q + 1, "Begin", "req %d restart" % q)]
        q += 1
    r += [(q, "Link", "bereq 900 fetch"), (900, "Begin", "bereq %d fetch" % q),
          (900, "TTL", "RFC 120 10 0 1 0"), (900, "Storage", "malloc s0"),
          (900, "End", "")]
    for i in range(q, 1, -1):
        r.append((i, "End", ""))
    return r


def esi():
    r = client_request(10, None, url="/page")[:-1]
    r += [(10, "Link", "req 11 esi"), (11, "Begin", "req 10 esi"),
          (11, "ReqStart", "192.0.2.1 1"), (11, "ReqMethod", "GET"),
          (11, "ReqURL", "/frag"), (11, "ReqHeader", "Host: example.com"),
          (11, "QCL_call", "RECV"), (11, "Link", "bereq 12 fetch"),
          (12, "Begin", "bereq 11 fetch"), (12, "TTL", "RFC 60 0 0 1 0"),
          (12, "Storage", "malloc s0"), (12, "End", ""),
          (11, "QCL_return", "deliver"), (11, "End", ""), (10, "End", "")]
    return r


CASES = {
    "miss": client_request(1, 2),
    "miss_head0": client_request(1, 2, method="POST", body_chunks=["a=1", b"\0\xff"]),
    "hit": client_request(3, None),
    "pass": client_request(5, 6, done="pass"),
    "synth": client_request(5, 6, done="synth"),
    "transient": client_request(1, 2, storage="Transient"),
    "no_storage": client_request(1, 2, storage=None),
    "ttl_zero": client_request(1, 2, ttl="RFC 0 10 0 1 0"),
    "ttl_short": client_request(1, 2, ttl="RFC 120"),
    "ttl_letters": client_request(1, 2, ttl="RFC 120s 1"),
    "fetch_error": client_request(1, 2, bereq_extra=[("FetchError", "no backend")]),
    "forbid_debug": client_request(1, 2, extra=[("Debug", "zel-forbid: *")]),
    "forbid_qcl": client_request(1, 2, bereq_extra=[("QCL_Log", "zel-instruction: forbid")]),
    "headers": client_request(1, 2, headers=[
        "Accept: */*", "X-Empty:", "X-Blank: ", "zel-token: t", "ZEL-ORIGIN: o",
        "zel-xid: 1", "zel-method: GET", "zel-version: 3.0", "Host:  spaced.example  ",
        "Hostname: no", "Host-Extra: no"]),
    "zel_done": client_request(1, 2, headers=["zel-done: B, D"]),
    "zel_done_star": client_request(1, 2, headers=["zel-done: A*, B"]),
    "zel_done_own": client_request(1, 2, headers=["zel-done: A"]),
    "zel_done_bad": client_request(1, 2, headers=["zel-done: B*", "zel-done: *", "zel-done: A**"]),
    "zel_done_twice": client_request(1, 2, headers=["zel-done:", "zel-done: B", "zel-done: C"]),
    "zel_header": client_request(1, 2, extra=[("Debug", "zel-header: X-Added: 1"),
                                              ("ReqUnset", "Host: example.com"),
                                              ("ReqHeader", "Late: no")]),
    "status_bounds": client_request(1, 2, extra=[("RespStatus", "99"), ("RespStatus", "600x")]),
    "two_fetches": client_request(1, 2)[:-1] + [
        (1, "Link", "bereq 3 fetch"), (3, "Begin", "bereq 1 fetch"),
        (3, "TTL", "RFC 1 0 0 1 0"), (3, "Storage", "malloc s0"), (3, "End", ""),
        (1, "End", "")],
    "esi": esi(),
    "chain19": chain(19),
    "chain20": chain(20),
    "orphan_fetch": [(7, "Begin", "bereq 99 fetch"), (7, "TTL", "RFC 5 0 0 1 0"),
                     (7, "Storage", "malloc s0"), (7, "End", "")],
    "no_method_url": [(1, "Begin", "req 0 rxreq"), (1, "ReqStart", "1.2.3.4 5"),
                      (1, "Link", "bereq 2 fetch"), (2, "Begin", "bereq 1 fetch"),
                      (2, "TTL", "RFC 5 0 0 1 0"), (2, "Storage", "malloc s0"),
                      (2, "End", ""), (1, "QCL_return", "deliver"), (1, "End", "")],
}

# The reader's own cases: records that do not fit a transcript.
RAW = {
    "truncated_tail": b"".join(encode_record(*r) for r in client_request(1, 2))[:-5],
    "no_nul": encode_record(1, "Begin", "req 0 rxreq")[:-4] + b"abcd",
    "zero_len": b"\x00\x00\x00\x01\x01\x00\x00\x00",
    "session": b"".join(encode_record(*r) for r in [
        (1, "Begin", "sess 0 http_1"), (1, "Link", "req 2 rxreq")] +
        client_request(2, 3, sess=1) + [(1, "End", "")]),
    "interleaved": b"".join(encode_record(*r) for r in
                            [x for pair in zip(client_request(1, 2), client_request(5, 6)) for x in pair]),
}


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "gen-" + name), "wb") as f:
        f.write(data)


def main():
    for name, recs in CASES.items():
        text = transcript(recs).encode()
        if name == "miss_head0":
            text = b"#h0\n" + text
        if name not in ("chain19", "chain20", "orphan_fetch", "two_fetches", "esi"):
            write("fuzz_req_build", name, text)
        write("fuzz_qsl_cb", name, text)
        if name in ("miss", "esi", "chain20", "orphan_fetch", "two_fetches", "headers", "hit"):
            write("fuzz_qsl_reader", name, b"\x07" + b"".join(encode_record(*r) for r in recs))
    for name, data in RAW.items():
        write("fuzz_qsl_reader", name, b"\x03" + data)


if __name__ == "__main__":
    main()
