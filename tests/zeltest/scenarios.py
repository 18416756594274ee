"""Wire scenarios as rows of data. A Scenario says what the agent is given
(the log records, the node map, the command line) and what must come of it
(what each peer receives, the lines the agent prints, the counters); play()
runs any row on the real binary and recording peers on loopback."""

import dataclasses
import os

from .peers import PeekTlsPeer, Peer, TlsPeer
from .procs import AgentRun
from .records import lines_with, sanitizer_report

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


