"""The figure "cost on a cache node": one nginx cache node pinned to two
cores, alone, with the replication stack beside it, and with nginx's own
mirror of each miss to its peer, in interleaved rounds. wrk asks for hits
and for new objects; the node's CPU comes from /proc; every object the node
stored is looked for in the peer's cache afterwards; the lag runs from the
origin's answer to the node's fetch to the peer's log line of its copy.

The node and its peer are the cluster harness's (tests/zeltest/cluster.py),
with the shipped log format and zel-nginx-conf's files of this tree; the
origin is an nginx of measure.peer_nginx."""

import http.client
import os
import re
import shlex
import subprocess
import statistics
import threading
import time

import measure as t
from measure import log, now

NET = "127.0.12."
A_ADDR, B_ADDR = NET + "11", NET + "12"
# The origin, one address for the node's fetches and one for the peer's,
# so that its log tells them apart.
ORIGIN_A, ORIGIN_B = NET + "10", NET + "20"
BODY = 1024             # bytes of each object
CONNS = 32              # wrk's connections, closed loop
PACED = 3000            # misses/s of the paced run
# Connections enough that one is free at each request's time.
PACED_CONNS = 150
SETUPS = ("alone", "stack", "mirror")
# The stack built up a part at a time, for where a miss's CPU goes.
STEPS = ("alone", "client", "log", "source", "stack")
LABELS = {"alone": "nginx alone", "stack": "replication stack", "mirror": "nginx mirror",
          "client": "+ zel-client.conf", "log": "+ the zel access log", "source": "+ zel-nginx-log"}
STEP_LABELS = dict(LABELS, stack="+ the agent, sending to the peer")
DEFAULTS = os.path.join(t.ROOT, "packaging", "zel-agent.default")

# What the issue asks of the stack, against nginx alone in the same round.
AIMS = {"hits": 0.95, "hit_cpu": 1.05, "misses": 0.65, "lost": 0, "burst_p99_ms": 50.0, "paced_p99_ms": 10.0}


class Up:
    """Where a node's upstream "origin" points."""

    def __init__(self, addr, port):
        self.addr, self.port = addr, port


def cores():
    """Disjoint cores for the node, its peer with the origin, and wrk: the
    last ones this process may use; None where there are too few."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 8:
        return {"node": None, "peer": None, "wrk": None}
    return {"node": cpus[-2:], "peer": cpus[-5:-2], "wrk": cpus[-8:-5]}


def agent_opts(node):
    """The package's ZEL_AGENT_OPTS, its run and state files moved into the
    node's directory."""
    with open(DEFAULTS) as f:
        m = re.search(r'^ZEL_AGENT_OPTS="([^"]*)"', f.read(), re.M)
    if not m:
        raise RuntimeError("%s: no ZEL_AGENT_OPTS line" % DEFAULTS)
    out = []
    for a in shlex.split(m.group(1)):
        a = a.replace("/run/zel-agent/", node.dir + "/run-").replace("/var/lib/zel-agent/", node.dir + "/lib-")
        if "/run/" in a or "/var/" in a:
            raise RuntimeError("%s: a path the bench does not move: %s" % (DEFAULTS, a))
        out.append(a)
    return out


def sub1(pattern, repl, text, what):
    """text with pattern replaced once; the harness's configuration must
    hold it."""
    text, n = re.subn(pattern, repl, text, count=1)
    if n != 1:
        raise RuntimeError("the cluster's nginx.conf has no %s" % what)
    return text


MIRROR = """
    # Only a miss comes here; it is mirrored to the peer's client port.
    upstream bench_fetch {
        server %(a)s:%(inner)d;
        keepalive 32;
    }
    upstream bench_peer {
        server %(b)s:%(peer)d;
        keepalive 32;
    }
    server {
        listen %(a)s:%(inner)d;
        location / {
            mirror /bench_mirror;
            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $host;
        }
        location = /bench_mirror {
            internal;
            proxy_pass http://bench_peer$request_uri;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $host;
        }
    }
"""


def conf_text(zc, node, origin, setup, peer=None, inner=None):
    """The node's nginx.conf for setup: the harness's, with two workers; for
    "alone" and "mirror" without the log format, the replication log and
    zel-nginx-conf's files (their cache key kept), for "mirror" with each
    fetch sent through a server that mirrors it to peer."""
    text = open(zc.Node.nginx_conf(node, origin)).read()
    text = sub1(r"worker_processes \d+;", "worker_processes 2;", text, "worker_processes")
    text = sub1(r"worker_connections \d+;", "worker_connections 4096;", text, "worker_connections")
    if setup in ("stack", "log", "source"):
        return text
    if setup == "client":
        text, n = re.subn(r"\n\s*access_log \S+ zel\b[^;]*;", "\n    access_log off;", text, count=1)
        if n != 1:
            raise RuntimeError("the cluster's nginx.conf has no zel access log")
        return re.sub(r"\n\s*log_subrequest on;", "", text)
    with open(os.path.join(node.zel_dir, "zel-client.conf")) as f:
        key = re.search(r"^proxy_cache_key [^;]*;", f.read(), re.M)
    if not key:
        raise RuntimeError("zel-client.conf has no proxy_cache_key")
    text = sub1(r"\n\s*include \S*/zel-log\.conf;", "", text, "zel-log.conf")
    text, n = re.subn(r"\n\s*access_log \S+ zel\b[^;]*;", "\n    access_log off;", text)
    if n < 1:
        raise RuntimeError("the cluster's nginx.conf has no zel access log")
    text = re.sub(r"\n\s*log_subrequest on;", "", text)
    text = sub1(r"\n\s*include \S*/zel-replication\.conf;", "", text, "zel-replication.conf")
    text = sub1(r"include \S*/zel-client\.conf;", lambda m: key.group(0), text, "zel-client.conf")
    if setup == "mirror":
        text = sub1(r"proxy_pass http://origin;", "proxy_pass http://bench_fetch;", text, "proxy_pass")
        i = text.rindex("}")
        text = text[:i] + MIRROR % {"a": node.addr, "b": peer.addr, "peer": peer.port, "inner": inner} + text[i:]
    return text


def start_nginx(zc, node, text, ports, cpus):
    path = os.path.join(node.dir, "nginx.conf")
    with open(path, "w") as f:
        f.write(text)
    test = subprocess.run(t.nginx.nginx_argv(node.dir, path, "-t"), capture_output=True, text=True, timeout=30)
    if test.returncode != 0:
        raise RuntimeError("nginx -t for %s: %s" % (node.name, test.stderr.strip()[-400:]))
    node.nginx = zc.Process(t.nginx.nginx_argv(node.dir, path), os.path.join(node.dir, "nginx.out"),
                            os.path.join(node.dir, "nginx.err"))
    ok = t.procs.wait_for(lambda: not node.nginx.running() or all(t.procs.listening(node.addr, p) for p in ports), 10)
    if not ok or not node.nginx.running():
        raise RuntimeError("nginx of %s did not start: %s" % (node.name, node.errors()[-400:]))
    t.pin(node.nginx_pids(), cpus)


def start_stack(zc, cl, node, cpus, agent=True):
    """zel-nginx-log and (with agent) the agent beside node, as the package
    runs them: the unit's command lines, the package's default options."""
    node.prefix = t.taskset(cpus)
    state = os.path.join(node.dir, "log-state")
    os.makedirs(state)
    t.nginx.give(state)
    node.start_log_source(["-p", os.path.join(state, "log.pos")])
    live = os.path.join(node.live, "qsl.log")
    if not t.procs.wait_for(lambda: os.path.exists(live) or not node.log_source.running(), 10):
        raise RuntimeError("no live log from zel-nginx-log: %s" % node.log_source.stderr()[-400:])
    if not agent:
        return
    argv = node.prefix + [t.procs.AGENT, "-N", cl.nodes_file, "-m", node.name, "-n", node.live,
                          "-p", "token_file=" + cl.token_file] + agent_opts(node)
    node.agent = zc.Process(argv, os.path.join(node.dir, "agent.out"), os.path.join(node.dir, "agent.err"),
                            env=t.procs.agent_env())
    if not t.procs.wait_for(lambda: "zel-agent: Started" in node.agent.stderr() or not node.agent.running(), 10):
        raise RuntimeError("the agent did not start: %s" % node.agent.stderr()[-400:])


def node_cpu(node):
    """CPU seconds so far of the node's nginx processes, zel-nginx-log and
    the agent."""
    out = {"nginx": sum(t.cpu_s(p) for p in node.nginx_pids())}
    if node.log_source is not None:
        out["zel-nginx-log"] = t.cpu_s(node.log_source.pid)
    if node.agent is not None:
        out["agent"] = t.cpu_s(node.agent.pid)
    return out


def cpu_per(c0, c1, n):
    """µs per request of each part between two node_cpu() readings."""
    parts = {k: (c1[k] - c0.get(k, 0.0)) * 1e6 / n if n else 0.0 for k in c1}
    return sum(parts.values()), parts


def log_read(node):
    """Whether zel-nginx-log has read the access log to its end (true
    where it holds no descriptor of it)."""
    pid = node.log_source.pid
    try:
        size = os.path.getsize(node.access)
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:
        return True
    for fd in fds:
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)) != node.access:
                continue
            with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
                pos = int(f.readline().split()[1])
        except (OSError, IndexError, ValueError):
            continue
        return pos >= size
    return True


def cache_files(node):
    out = set()
    for _, _, files in os.walk(node.cache):
        out.update(f for f in files if len(f) == 32)
    return out


def settle(a, b, limit):
    """Waits until every object a stored is in b's cache, or nothing has
    come for 5 s, or limit seconds; the objects still missing, and the
    number a stored."""
    end = now() + limit
    last, since = None, now()
    while True:
        stored = cache_files(a)
        missing = stored - cache_files(b)
        if not missing or now() > end:
            return missing, len(stored)
        if missing != last:
            last, since = missing, now()
        elif now() - since > 5:
            return missing, len(stored)
        time.sleep(0.2)


def wrk_script(path, prefix, warm=None, rate=None, threads=1):
    """Every request a new object under prefix, or the warm objects in
    turn; with rate, requests sent at rate a second over threads."""
    from zeltest import cluster as zc
    L = ['wrk.headers["Host"] = "%s"' % zc.HOST, "local threads = 0",
         'function setup(thread) threads = threads + 1; thread:set("id", threads) end', "local i = 0"]
    if warm:
        L.append('function request() i = i + 1; return wrk.format("GET", "/max-age/%s-" .. (i %% %d)) end'
                 % (prefix, warm))
    else:
        L.append('function request() i = i + 1; return wrk.format("GET", "/max-age/%s-" .. id .. "-" .. i) end'
                 % prefix)
    if rate:
        # Each thread's requests on a clock of their own, one every gap ms:
        # a connection's next request waits for the next free time, so the
        # rate does not follow the answers' time as a fixed delay would
        # (never ahead of the clock: a late thread does not catch up in a
        # burst).
        L += ['local ffi = require("ffi")',
              'ffi.cdef[[ typedef struct { long s; long ns; } bench_ts; int clock_gettime(int, bench_ts *); ]]',
              'local ts = ffi.new("bench_ts")',
              "local gap, slot = %.6f, nil" % (threads * 1000.0 / rate),
              "function delay()",
              "  ffi.C.clock_gettime(1, ts)",
              "  local t = tonumber(ts.s) * 1000 + tonumber(ts.ns) / 1e6",
              "  slot = math.max((slot or t) + gap, t)",
              "  return math.floor(slot - t)",
              "end"]
    with open(path, "w") as f:
        f.write("\n".join(L) + "\n")
    return path


def warm(node, prefix, n, host):
    """n objects asked once each, from 8 connections; the failures."""
    todo = list(range(n))
    lock = threading.Lock()
    bad = []
    deadline = now() + 60

    def run():
        c = http.client.HTTPConnection(node.addr, node.port, timeout=10)
        while now() < deadline:
            with lock:
                if not todo:
                    break
                i = todo.pop()
            c.request("GET", "/max-age/%s-%d" % (prefix, i), headers={"Host": host})
            r = c.getresponse()
            r.read()
            if r.status != 200:
                with lock:
                    bad.append(r.status)
        c.close()
    threads = [threading.Thread(target=run) for _ in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    return len(bad) + len(todo)


def times(path, offset, parse):
    """{URI: first time} of the lines of path from offset on; parse(line)
    gives (URI, seconds) or None."""
    out = {}
    with open(path, "rb") as f:
        f.seek(offset)
        for line in f:
            got = parse(line.decode(errors="replace"))
            if got and got[0] not in out:
                out[got[0]] = got[1]
    return out


def origin_line(line):
    f = line.split()
    if len(f) == 3 and f[1] == ORIGIN_A:
        return f[2], float(f[0])
    return None


def peer_line(line):
    m = re.search(r'"time":"([\d.]+)".*?"request_uri":"([^"]*)"', line)
    return (m.group(2), float(m.group(1))) if m else None


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100.0 * (len(xs) - 1))))] if xs else float("nan")


def lags(origin, o_off, peer, prefix):
    """Milliseconds from the origin's answer to the node to the peer's log
    line of its copy, for each object under prefix that reached the peer."""
    a = times(origin.log, o_off, origin_line)
    b = times(peer.access, 0, peer_line) if os.path.exists(peer.access) else {}
    stem = "/max-age/%s-" % prefix
    return [(b[u] - a[u]) * 1e3 for u in a if u.startswith(stem) and u in b]


def node_run(ctx, setup, origin, cpus, tag, misses_only=False):
    """One setup measured once: hits, a closed-loop burst of misses and,
    where the node replicates, misses paced at PACED/s; with misses_only
    the burst alone."""
    from zeltest import cluster as zc
    S = ctx.sizes
    cl = zc.Cluster([("bench", [("a", A_ADDR), ("b", B_ADDR)])], origin_addr=ORIGIN_A, agents=False, verbose=0)
    a, b = cl.node("a"), cl.node("b")
    res = {"setup": setup}
    peer = setup in ("stack", "mirror")     # the node sends to its peer
    source = setup in ("stack", "source")   # zel-nginx-log runs
    try:
        for n in (a, b):
            rc, err = cl.generate(n)
            if rc != 0:
                raise RuntimeError("zel-nginx-conf for %s: %s" % (n.name, err))
        if peer:
            start_nginx(zc, b, conf_text(zc, b, Up(ORIGIN_B, origin.http_port), "stack"),
                        [b.port, b.repl_port], cpus["peer"])
        inner = None
        if setup == "mirror":
            inner = a.repl_port     # unused by this setup otherwise
        start_nginx(zc, a, conf_text(zc, a, Up(ORIGIN_A, origin.http_port), setup, Up(b.addr, b.port), inner),
                    [a.port] + ([a.repl_port] if setup != "alone" else []), cpus["node"])
        if source:
            start_stack(zc, cl, a, cpus["node"], agent=setup == "stack")
        url = "http://%s:%d/" % (a.addr, a.port)
        if warm(a, tag + "w", S["node_warm"], zc.HOST):
            raise RuntimeError("the node did not answer 200 to every warming request")
        if peer:
            settle(a, b, S["node_settle"])
        if source:
            t.procs.wait_for(lambda: log_read(a), 10)

        def peer_cpu():
            return sum(t.cpu_s(p) for p in b.nginx_pids()) if peer else 0.0

        def load(name, script, conns, seconds, replicated):
            c0 = node_cpu(a)
            p0 = peer_cpu()
            o_off = os.path.getsize(origin.log)
            w = t.Wrk(["-t%d" % wrk_threads, "-c%d" % conns, "-d%ds" % seconds, "-s", script, url],
                      seconds, cpus["wrk"]).wait()
            if w["requests"] == 0 or w["non_2xx"] or w["errors"]:
                raise RuntimeError("wrk, %s: %d requests, %d not 2xx, %s" % (
                    name, w["requests"], w["non_2xx"], w["errors"] or "no socket errors"))
            r = {"rate": w["rate"], "requests": w["requests"]}
            t0 = now()
            if replicated:
                missing, stored = settle(a, b, S["node_settle"])
                r.update(lost=len(missing), stored=stored - held[0], settle_s=now() - t0)
                held[0] = stored
                # What a copy costs the peer: its own fetch, store and log.
                got = r["stored"] - r["lost"]
                r["peer_us"] = (peer_cpu() - p0) * 1e6 / got if got > 0 else float("nan")
            if source:
                t.procs.wait_for(lambda: log_read(a), 10)
            r["cpu_us"], r["parts"] = cpu_per(c0, node_cpu(a), w["requests"])
            if replicated:
                ms = lags(origin, o_off, b, name == "paced" and tag + "p" or tag + "m")
                r.update(lag_n=len(ms), lag_p50=pct(ms, 50), lag_p99=pct(ms, 99))
            return r
        wrk_threads = len(cpus["wrk"] or [1, 2])
        held = [len(cache_files(a))]     # objects the node stored before a load
        d = os.path.join(a.dir, "wrk")
        os.makedirs(d)
        if not misses_only:
            res["hits"] = load("hits", wrk_script(os.path.join(d, "hits.lua"), tag + "w", warm=S["node_warm"]),
                               CONNS, S["node_s"], False)
        res["misses"] = load("misses", wrk_script(os.path.join(d, "misses.lua"), tag + "m"),
                             CONNS, S["node_s"], peer)
        if peer and not misses_only:
            script = wrk_script(os.path.join(d, "paced.lua"), tag + "p", rate=PACED, threads=wrk_threads)
            res["paced"] = load("paced", script, PACED_CONNS, S["node_paced_s"], True)
    finally:
        cl.stop()
        if setup == "stack":
            st = t.records.read_status(os.path.join(a.dir, "run-status")) or {}
            res["agent"] = {k: st[k] for k in ("n_dropped", "n_req_failed", "n_req_total") if k in st}
        cl.cleanup()
    return res


def cmp_of(runs, setup, key, field):
    """The setup's field of key against nginx alone's, round by round."""
    return t.compare([r[key][field] for r in runs[setup]], [r[key][field] for r in runs["alone"]])


def spread(xs, fmt="%.1f"):
    """"median (lowest-highest)" of the rounds' values."""
    xs = [x for x in xs if x == x]
    if not xs:
        return "-"
    return (fmt + " (" + fmt + "-" + fmt + ")") % (statistics.median(xs), min(xs), max(xs))


def node_origin(ctx, name):
    """The node's origin: every object cacheable, BODY bytes."""
    answer = 'add_header Cache-Control "max-age=600"; return 200 "%s\\n";' % ("x" * (BODY - 1))
    return t.peer_nginx(ctx.tmp, t.unique(name), [ORIGIN_A, ORIGIN_B], ctx.ca, answer=answer,
                        log="$msec $server_addr $request_uri")


def fig_node(ctx):
    S = ctx.sizes
    cpus = cores()
    origin = node_origin(ctx, "node-origin")
    runs = {s: [] for s in SETUPS}

    def one(setup):
        def run():
            r = node_run(ctx, setup, origin, cpus, "r%d%s" % (len(runs[setup]) + 1, setup[0]))
            runs[setup].append(r)
            log("   %s: hits %.0f/s %.0f µs, misses %.0f/s %.0f µs%s" % (
                setup, r["hits"]["rate"], r["hits"]["cpu_us"], r["misses"]["rate"], r["misses"]["cpu_us"],
                "" if setup == "alone" else ", lost %d+%d, lag p99 %.1f/%.1f ms" % (
                    r["misses"]["lost"], r["paced"]["lost"], r["misses"]["lag_p99"], r["paced"]["lag_p99"])))
        return run
    try:
        t.pin(origin.pids(), cpus["peer"])
        t.interleaved(S["node_rounds"], [one(s) for s in SETUPS])
    finally:
        origin.stop()
    ctx.R["node"] = {"cores": cpus, "runs": runs}
    png = plot(runs, ctx.out)
    return report(ctx, runs, cpus, png)


def fig_steps(ctx):
    """The stack built up a part at a time, misses only: where a miss's
    CPU goes."""
    S = ctx.sizes
    cpus = cores()
    origin = node_origin(ctx, "steps-origin")
    runs = {s: [] for s in STEPS}

    def one(step):
        def run():
            r = node_run(ctx, step, origin, cpus, "s%d%s" % (len(runs[step]) + 1, step[:2]), misses_only=True)
            runs[step].append(r)
            m = r["misses"]
            log("   %s: misses %.0f/s %.0f µs (%s)" % (step, m["rate"], m["cpu_us"], ", ".join(
                "%s %.0f" % kv for kv in sorted(m["parts"].items()))))
        return run
    try:
        t.pin(origin.pids(), cpus["peer"])
        t.interleaved(S["node_rounds"], [one(s) for s in STEPS])
    finally:
        origin.stop()
    ctx.R["node-steps"] = {"cores": cpus, "runs": runs}
    return steps_report(S, runs)


def steps_report(S, runs):
    from figures import paragraphs, table
    rows = []
    prev = None
    for s in STEPS:
        rs = runs[s]
        ratio = t.fmt_cmp(cmp_of(runs, s, "misses", "rate")) if s != "alone" else ""
        parts = [spread([r["misses"]["parts"].get(p, float("nan")) for r in rs], "%.0f")
                 for p in ("nginx", "zel-nginx-log", "agent")]
        more = "" if prev is None else spread(
            [r["misses"]["cpu_us"] - q["misses"]["cpu_us"] for r, q in zip(rs, runs[prev])], "%.0f")
        rows.append([STEP_LABELS[s], spread([r["misses"]["rate"] for r in rs], "%.0f"), ratio,
                     spread([r["misses"]["cpu_us"] for r in rs], "%.0f"), more] + parts)
        prev = s
    notes = ["- %s, round %d: %d of %d objects not in the peer's cache" % (STEP_LABELS["stack"], i + 1,
             r["misses"]["lost"], r["misses"]["stored"]) for i, r in enumerate(runs["stack"]) if r["misses"]["lost"]]
    return paragraphs(
        "The node of figure 14 built up a part at a time, each step with what the one before had, in "
        "%d interleaved rounds, each a fresh node: **nginx alone**; **+ zel-client.conf** "
        "(zel-nginx-conf's client checks with zel-log.conf's variables and zel-replication.conf, no "
        "access log); **+ the zel access log** (the shipped log format and `access_log ... "
        "if=$zel_may_store`: its njs runs on each miss); **+ zel-nginx-log** (reading the log into "
        "the live log, which nothing follows); **+ the agent** (the package's options, sending each "
        "object to the peer, whose fetch back the node's peer server serves). wrk (`-c%d`) asks for "
        "a new object with every request for %d s, closed loop. CPU per miss: user and system time "
        "(/proc/PID/stat) of the node's nginx processes, zel-nginx-log and the agent, from the start "
        "of the load until the log is read and (last step) every object is in the peer's cache, over "
        "wrk's requests; \"more\" is each round's against the step before in the same round. "
        "Median (lowest-highest)." % (S["node_rounds"], CONNS, S["node_s"]),
        t.moved_note([("nginx alone's misses/s", cmp_of(runs, "client", "misses", "rate"))]),
        table(["", "misses/s", "ratio to alone", "CPU µs per miss", "more than the step before",
               "nginx", "zel-nginx-log", "agent"], rows),
        "The peer's nginx, over the same time, per object it got: %s µs." % spread(
            [r["misses"]["peer_us"] for r in runs["stack"]], "%.0f"),
        "\n".join(notes))


def cpu_text(rs, key):
    """CPU µs per request of the rounds, the parts' medians beside it."""
    total = spread([r[key]["cpu_us"] for r in rs], "%.0f")
    parts = sorted(rs[0][key]["parts"])
    if len(parts) < 2:
        return total
    return "%s: %s" % (total, ", ".join("%s %.0f" % (p, statistics.median(r[key]["parts"][p] for r in rs))
                                          for p in ("nginx", "zel-nginx-log", "agent") if p in parts))


def aim_row(name, value, aim, higher, fmt="%.2f"):
    """A row of the aims: reached, or missed by how much."""
    if value != value:
        return (name, "-", aim, "not measured")
    bound = float(re.search(r"[\d.]+", aim).group(0))
    ok = value >= bound if higher else value <= bound
    if ok:
        return (name, fmt % value, aim, "reached")
    if bound == 0:
        return (name, fmt % value, aim, "missed by %s" % (fmt % value))
    return (name, fmt % value, aim, "missed by %.0f %%" % (100 * abs(value / bound - 1)))


def report(ctx, runs, cpus, png):
    from figures import fmt_rate, paragraphs, table
    S = ctx.sizes
    alone = runs["alone"]
    rows, cmps = [], {}
    for s in ("stack", "mirror"):
        for key in ("hits", "misses"):
            cmps[s, key] = cmp_of(runs, s, key, "rate")
            cmps[s, key + "_cpu"] = cmp_of(runs, s, key, "cpu_us")

    def line(name, cell, ratio_key=None):
        row = [name, cell(alone) if cell(alone) is not None else "-"]
        for s in ("stack", "mirror"):
            row.append(cell(runs[s]))
            row.append(t.fmt_cmp(cmps[s, ratio_key]) if ratio_key else "")
        rows.append(row)
    rate = lambda key: lambda rs: spread([r[key]["rate"] for r in rs], "%.0f")
    line("cache hits/s", rate("hits"), "hits")
    line("CPU µs per hit", lambda rs: cpu_text(rs, "hits"), "hits_cpu")
    line("misses/s, closed loop", rate("misses"), "misses")
    line("CPU µs per miss, its replication included", lambda rs: cpu_text(rs, "misses"), "misses_cpu")
    line("extra CPU µs per replicated object", lambda rs: None if rs is alone else spread(
        [r["misses"]["cpu_us"] - b["misses"]["cpu_us"] for r, b in zip(rs, alone)], "%.0f"))

    def lost(key):
        return lambda rs: None if rs is alone else "%d of %s new (most in a round: %d)" % (
            sum(r[key]["lost"] for r in rs), fmt_rate(sum(r[key]["stored"] for r in rs)),
            max(r[key]["lost"] for r in rs))
    line("the peer's nginx CPU µs per object it stored", lambda rs: None if rs is alone else spread(
        [r["misses"].get("peer_us", float("nan")) for r in rs], "%.0f"))
    line("objects lost after the burst (of all the node stored)", lost("misses"))
    lag = lambda key, p: lambda rs: None if rs is alone else spread([r[key][p] for r in rs])
    line("lag ms under the burst, p50", lag("misses", "lag_p50"))
    line("lag ms under the burst, p99", lag("misses", "lag_p99"))
    line("paced misses/s", lambda rs: None if rs is alone else spread([r["paced"]["rate"] for r in rs], "%.0f"))
    line("objects lost after the paced run (of all the node stored)", lost("paced"))
    line("lag ms paced, p50", lag("paced", "lag_p50"))
    line("lag ms paced, p99", lag("paced", "lag_p99"))
    head = ["", LABELS["alone"], LABELS["stack"], "ratio to alone (range)", LABELS["mirror"],
            "ratio to alone (range)"]

    aim_rows = []
    for s in ("stack", "mirror"):
        rs = runs[s]
        who = "" if s == "stack" else " (mirror, for comparison)"
        aim_rows += [
            aim_row("hits, rate against nginx alone" + who, cmps[s, "hits"]["median"], ">= %.2f" % AIMS["hits"], True),
            aim_row("hits, CPU per hit against nginx alone" + who, cmps[s, "hits_cpu"]["median"],
                    "<= %.2fx" % AIMS["hit_cpu"], False),
            aim_row("misses, rate against nginx alone" + who, cmps[s, "misses"]["median"],
                    ">= %.2f" % AIMS["misses"], True),
            aim_row("objects lost, burst and paced, all rounds" + who,
                    sum(r["misses"]["lost"] + r["paced"]["lost"] for r in rs), "= 0", False, "%d"),
            aim_row("lag p99 under the burst, ms (median of the rounds)" + who,
                    statistics.median(r["misses"]["lag_p99"] for r in rs), "<= %.0f ms" % AIMS["burst_p99_ms"], False,
                    "%.0f ms"),
            aim_row("lag p99 paced at %d/s, ms (median of the rounds)" % PACED + who,
                    statistics.median(r["paced"]["lag_p99"] for r in rs), "<= %.0f ms" % AIMS["paced_p99_ms"], False,
                    "%.0f ms")]
    notes = []
    for s in ("stack", "mirror"):
        for i, r in enumerate(runs[s]):
            for key in ("misses", "paced"):
                if r[key]["lag_n"] < r[key]["requests"] - r[key]["lost"]:
                    notes.append("- %s, round %d, %s: lag of %d of %d objects (the others not in the peer's log)"
                                 % (LABELS[s], i + 1, key, r[key]["lag_n"], r[key]["requests"]))
        for i, r in enumerate(runs[s]):
            if r.get("agent"):
                notes.append("- %s, round %d: the agent's counters: %s" % (
                    LABELS[s], i + 1, ", ".join("%s %s" % kv for kv in sorted(r["agent"].items()))))
    where = ("node on CPUs %s, its peer and the origin on %s, wrk on %s" % (
        ",".join(map(str, cpus["node"])), ",".join(map(str, cpus["peer"])), ",".join(map(str, cpus["wrk"])))
        if cpus["node"] else "not pinned (fewer than 8 CPUs)")
    return paragraphs(
        "One nginx cache node (Debian's nginx with njs, 2 worker processes, the cluster harness's "
        "nginx.conf with this tree's packaging/nginx/zel-log.conf, zel.js and zel-nginx-conf's files) "
        "pinned to two CPUs with its zel-nginx-log and agent, beside its peer node (the same "
        "configuration) and an nginx origin answering every path with a %d-byte object that may be "
        "cached for 10 minutes; %s. Three setups side by side, in %d interleaved rounds (alone, stack, "
        "mirror, mirror, stack, alone, ...), each a fresh node and peer: **nginx alone** (no log format, "
        "no replication log, no zel-nginx-conf files, no agent); **the replication stack** (the "
        "shipped log format and access log, zel-nginx-log and zel-agent with the command lines of "
        "their units and the package's default options from packaging/zel-agent.default, sending "
        "to the peer); **nginx mirror**: the node's fetches from the origin go through a server of "
        "its own that sends each one, with nginx's `mirror`, to the peer's client port as well "
        "(nginx mirrors a request before it knows whether it hits; this is how only misses go). "
        "wrk (`-c%d`) asks for %s warm objects in turn for %d s (hits), then for a new object with "
        "every request for %d s (misses, closed loop); but for nginx alone, then for new objects "
        "paced at %d misses/s (%d connections; each wrk thread sends on a clock of its own, "
        "a connection's next request waits for the next free time, so the rate does not follow the "
        "answers' time) for %d s. CPU per request: the user and system time (/proc/PID/stat) of the node's nginx "
        "processes, zel-nginx-log and the agent over the load, for misses until every object the node "
        "stored is in the peer's cache (or nothing more came for 5 s), over wrk's requests; the "
        "peer's, its nginx processes' over the same time, over the objects it got. Objects "
        "lost: the cache files of the node missing from the peer's cache then. Lag: from the origin's "
        "log line of the node's fetch to the peer's log line of its copy (both nginx's `$msec`, 1 ms "
        "steps). Ratios are each round's against nginx alone's in the same round: median "
        "(lowest-highest)." % (BODY, where, S["node_rounds"], CONNS, fmt_rate(S["node_warm"]), S["node_s"],
                               S["node_s"], PACED, PACED_CONNS, S["node_paced_s"]),
        t.moved_note([("nginx alone's hits/s", cmps["stack", "hits"]),
                      ("nginx alone's misses/s", cmps["stack", "misses"])]),
        table(head, rows),
        "![cost on a cache node](%s)" % png if png else "",
        "Figures to reach (the stack against nginx alone, this run):",
        table(["", "reached", "aim", ""], aim_rows),
        "\n".join(notes))


def plot(runs, out_dir):
    """node.png beside RESULTS.md: rates, CPU per request by part, lag;
    its file name, or None without matplotlib."""
    try:
        import matplotlib
    except ImportError:
        log("   no matplotlib: node.png not drawn")
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, 3, figsize=(15, 5.2))
    colors = {"alone": "C7", "stack": "C0", "mirror": "C1"}
    x = range(len(SETUPS))

    def bars(ax, key, field, off, width, label_of, hatch=None):
        for i, s in enumerate(SETUPS):
            vs = [r[key][field] for r in runs[s]]
            m = statistics.median(vs)
            ax.bar(i + off, m, width, color=colors[s], hatch=hatch, edgecolor="black", linewidth=0.5,
                   yerr=[[m - min(vs)], [max(vs) - m]], capsize=3, label=label_of(s) if i == 0 or label_of(s) else None)
            ax.text(i + off, m * 0.5, "%.0f" % m, ha="center", va="center", fontsize=8,
                    bbox=dict(facecolor="white", edgecolor="none", pad=1, alpha=0.85))
    ax = axes[0]
    bars(ax, "hits", "rate", -0.2, 0.4, lambda s: None)
    bars(ax, "misses", "rate", 0.2, 0.4, lambda s: None, "//")
    ax.set_xticks(list(x))
    ax.set_xticklabels([LABELS[s] for s in SETUPS])
    ax.set_ylabel("requests/s (median; bars: range of the rounds)")
    ax.set_title("Hits (plain) and misses (hatched), closed loop")
    for off, key, aim in ((-0.2, "hits", AIMS["hits"]), (0.2, "misses", AIMS["misses"])):
        m = statistics.median(r[key]["rate"] for r in runs["alone"])
        ax.hlines(m * aim, 1 + off - 0.2, 1 + off + 0.2, colors="black", linestyles="dotted")
    ax.plot([], [], "k:", label="aim of the stack")
    ax.legend(fontsize=8, loc="upper right")
    ax.grid(True, axis="y", alpha=0.3)
    ax = axes[1]
    parts = ("nginx", "zel-nginx-log", "agent")
    pcolors = {"nginx": "C7", "zel-nginx-log": "C2", "agent": "C3"}
    labels = []
    pos = 0
    for key in ("hits", "misses"):
        for s in SETUPS:
            bottom = 0.0
            for p in parts:
                vs = [r[key]["parts"].get(p, 0.0) for r in runs[s]]
                v = statistics.median(vs)
                if v > 0:
                    ax.bar(pos, v, 0.7, bottom=bottom, color=pcolors[p], edgecolor="black", linewidth=0.5,
                           label=p if p not in ax.get_legend_handles_labels()[1] else None)
                    bottom += v
            ax.text(pos, bottom, "%.0f" % bottom, ha="center", va="bottom", fontsize=8)
            labels.append("%s\n%s" % (LABELS[s].replace("replication ", ""), key))
            pos += 1
        pos += 0.5
    ax.set_xticks([i + (0.5 if i >= 3 else 0) for i in range(6)])
    ax.set_xticklabels(labels, fontsize=7)
    ax.set_ylabel("node CPU µs per request (median)")
    ax.set_title("CPU per request on the node")
    ax.legend(fontsize=8)
    ax.grid(True, axis="y", alpha=0.3)
    ax = axes[2]
    names = []
    pos = 0
    for s in ("stack", "mirror"):
        for key, what in (("misses", "burst"), ("paced", "paced")):
            for p, hatch in (("lag_p50", None), ("lag_p99", "//")):
                vs = [r[key][p] for r in runs[s] if r[key][p] == r[key][p]]
                if vs:
                    m = statistics.median(vs)
                    ax.bar(pos, m, 0.8, color=colors[s], hatch=hatch, edgecolor="black", linewidth=0.5,
                           yerr=[[m - min(vs)], [max(vs) - m]], capsize=3)
                    ax.text(pos, max(vs), "%.1f" % m, ha="center", va="bottom", fontsize=8)
                names.append("%s\n%s %s" % ("stack" if s == "stack" else "mirror", what, p[4:]))
                pos += 1
    ax.set_xticks(range(len(names)))
    ax.set_xticklabels(names, fontsize=7)
    ax.set_yscale("log")
    ax.hlines([AIMS["burst_p99_ms"]], 0.5, 1.5, colors="black", linestyles="dotted")
    ax.hlines([AIMS["paced_p99_ms"]], 2.5, 3.5, colors="black", linestyles="dotted", label="aim of the stack, p99")
    ax.legend(fontsize=8)
    ax.set_ylabel("ms, miss at the node to stored at the peer (median; bars: range)")
    ax.set_title("Lag to the peer: burst and paced at %d/s" % PACED)
    ax.grid(True, axis="y", which="both", alpha=0.3)
    fig.suptitle("Cost on a cache node: nginx alone, the replication stack, nginx mirror")
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "node.png"), dpi=100)
    plt.close(fig)
    return "node.png"


FIGURES = (
    ("node", "Cost on a cache node: the stack and nginx's mirror against nginx alone", fig_node),
    ("node-steps", "Cost on a cache node, a part at a time: where a miss's CPU goes", fig_steps),
)
