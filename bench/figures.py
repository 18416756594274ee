"""The figures of bench/suite.py. Each one measures itself and its reference
in the same run, keeps its numbers in ctx.R[name] and returns its section of
RESULTS.md (without the title, which the suite writes).

A new figure: a function fig_NAME(ctx) that does so, with its logs from
bench_loggen (measure.gen_log; a new kind of log goes into bench/requests.cc)
and its peers from measure.peer_nginx, and a row in FIGURES."""

import hashlib
import http.client
import json
import os
import statistics
import struct
import subprocess
import threading
import time

import measure as t
from measure import HOST, LAT_NET, MEM_NET, PEER_NET, SCALE_NET, SILENT_NET, WORKERS, log, now


def ratio(a, b):
    return a / b if b else 0.0


def fmt_rate(x):
    return "%s" % format(int(round(x)), ",").replace(",", " ")


def table(head, rows):
    """A markdown table: head is the list of column titles."""
    L = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    L += ["| " + " | ".join(str(c) for c in r) + " |" for r in rows]
    return "\n".join(L) + "\n"


def paragraphs(*parts):
    return "\n".join(p.rstrip("\n") + "\n" for p in parts if p)


# 1 and 2: the reader and the dispatch, on the one generated mix.

READ_ROUNDS = 5     # of figures 1 and 9, each run a second or less


def read_rates(ctx):
    """cat, quarrylog -g raw and -g request on the mix log, measured once a
    run: the reference of figure 2 as well."""
    if "read" in ctx.shared:
        return ctx.shared["read"]
    mb = ctx.sizes["read_mb"]
    log("   generating %d MB of log" % mb)
    path = os.path.join(ctx.tmp, "read.qsl")
    t0 = now()
    t.gen_log(path, "mix", mb)
    gen_s = now() - t0
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)   # warm the page cache
    ql = t.tool("quarrylog")
    cat, raw, req = t.interleaved(READ_ROUNDS, [lambda: t.Run(["sh", "-c", 'cat "$0" > /dev/null', path]),
                                                lambda: t.Run([ql, "-r", path, "-c", "-g", "raw"]),
                                                lambda: t.Run([ql, "-r", path, "-c", "-g", "request"])])
    secs = lambda runs: [x.seconds for x in runs]
    rate = lambda runs: [1 / x.seconds for x in runs]
    r = {"path": path, "bytes": os.path.getsize(path), "records": int(raw[0].out.split()[5]),
         "groups": int(req[0].out.split()[1]), "gen_s": gen_s, "cat_s": statistics.median(secs(cat)),
         "raw_s": statistics.median(secs(raw)), "req_s": statistics.median(secs(req)),
         "cmp_raw": t.compare(rate(raw), rate(cat)), "cmp_req": t.compare(rate(req), rate(cat))}
    ctx.shared["read"] = r
    return r


def fig_read(ctx):
    r = read_rates(ctx)
    ctx.R["read"] = {k: v for k, v in r.items() if k != "path"}
    mb = r["bytes"] / 1048576.0
    log("   cat %.3f s, quarrylog -g raw %.3f s, -g request %.3f s" % (r["cat_s"], r["raw_s"], r["req_s"]))
    rows = [(name, "%.3f s" % s, "%.0f" % (mb / s), fmt_rate(r["records"] / s), t.fmt_cmp(c) if c else "1.00")
            for name, s, c in (("`cat FILE > /dev/null`", r["cat_s"], None),
                               ("`quarrylog -r FILE -c -g raw`", r["raw_s"], r["cmp_raw"]),
                               ("`quarrylog -r FILE -c -g request`", r["req_s"], r["cmp_req"]))]
    return paragraphs(
        "Generated log (`bench_loggen mix`): %.0f MB, %s records, %s request groups (written in %.1f s). "
        "Page cache warm; the three in %d interleaved rounds, times the rounds' medians, ratios the "
        "median of each round's with their range." % (mb, fmt_rate(r["records"]), fmt_rate(r["groups"]),
                                                     r["gen_s"], READ_ROUNDS),
        t.moved_note([("cat", r["cmp_raw"])]),
        table(["", "time", "MB/s", "records/s", "ratio to cat (rate; range)"], rows))


def dispatch_rates(out):
    """bench_dispatch's groups/s by step, and the log's counts."""
    d = {}
    for line in out.splitlines():
        f = line.replace("(", " ").split()
        if "groups/s" in f:
            rate = float(f[f.index("groups/s") - 1])
            d["inproc_gps" if line.startswith("read") else "v0_gps" if "-v 0" in line else "v2_gps"] = rate
        elif line.startswith("log:"):
            d["groups"], d["requests"] = int(f[1]), int(f[4])
    return d


def fig_dispatch(ctx):
    r = read_rates(ctx)
    ql = t.tool("quarrylog")
    refs, runs = t.interleaved(READ_ROUNDS, [
        lambda: r["groups"] / t.Run([ql, "-r", r["path"], "-c", "-g", "request"]).seconds,
        lambda: dispatch_rates(t.Run([t.tool("bench_dispatch"), r["path"]], limit=600).out)])
    d = {"groups": runs[0].get("groups", 0), "requests": runs[0].get("requests", 0), "ql_gps": statistics.median(refs)}
    rows = [("`quarrylog -r FILE -c -g request` (figure 1's reference)", fmt_rate(d["ql_gps"]), "1.00")]
    cmps = []
    for k, name in (("inproc_gps", "read and grouping only, in process"),
                    ("v0_gps", "+ selection, build, insert, `-v 0`"),
                    ("v2_gps", "+ selection, build, insert, `-v 2` (debug to /dev/null)")):
        if all(k in x for x in runs):
            d[k] = statistics.median(x[k] for x in runs)
            c = t.compare([x[k] for x in runs], refs)
            d[k + "_cmp"] = c
            cmps.append(c)
            rows.append((name, fmt_rate(d[k]), t.fmt_cmp(c)))
    ctx.R["dispatch"] = d
    log("   " + ", ".join("%s %.0f" % (k, v) for k, v in d.items() if k.endswith("gps")))
    return paragraphs(
        "Request groups per second through the agent's selection, request build and queue insertion "
        "(no worker sending), on the log of figure 1 (%s groups, %s requests queued; `bench_dispatch`, "
        "best of three inside each of its runs), against `quarrylog -g request` on the same log, the two "
        "in %d interleaved rounds: rates the rounds' medians, ratios the median of each round's with "
        "their range." % (fmt_rate(d["groups"]), fmt_rate(d["requests"]), READ_ROUNDS),
        t.moved_note([("quarrylog -g request", cmps[0])] if cmps else []),
        table(["", "groups/s", "ratio to `quarrylog -g request` (range)"], rows))


# 3 and 6: replication to nginx peers.

def peer_nodes(ctx, name, peers, https=False):
    return t.records.node_file(os.path.join(ctx.tmp, name + ".conf"), [
        ("bench", [("self", PEER_NET + "200:1")] + [
            ("peer%d" % i, "%s%s:%d" % ("https://" if https else "", p.addrs[0],
                                        p.https_port if https else p.http_port))
            for i, p in enumerate(peers)])])


def keep_all(n):
    """Options that keep n requests queued: neither the count nor the bytes
    bound drops any of them."""
    return ["-p", "backlog_max=%d" % (n + 10), "-p", "backlog_bytes=%d" % (1 << 30)]


def counters(peers):
    return {"count": lambda: sum(p.served() for p in peers),
            "accepted": lambda: sum(p.accepted() for p in peers),
            "peer_cpu": lambda: sum(t.nginx_cpu_ns(p) for p in peers)}


def medians(results):
    """One result standing for a figure's rounds: the median of each number,
    the notes of every round, and the rounds themselves."""
    out = {"rounds": results}
    for k in results[0]:
        vals = [r[k] for r in results if isinstance(r.get(k), (int, float)) and not isinstance(r.get(k), bool)]
        if len(vals) == len(results):
            out[k] = statistics.median(vals)
    notes = ["round %d: %s" % (i + 1, r["note"]) for i, r in enumerate(results) if r.get("note")]
    if notes:
        out["note"] = "; ".join(notes)
    return out


def http_agent(ctx, npeers, peers):
    """A run of the agent replicating a log over HTTP to peers, as a
    function; the log's path, for removing it afterwards."""
    n = max(1, ctx.sizes["http_exchanges"] // npeers)
    logp = t.gen_log(os.path.join(ctx.tmp, "rep-http-%d.qsl" % npeers), "cacheable", n)
    c = counters(peers)
    nodes = peer_nodes(ctx, "rep-http-%d" % npeers, peers)
    return (lambda: t.replicate(ctx.tmp, "agent-http", nodes, logp, n * npeers, c["count"], keep_all(n),
                                ctx.sizes["limit"], accepted=c["accepted"], peer_cpu=c["peer_cpu"],
                                cpus=t.client_cores()[0])), logp


def https_agents(ctx, npeers, peers):
    """The runs of the agent over HTTPS, with -c and (where it can be
    measured) with the default CA settings; the log's path."""
    n = max(1, ctx.sizes["https_exchanges"] // npeers)
    logp = t.gen_log(os.path.join(ctx.tmp, "rep-https-%d.qsl" % npeers), "cacheable", n)
    c = counters(peers)
    nodes = peer_nodes(ctx, "rep-https-%d" % npeers, peers, https=True)
    extra = keep_all(n)
    run = lambda name, more, bundle=None: lambda: t.replicate(
        ctx.tmp, name, nodes, logp, n * npeers, c["count"], extra + more, ctx.sizes["limit"],
        default_ca_bundle=bundle, accepted=c["accepted"], peer_cpu=c["peer_cpu"], cpus=t.client_cores()[0])
    runs = {"https_agent_c": run("agent-https-c", ["-c", ctx.ca.ca])}
    if ctx.bundle is not None:
        runs["https_agent_default"] = run("agent-https-def", [], ctx.bundle)
    return runs, logp


def wrk_ref(ctx, npeers, peers, https):
    """A run of wrk with the agent's number of connections over the same
    peers, as a function, and its threads."""
    proto = "https" if https else "http"
    c = counters(peers)
    conns = t.split(WORKERS, npeers)
    port = (lambda p: p.https_port) if https else (lambda p: p.http_port)
    targets = [("%s://%s:%d/" % (proto, p.addrs[0], port(p)), 2 if https and npeers == 1 else 1, k)
               for p, k in zip(peers, conns) if k > 0]
    script = t.wrk_script(ctx.tmp, https)
    return (lambda: t.run_wrks(targets, ctx.sizes["wrk_s"], script, c["count"], c["peer_cpu"], t.client_cores()[0]),
            targets[0][1])


def xargs_ref(ctx, npeers, peers, https):
    """xargs + curl, once: an order of magnitude, not a close reference."""
    c = counters(peers)
    m = ctx.sizes["xargs_" + ("https" if https else "http")]
    at = [peers[i % npeers] for i in range(m)]
    if https:
        lines = ["--resolve %s:%d:%s https://%s:%d/x/%d" % (HOST, p.https_port, p.addrs[0], HOST, p.https_port, i)
                 for i, p in enumerate(at)]
        return t.run_xargs(ctx.tmp, lines, ["--cacert", ctx.ca.ca], c["count"])
    lines = ["http://%s:%d/x/%d" % (p.addrs[0], p.http_port, i) for i, p in enumerate(at)]
    return t.run_xargs(ctx.tmp, lines, [], c["count"])


def rep_rounds(ctx, npeers, peers):
    """Figure 3's row for npeers: each agent run and its wrk reference in
    interleaved rounds, medians and per-round ratios."""
    rounds = ctx.sizes["rep_rounds"]
    row, cmp_ = {}, {}
    for p in peers:
        t.pin(p.pids(), t.client_cores()[1])
    run, logp = http_agent(ctx, npeers, peers)
    ref, threads = wrk_ref(ctx, npeers, peers, False)
    agent, wrk = t.interleaved(rounds, [run, ref])
    os.unlink(logp)
    row["http_agent"], row["http_wrk"] = medians(agent), dict(medians(wrk), threads=threads)
    cmp_["http"] = t.compare([r.get("rate", 0) for r in agent], [r["rate"] for r in wrk])
    cmp_["http_cpu"] = t.compare([r.get("cpu_us", 0) for r in agent], [r["cpu_us"] for r in wrk])
    cmp_["http_peer_cpu"] = t.compare([r.get("peer_cpu_us", 0) for r in agent], [r["peer_cpu_us"] for r in wrk])
    row["http_xargs"] = xargs_ref(ctx, npeers, peers, False)
    runs, logp = https_agents(ctx, npeers, peers)
    ref, threads = wrk_ref(ctx, npeers, peers, True)
    names = list(runs)
    res = t.interleaved(rounds, [runs[k] for k in names] + [ref])
    os.unlink(logp)
    wrk = res[-1]
    row["https_wrk"] = dict(medians(wrk), threads=threads)
    for k, rs in zip(names, res):
        row[k] = medians(rs)
        cmp_[k] = t.compare([r.get("rate", 0) for r in rs], [r["rate"] for r in wrk])
    if "https_agent_default" not in runs:
        row["https_agent_default"] = {"rate": 0.0, "note": "no private mount namespace (unshare -m): not measured"}
    else:
        cmp_["https_c_default"] = t.compare([r.get("rate", 0) for r in res[0]], [r.get("rate", 0) for r in res[1]])
    row["https_xargs"] = xargs_ref(ctx, npeers, peers, True)
    row["cmp"] = cmp_
    return row


def with_peers(ctx, name, addr_lists, body, delay_ms=0):
    """body(peers) with one nginx per list of addresses, stopped after."""
    peers = []
    try:
        for i, addrs in enumerate(addr_lists):
            peers.append(t.peer_nginx(ctx.tmp, "%s-%d" % (t.unique(name), i), addrs, ctx.ca, delay_ms))
        return body(peers)
    finally:
        for p in peers:
            p.stop()


def aims(rep):
    """The engine's aims at the default settings, against this run: the
    median of the rounds' ratios, with their range."""
    one = rep.get("1", {}).get("cmp", {})
    rows = [("HTTP, 1 peer: agent/wrk, rate", one.get("http"), ">= 0.90", lambda v: v >= 0.9, 0.9),
            ("HTTP, 1 peer: agent CPU µs/exchange over wrk's µs/request", one.get("http_cpu"), "<= 2.50",
             lambda v: 0 < v <= 2.5, 2.5),
            ("HTTP, 1 peer: nginx µs/req, agent/wrk", one.get("http_peer_cpu"), "<= 1.50",
             lambda v: 0 < v <= 1.5, 1.5)]
    for np_ in ("1", "3", "10"):
        c = rep.get(np_, {}).get("cmp", {}).get("https_c_default")
        if c:
            rows.append(("HTTPS, %s peer%s: `-c`/default CAs" % (np_, "" if np_ == "1" else "s"), c,
                         ">= 0.90", lambda v: v >= 0.9, 0.9))
    return "Aims at the default settings, this run (median of the rounds' ratios, their range):\n\n" + table(
        ["", "reached", "aim", "met"], [(n, t.fmt_cmp(c), aim, "yes" if ok(c["median"]) else
                                         "no, by %.0f %%" % (100 * abs(c["median"] / bound - 1)))
                                        for n, c, aim, ok, bound in rows if c])


def fig_replication(ctx):
    out = ctx.R.setdefault("replication", {})
    for npeers in ctx.sizes["peer_counts"]:
        log("   %d peer%s" % (npeers, "" if npeers == 1 else "s"))
        row = with_peers(ctx, "p%d" % npeers, [[PEER_NET + str(i + 1)] for i in range(npeers)],
                         lambda peers: rep_rounds(ctx, npeers, peers))
        out[str(npeers)] = row
        log("   " + ", ".join("%s %.0f/s" % (k, v.get("rate", 0)) for k, v in row.items() if k != "cmp"))
    rows, notes, moved = [], [], []
    for np_, row in sorted(out.items(), key=lambda x: int(x[0])):
        cm = row.get("cmp", {})
        for key, proto, wk, xk, ck in (("http_agent", "HTTP keep-alive", "http_wrk", "http_xargs", "http"),
                                       ("https_agent_c", "HTTPS close, -c", "https_wrk", "https_xargs",
                                        "https_agent_c"),
                                       ("https_agent_default", "HTTPS close, default CAs", "https_wrk",
                                        "https_xargs", "https_agent_default")):
            a, w = row.get(key, {}), row.get(wk, {})
            x = row.get(xk, {}).get("rate", 0)
            c = cm.get(ck)
            if c:
                moved.append(("%s peer%s, %s wrk" % (np_, "" if np_ == "1" else "s", proto.split()[0]), c))
            cpu = cm.get("http_cpu") if key == "http_agent" else None
            rows.append((np_, proto, fmt_rate(a.get("rate", 0)), fmt_rate(w.get("rate", 0)),
                         t.fmt_cmp(c) if c else "", fmt_rate(x), "%.1f" % ratio(a.get("rate", 0), x),
                         "%.1f" % a.get("cpu_us", 0), "%.1f" % w.get("cpu_us", 0),
                         t.fmt_cmp(cpu) if cpu else "%.1f" % ratio(a.get("cpu_us", 0), w.get("cpu_us", 0)),
                         "%.0f %%" % (100 * a.get("sys_share", 0)), "%.2f" % a.get("cs_per_exchange", 0),
                         "%.3f" % a.get("conns_per_exchange", 0), "%.1f" % a.get("peer_cpu_us", 0),
                         "%.1f" % w.get("peer_cpu_us", 0),
                         "%.2f" % ratio(a.get("peer_cpu_us", 0), w.get("peer_cpu_us", 0))))
            if a.get("note"):
                notes.append("- %s peers, %s: %s" % (np_, proto, a["note"]))
    send, serve = t.client_cores()
    pinned = ("The agent and wrk run on CPUs %s, the peers on %s." % (
        ",".join(map(str, send)), ",".join(map(str, serve))) if send else "Not pinned (fewer than 8 CPUs).")
    seen = {}
    for n, c in moved:
        seen.setdefault(n, c)
    return paragraphs(
        "Exchanges per second (requests received by the peers, all peers together) from a generated "
        "log of cacheable requests fed through a pipe, over the middle 80 %% of each run; one nginx "
        "per peer (2 worker processes, `reuseport`, `return 200`, access log off) on its own "
        "127.0.7.x address. Each agent run and its wrk reference are measured in %d interleaved rounds "
        "(agent, wrk, wrk, agent, ...); the rates are the rounds' medians, the ratios the median of "
        "each round's ratio with their range (lowest-highest). The agent runs its default settings: "
        "%d exchanges at once (nthreads), HEAD (head_method), with backlog_max and backlog_bytes above "
        "what the log holds, so that nothing is dropped. References: `wrk` sending the agent's own "
        "request (HEAD with the same headers, from a script) with the same total of %d connections "
        "spread over the same peers (one wrk per peer, `-t1`; `-t2` for one HTTPS peer; "
        "`Connection: close` for HTTPS, as the agent closes every HTTPS exchange), and, once, "
        "`xargs -P10` running `curl -I` once per request. The agent's CPU per exchange is its "
        "process's user and system time (/proc/PID/stat) over the whole run, start and log reader "
        "included, over the exchanges; wrk's is its user and system time (time(1)) over its "
        "requests. nginx µs/request is the CPU time of the peers' nginx processes per request "
        "served, while serving the agent and while serving wrk. HTTPS is TLS 1.3 with the peers' "
        "certificate for %s from a test CA made by this run; \"-c\" gives the agent that CA, "
        "\"default CAs\" runs it with libcurl's default CA settings, the system bundle with the test "
        "CA added in a private mount namespace. %s The run also draws these rates in "
        "bench/results.png (not kept in git)." % (ctx.sizes["rep_rounds"], WORKERS, WORKERS, HOST, pinned),
        t.moved_note(list(seen.items())),
        table(["peers", "protocol", "agent req/s", "wrk req/s", "agent/wrk (range)", "xargs+curl req/s",
               "agent/xargs", "agent CPU µs/exchange", "wrk CPU µs/request", "CPU agent/wrk (range)",
               "of it kernel", "context switches/exchange", "new connections/exchange",
               "nginx µs/req, agent", "nginx µs/req, wrk", "nginx ratio"], rows),
        "\n".join(notes), aims(out))


def fig_scale(ctx):
    addrs = [SCALE_NET + str(i + 1) for i in range(100)]
    rep = dict(ctx.R.get("replication", {})) if "replication" in ctx.ran else {}
    per_req = 9 + 9   # the own cluster's 9 peers, one node of each of 9 others
    n = max(1, ctx.sizes["http_exchanges"] // per_req)

    def body(peers):
        ng = peers[0]
        clusters = [("c%d" % c, [("self" if (c, j) == (0, 0) else "c%dn%d" % (c, j),
                                  "%s:%d" % (addrs[c * 10 + j], ng.http_port)) for j in range(10)])
                    for c in range(10)]
        conf = t.records.node_file(os.path.join(ctx.tmp, "scale.conf"), clusters)
        logp = t.gen_log(os.path.join(ctx.tmp, "scale.qsl"), "cacheable", n)
        try:
            # The reference: one peer, as in figure 3, in rounds between the map's.
            return with_peers(ctx, "scale-ref", [[PEER_NET + "1"]], lambda one: rounds(one, ng, conf, logp))
        finally:
            os.unlink(logp)

    def rounds(one, ng, conf, logp):
        run_one, one_log = http_agent(ctx, 1, one)
        try:
            return t.interleaved(ctx.sizes["rep_rounds"], [
                lambda: t.replicate(ctx.tmp, "agent-scale", conf, logp, n * per_req, ng.served,
                                    keep_all(n), ctx.sizes["limit"], accepted=ng.accepted,
                                    cpus=t.client_cores()[0]), run_one])
        finally:
            os.unlink(one_log)
    scale, single = with_peers(ctx, "scale", [addrs[1:]], body)
    s = dict(medians(scale), exchanges_per_request=per_req)
    c = t.compare([r.get("cpu_us", 0) for r in scale], [r.get("cpu_us", 0) for r in single])
    rep["1"] = dict(rep.get("1", {}), http_agent=medians(single))
    ctx.R["scale"] = dict(s, cmp=c)
    log("   %.0f exchanges/s, %.1f us CPU per exchange, %s of one peer's" % (
        s.get("rate", 0), s.get("cpu_us", 0), t.fmt_cmp(c)))
    one = rep["1"]["http_agent"].get("cpu_us", 0)
    rows = []
    for np_ in sorted(rep, key=int):
        a = rep[np_].get("http_agent")
        if a:
            rows.append(("1 cluster, %s peer%s" % (np_, "" if np_ == "1" else "s"), np_, fmt_rate(a.get("rate", 0)),
                         "%.1f" % a.get("cpu_us", 0), "%.1f" % (a.get("cpu_us", 0) * int(np_)),
                         "%.2f" % ratio(a.get("cpu_us", 0), one), "%.3f" % a.get("conns_per_exchange", 0)))
    rows.append(("10 clusters of 10 (99 peers)", s["exchanges_per_request"], fmt_rate(s.get("rate", 0)),
                 "%.1f" % s.get("cpu_us", 0), "%.1f" % (s.get("cpu_us", 0) * s["exchanges_per_request"]),
                 t.fmt_cmp(c), "%.3f" % s.get("conns_per_exchange", 0)))
    return paragraphs(
        "Agent CPU time per exchange (the whole run's, as in figure 3) and per replicated client request "
        "as the map grows, against one peer over HTTP measured in %d interleaved rounds with the map's "
        "runs (the 3 and 10 peers rows are figure 3's, where it ran). 10 clusters of 10 nodes on "
        "127.0.8.x, all served by one nginx: every client request goes to the own cluster's 9 peers and "
        "to one node of each of the 9 other clusters, %d exchanges; the ratio of the map is the median "
        "of the rounds' ratios, with their range." % (ctx.sizes["rep_rounds"], s["exchanges_per_request"]),
        t.moved_note([("one peer's CPU per exchange", c)]),
        table(["map", "exchanges/request", "exchanges/s", "CPU µs/exchange", "CPU µs/request",
               "per exchange, ratio to 1 peer", "new connections/exchange"], rows),
        s.get("note", ""))


# 4 and 5: the agent's memory and latency.

def mem_run(ctx, name, nodes, log_path, n, extra):
    """Feeds n requests; the agent's peak resident memory once it has read
    them all, its queues' state and its counters."""
    name = t.unique(name)
    fifo = os.path.join(ctx.tmp, name + ".fifo")
    st = os.path.join(ctx.tmp, name + ".stat")
    feed = t.procs.FileFeed(fifo, log_path)
    agent = t.start_agent(["-N", nodes, "-m", "self", "-r", fifo, "-s", st, "-p", "stat_intvl=1",
                     "-p", "req_timeout=3000"] + extra, ctx.tmp, name)
    count = lambda key: int((t.records.read_status(st) or {}).get(key, "0") or 0)
    try:
        t.procs.wait_for(lambda: not agent.running() or count("n_trans") >= n, ctx.sizes["limit"], 0.1)
        hwm = t.vm_kb(agent.pid, "VmHWM")
    finally:
        agent.stop()
        feed.close()
    return {"n": n, "hwm_kb": hwm, "n_trans": count("n_trans"), "n_dropped": count("n_dropped"),
            "n_backlog": count("n_backlog"), "n_req_failed": count("n_req_failed")}


def fig_memory(ctx):
    out = ctx.R.setdefault("memory", {})
    silent = [t.peers.SilentPeer(MEM_NET + str(i + 1)) for i in range(3)]
    refused_addrs = [MEM_NET + str(i + 11) for i in range(3)]
    refused_ports = t.procs.free_ports(refused_addrs, 1) * 3
    try:
        nodes = {kind: t.records.node_file(os.path.join(ctx.tmp, "mem-%s.conf" % kind), [
            ("bench", [("self", MEM_NET + "200:1")] + [("p%d" % i, "%s:%d" % a) for i, a in enumerate(peers)])])
            for kind, peers in (("silent", [(p.addr, p.port) for p in silent]),
                                ("refused", list(zip(refused_addrs, refused_ports))))}
        big = ctx.sizes["mem_big"]
        small = big // 10
        logs = {k: t.gen_log(os.path.join(ctx.tmp, "mem-%d.qsl" % k), "cacheable", k) for k in (small // 10, small, big)}
        keep = keep_all(small)
        # Calibration: every request kept in the queues.
        a = mem_run(ctx, "mem-cal-a", nodes["silent"], logs[small // 10], small // 10, keep)
        b = mem_run(ctx, "mem-cal-b", nodes["silent"], logs[small], small, keep)
        per_req = (b["hwm_kb"] - a["hwm_kb"]) * 1024.0 / (small - small // 10)
        base_kb = a["hwm_kb"] - per_req * (small // 10) / 1024.0
        # Set, not the default: the default queues (100 000 requests, 64 MiB)
        # would not fill in a bench run, and the bound follows the setting.
        backlog_max = 1000
        bound_kb = base_kb + per_req * (backlog_max + WORKERS) / 1024.0
        bounded = ["-p", "backlog_max=%d" % backlog_max, "-p", "nthreads=%d" % WORKERS]
        out["calibration"] = {"kept_small": a, "kept_big": b, "bytes_per_request": per_req,
                              "base_kb": base_kb, "backlog_max": backlog_max, "bound_kb": bound_kb}
        for kind in ("silent", "refused"):
            for k in (small, big):
                r = mem_run(ctx, "mem-%s-%d" % (kind, k), nodes[kind], logs[k], k, bounded)
                out["%s_%d" % (kind, k)] = r
                log("   %s peers, %d requests: peak %d kB (bound %.0f kB), dropped %d" % (
                    kind, k, r["hwm_kb"], bound_kb, r["n_dropped"]))
        for p in logs.values():
            os.unlink(p)
    finally:
        for p in silent:
            p.close()
    rows, growth = [], []
    for kind, label in (("silent", "never answer"), ("refused", "refuse")):
        ks = sorted(int(x.split("_")[1]) for x in out if x.startswith(kind + "_"))
        for k in ks:
            r = out["%s_%d" % (kind, k)]
            rows.append((label, fmt_rate(k), "%s kB" % fmt_rate(r["hwm_kb"]), "%.0f kB" % bound_kb,
                         "%.2f" % ratio(r["hwm_kb"], bound_kb), fmt_rate(r["n_dropped"]), fmt_rate(r["n_backlog"])))
        if len(ks) == 2:
            a, b = out["%s_%d" % (kind, ks[0])], out["%s_%d" % (kind, ks[1])]
            growth.append("Growth from %s to %s requests, %s peers: peak ×%.3f." % (
                fmt_rate(ks[0]), fmt_rate(ks[1]), "silent" if kind == "silent" else "refusing",
                ratio(b["hwm_kb"], a["hwm_kb"])))
    return paragraphs(
        "Peak resident memory (VmHWM) of the agent fed cacheable client requests through a pipe while "
        "its 3 peers accept connections and never answer, or refuse them (nothing listens on their "
        "ports); backlog_max %d and nthreads set, req_timeout 3 s so that shutdown is bounded. Read once the "
        "status file shows every group dispatched. The bound: the agent's base memory plus "
        "backlog_max + nthreads requests held, both measured in the same run by two calibration runs "
        "that keep every request queued (backlog_max and backlog_bytes above the count): %.0f bytes per request queued "
        "on 3 nodes, base %.0f kB." % (backlog_max, per_req, base_kb),
        table(["peers", "requests fed", "peak RSS", "bound", "peak/bound", "dropped", "left queued"], rows),
        "\n\n".join(growth))


def fig_latency(ctx):
    d = os.path.join(ctx.tmp, "live")
    os.makedirs(d)
    with open(os.path.join(d, "qsl.log"), "wb") as f:
        f.write(b"QSLF" + (1).to_bytes(4, "little"))
    addr = LAT_NET + "2"
    port = t.procs.free_ports([addr], 1)[0]
    nodes = t.records.node_file(os.path.join(ctx.tmp, "lat.conf"), [
        ("bench", [("self", LAT_NET + "1:1"), ("peer", "%s:%d" % (addr, port))])])
    agent = t.start_agent(["-N", nodes, "-m", "self", "-n", d], ctx.tmp, "agent-lat")
    out = ctx.R.setdefault("latency", {})
    try:
        # Idle first: attached to the live log, nothing written.
        t.procs.wait_for(lambda: not agent.running() or "worker threads." in open(agent.err_path).read(), 10)
        time.sleep(0.5)
        c0, w0, t0 = t.task_cpu_ns(agent.pid), t.wakeups(agent.pid), now()
        time.sleep(ctx.sizes["idle_s"])
        c1, w1, t1 = t.task_cpu_ns(agent.pid), t.wakeups(agent.pid), now()
        out["idle"] = {"cpu_pct": (c1 - c0) / 1e9 / (t1 - t0) * 100, "wakeups_s": (w1 - w0) / (t1 - t0),
                       "seconds": t1 - t0}
        r = subprocess.run([t.tool("bench_latency"), d, addr, str(port), str(ctx.sizes["lat_s"]),
                            "1000", "10000"], stdout=subprocess.PIPE, text=True, timeout=120)
        for line in r.stdout.splitlines():
            f = line.split()
            if len(f) == 10:
                out["%s_%s" % (f[0], f[1])] = {"sent": int(f[3]), "received": int(f[5]),
                                              "median_us": float(f[7]), "p99_us": float(f[9])}
        if r.returncode != 0:
            out["note"] = "bench_latency ended with status %d" % r.returncode
    finally:
        agent.stop()
    log("   " + json.dumps(out))
    rows = []
    for rate in ("1000", "10000"):
        a, di = out.get("agent_" + rate), out.get("direct_" + rate)
        if a and di:
            rows.append(("%s/s" % rate, "%.0f µs" % a["median_us"], "%.0f µs" % a["p99_us"],
                         "%.0f µs" % di["median_us"], "%.0f µs" % di["p99_us"],
                         "%.1f" % ratio(a["median_us"], di["median_us"]), "%d of %d" % (a["received"], a["sent"])))
    i = out["idle"]
    return paragraphs(
        "From the write of one record group (client request and its fetch, one `write`) appended to a "
        "live log (`-n DIR`, DIR/qsl.log) to the arrival of the replicated request's header at the "
        "peer (a probe server on loopback that answers 200 at once), at a steady rate for %s s. "
        "Reference: the probe sending the same HEAD straight to its peer over one keep-alive "
        "connection, at the same rate." % ctx.sizes["lat_s"],
        table(["rate", "agent median", "agent p99", "direct median", "direct p99", "median ratio", "received"], rows),
        "Idle, attached to the live log with nothing written, over %.0f s: %.3f %% of one CPU, "
        "%.1f context switches/s (all threads)." % (i["seconds"], i["cpu_pct"], i["wakeups_s"]),
        out.get("note", ""))


# 7: the reader's memory.

READER_BOUND_MB = 128   # zel-agent(1) and quarrylog(1), under -L
READER_LOGS = (("open-requests", "2 M requests that never end"),
               ("big-records", "200 requests fed 64 kB records in turn, one beyond the group limit"),
               ("open-sessions", "1 M sessions that never end"))


def fig_reader_memory(ctx):
    ql = t.tool("quarrylog")
    paths = {k: t.gen_log(os.path.join(ctx.tmp, k + ".qsl"), k) for k in ["one-group"] + [x for x, _ in READER_LOGS]}
    peak = lambda *args, **kw: t.best_run([ql] + list(args) + ["-c", "-g", "request"], runs=2,
                                          key=lambda r: r.rss_kb, **kw).rss_kb
    base = peak("-r", paths["one-group"])
    bound = base + READER_BOUND_MB * 1024
    rows, res = [], {"base_kb": base, "bound_kb": bound}
    for kind, label in READER_LOGS:
        mb = os.path.getsize(paths[kind]) / 1048576.0
        for limit in ("1000", "10000000"):
            k = peak("-r", paths[kind], "-L", limit)
            res["%s_%s" % (kind, limit)] = k
            rows.append(("%s (%.0f MB)" % (label, mb) if limit == "1000" else "the same", limit,
                         "%s kB" % fmt_rate(k), "%s kB" % fmt_rate(bound), "%.2f" % ratio(k, bound)))
            log("   %s -L %s: %d kB" % (kind, limit, k))
        if kind == "big-records":
            # The live log and pipes are read into a block buffer instead of a window.
            with open(paths[kind], "rb") as f:
                k = t.Run([ql, "-r", "-", "-L", "10000000", "-c", "-g", "request"], stdin=f).rss_kb
            res["big-records_stdin"] = k
            rows.append(("the same on standard input", "10000000", "%s kB" % fmt_rate(k),
                         "%s kB" % fmt_rate(bound), "%.2f" % ratio(k, bound)))
    for p in paths.values():
        os.unlink(p)
    ctx.R["reader_memory"] = res
    return paragraphs(
        "Peak RSS of `quarrylog -r FILE -c -g request` on generated logs that keep the grouping as "
        "full as it gets, with the default `-L` and the largest, against the bound of zel-agent(1) "
        "and quarrylog(1): the program's base (%s kB on a one-group log in the same run) plus %d MiB. "
        "The incomplete transactions of requests count 1 KiB each and twice their records' size, "
        "64 MiB together at most; a group holds 16 MiB of records at most; sessions are kept up to "
        "16 384. Lowest of two runs." % (fmt_rate(base), READER_BOUND_MB),
        table(["log", "`-L`", "peak", "bound", "peak/bound"], rows))


# 8: the node file's load.

def node_file(ctx, n):
    """n nodes, 1 000 a cluster, in short lines: 500 000 fit in the
    loader's 8 MiB cap only that way."""
    path = os.path.join(ctx.tmp, "nodes-%d.conf" % n)
    lines = ["[me]\nme=127.0.0.1\n"]
    for i in range(n):
        if i % 1000 == 0:
            lines.append("[c%x]\n" % (i // 1000))
        lines.append("%x=10.0.0.%d\n" % (i, i % 9 + 1))
    with open(path, "w") as f:
        f.write("".join(lines))
    return path


def fig_node_load(ctx):
    load = lambda path: t.best_run([t.procs.AGENT, "-N", path, "-m", "me", "-h"], limit=60)
    base = load(node_file(ctx, 0))
    rows, res, prev = [], {"base_s": base.seconds, "base_kb": base.rss_kb}, None
    for n in ctx.sizes["node_counts"]:
        path = node_file(ctx, n)
        try:
            r = load(path)
        except RuntimeError as e:   # over the time limit: the steps above would be too
            rows.append((fmt_rate(n), "stopped: %s" % e, "", "", "", ""))
            break
        finally:
            os.unlink(path)
        s, kb = r.seconds - base.seconds, r.rss_kb - base.rss_kb
        res[str(n)] = {"seconds": s, "rss_kb": kb}
        log("   %d nodes: %.3f s, %.0f MB" % (n, s, kb / 1024))
        rows.append((fmt_rate(n), "%.3f s" % s, "%.1f" % (s / prev[0]) if prev else "",
                     "%s MB" % fmt_rate(kb / 1024), "%.1f" % (kb / prev[1]) if prev else "",
                     "%.1f µs, %.1f kB" % (s / n * 1e6, kb / n)))
        prev = (s, kb)
    ctx.R["node_load"] = res
    return paragraphs(
        "`zel-agent -N FILE -m me -h` (the whole load, then the usage text) on generated node files of "
        "1 000 nodes a cluster, best of three, each above a file of the own node alone measured in the "
        "same run (%.3f s, %s MB); a linear load gives ratios of 10. Every run is stopped after 60 s.%s"
        % (base.seconds, fmt_rate(base.rss_kb / 1024),
           "" if 500000 in ctx.sizes["node_counts"] else " 500 000 nodes (about 4 GB) with `--large`."),
        table(["nodes", "load", "ratio", "peak RSS", "ratio", "per node"], rows))


# 9: zel-nginx-log.

def access_log(ctx, n, keys=2000):
    """An access log in the shipped format, n lines: 90 % hits, 10 % misses
    of keys whose cache files (nginx's format 5) exist, so that each miss
    reads its file and stores."""
    t0 = 1718000000
    cache = os.path.join(ctx.tmp, "cache")
    for k in range(keys):
        key = "httpwww.example.com/article/%d?lang=en" % k
        md5 = hashlib.md5(key.encode()).hexdigest()
        d = os.path.join(cache, md5[-1], md5[-3:-1])
        os.makedirs(d, mode=0o755, exist_ok=True)
        head = bytearray(336)
        struct.pack_into("<QQ", head, 0, 5, t0 + 10 ** 9)
        struct.pack_into("<Q", head, 40, t0)
        start = 336 + 6 + len(key) + 1
        struct.pack_into("<HH", head, 54, start, start + 20)
        p = os.path.join(d, md5)
        with open(p, "wb") as f:
            f.write(bytes(head) + b"\nKEY: " + key.encode() + b"\nHTTP/1.1 200 OK\r\n\r\nbody")
        os.chmod(p, 0o644)
        os.utime(p, (t0 + 0.5, t0 + 0.5))
    for root, dirs, _ in os.walk(cache):
        for x in dirs:
            os.chmod(os.path.join(root, x), 0o755)
    hdr = ("Host: www.example.com\\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) "
           "Gecko/20100101 Firefox/128.0\\nAccept: text/html,application/xhtml+xml,"
           "application/xml;q=0.9,*/*;q=0.8\\nAccept-Language: en-US,en;q=0.5\\n"
           "Accept-Encoding: gzip, deflate, br\\nConnection: keep-alive")
    fmt = ('{"zel":"2","time":"%d.600","request_time":"0.200","request_id":"%032x",'
           '"addr":"192.0.2.%d","port":"%d","method":"GET","request_uri":"/article/%d?lang=en",'
           '"uri":"/article/%d","is_args":"?","args":"lang=en","protocol":"HTTP/1.1",'
           '"request_length":"412","status":"200","cache":"%s","upstream_status":"%s",'
           '"key":"httpwww.example.com/article/%d?lang=en","cache_control":"max-age=300",'
           '"expires":"","x_accel_expires":"","set_cookie":"","vary":"","headers":"' + hdr +
           '","body":"","host":"www.example.com","from_node":""}\n')
    path = os.path.join(ctx.tmp, "access.log")
    with open(path, "w") as f:
        for i in range(n):
            k = i % keys
            miss = i % 10 == 0
            f.write(fmt % (t0, i, i % 250 + 1, 1024 + i % 60000, k, k,
                           "MISS" if miss else "HIT", "200" if miss else "", k))
    os.chmod(path, 0o644)
    return path, cache


NGINX_LOG_ROUNDS = 3


def fig_nginx_log(ctx):
    n = ctx.sizes["nginx_log_lines"]
    log("   generating %d access log lines" % n)
    os.chmod(ctx.tmp, 0o755)
    path, cache = access_log(ctx, n)
    live = os.path.join(ctx.tmp, "nginx-live")
    os.makedirs(live, mode=0o755)
    user = []
    if os.getuid() == 0:    # it refuses to run as root
        user = ["-u", "www-data"]
        subprocess.run(["chown", "www-data", live], check=True)
    subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True)   # warm the page cache
    # Each run of zel-nginx-log starts from an empty live log.
    cats, znls = t.interleaved(NGINX_LOG_ROUNDS, [
        lambda: t.Run(["sh", "-c", 'cat "$0" > "$1"', path, os.path.join(ctx.tmp, "access.copy")]),
        lambda: t.Run(["sh", "-c", 'rm -f "$0/qsl.log" && exec "$@"', live, t.tool("zel-nginx-log")] + user +
                      ["-b", "-d", "-f", path, "-c", cache + ":1:2", "-n", live], limit=120)])
    os.unlink(os.path.join(ctx.tmp, "access.copy"))
    mb = os.path.getsize(path) / 1048576.0
    cat_s = statistics.median(r.seconds for r in cats)
    znl_s = statistics.median(r.seconds for r in znls)
    c = t.compare([1 / r.seconds for r in znls], [1 / r.seconds for r in cats])
    znl = min(znls, key=lambda r: r.seconds)
    cpu_us = statistics.median((r.user + r.sys) / n * 1e6 for r in znls)
    ctx.R["nginx_log"] = {"lines": n, "cat_s": cat_s, "znl_s": znl_s, "cpu_us": cpu_us, "cmp": c}
    log("   cat %.3f s, zel-nginx-log %.3f s, rate ratio %s" % (cat_s, znl_s, t.fmt_cmp(c, 3)))
    rows = [("`cat FILE > COPY`", "%.3f s" % cat_s, fmt_rate(n / cat_s), fmt_rate(mb / cat_s), "1.000"),
            ("`zel-nginx-log -b -d`", "%.3f s" % znl_s, fmt_rate(n / znl_s), fmt_rate(mb / znl_s), t.fmt_cmp(c, 3))]
    return paragraphs(
        "zel-nginx-log on a generated access log in the shipped format, %s lines, %.0f MB (90 %% hits, "
        "10 %% misses of 2000 keys whose cache files exist: each miss reads its file and stores), read "
        "from its start to its end (`-b -d`), records written to a live log on disk; page cache warm. "
        "Reference: `cat` of the same file to a file beside it, the two in %d interleaved rounds; "
        "times are the rounds' medians, the ratio the median of each round's with their range."
        % (fmt_rate(n), mb, NGINX_LOG_ROUNDS),
        t.moved_note([("cat", c)]),
        table(["", "time", "lines/s", "MB/s", "rate / cat's (range)"], rows),
        "One process, one thread: %.2f µs of CPU a line (median of the rounds); %.2f s user and %.2f s "
        "system in the fastest run. Its summary: `%s`." % (cpu_us, znl.user, znl.sys, znl.out.strip()))


# 10: an nginx cluster's replication latency.

ASK = {"Accept-Encoding": "gzip"}
POLL = 20e-6        # between two looks at the peers' caches
WAIT = 10.0         # the most one object is waited for


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100.0 * (len(xs) - 1))))]


def until_files(paths, t0):
    """Seconds from t0 until each file exists (None if not within WAIT)."""
    got = [None] * len(paths)
    end = t0 + WAIT
    while None in got and time.perf_counter() < end:
        for i, p in enumerate(paths):
            if got[i] is None and os.path.exists(p):
                got[i] = time.perf_counter() - t0
        time.sleep(POLL)
    return got


class Keep:
    """One keep-alive connection, as a client or an agent keeps it."""

    def __init__(self, addr, port):
        self.c = http.client.HTTPConnection(addr, port, timeout=10)

    def ask(self, method, path, headers):
        self.c.request(method, path, headers=headers)
        r = self.c.getresponse()
        r.read()
        return r.status, r.getheader("x-cache-status")


def through_agents(cl, zc, n, name):
    """Latency to the first peer and to the second (relayed), seconds."""
    a, b, c = (cl.node(x) for x in "abc")
    client = Keep(a.addr, a.port)
    first, second, lost = [], [], 0
    for i in range(n):
        path = "/max-age/%s-%d" % (name, i)
        status, cache = client.ask("GET", path, dict(ASK, Host=zc.HOST))
        t0 = time.perf_counter()
        if (status, cache) != (200, "MISS"):
            raise RuntimeError("%s: %s %s instead of a miss" % (path, status, cache))
        got = until_files([b.cache_file(path), c.cache_file(path)], t0)
        if None in got:
            lost += 1
            continue
        first.append(min(got))
        second.append(max(got))
    return first, second, lost


def direct(cl, zc, n, name="ref"):
    """The agent's request sent by hand to b for objects fresh on a."""
    a, b = cl.node("a"), cl.node("b")
    client = Keep(a.addr, a.port)
    peer = Keep(b.addr, b.repl_port)
    origin = "http://%s:%d a %s" % (a.addr, a.repl_port, a.cluster)
    out = []
    for i in range(n):
        path = "/max-age/%s-%d" % (name, i)
        client.ask("GET", path, dict(ASK, Host=zc.HOST))
        hdrs = dict(ASK, Host=zc.HOST)
        hdrs.update({"zel-version": "3.0", "zel-xid": str(i + 1), "zel-origin": origin,
                     "zel-done": "london*, paris", "zel-token": cl.token})
        t0 = time.perf_counter()
        status, _ = peer.ask("HEAD", path, hdrs)
        if status != 200:
            raise RuntimeError("replication request answered %s" % status)
        got = until_files([b.cache_file(path)], t0)[0]
        if got is not None:
            out.append(got)
    return out


def load(cl, zc, n, clients=8):
    """n misses on a from `clients` connections; (misses/s, seconds from the
    last response until every object is on both peers, objects missing)."""
    a, b, c = (cl.node(x) for x in "abc")
    paths = ["/max-age/load-%d" % i for i in range(n)]
    todo = list(reversed(paths))
    lock = threading.Lock()
    bad = []
    deadline = time.monotonic() + 120

    def run():
        k = Keep(a.addr, a.port)
        while time.monotonic() < deadline:
            with lock:
                if not todo:
                    return
                p = todo.pop()
            if k.ask("GET", p, dict(ASK, Host=zc.HOST)) != (200, "MISS"):
                with lock:
                    bad.append(p)

    t0 = time.perf_counter()
    threads = [threading.Thread(target=run) for _ in range(clients)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    t1 = time.perf_counter()
    missing = [nd.cache_file(p) for p in paths for nd in (b, c)]
    end = time.monotonic() + 60
    while missing and time.monotonic() < end:
        missing = [f for f in missing if not os.path.exists(f)]
        time.sleep(0.01)
    return n / (t1 - t0), time.perf_counter() - t1, len(missing) + len(bad)


CLUSTER_ROUNDS = 4


def fig_nginx_cluster(ctx):
    from zeltest import cluster as zc
    why = zc.missing()
    if why:
        raise RuntimeError(why)
    n, n_load = ctx.sizes["cluster_objects"], ctx.sizes["cluster_load"]
    cl = zc.Cluster([("paris", [("a", "127.0.32.11")]),
                     ("london", [("b", "127.0.32.12"), ("c", "127.0.32.13")])],
                    origin_addr="127.0.32.10", verbose=0)
    try:
        cl.start()
        through_agents(cl, zc, 20, "warm")     # connections to the origin and between the nodes
        m = max(1, n // CLUSTER_ROUNDS)
        done = {"lat": 0, "ref": 0}

        def agents_round():
            done["lat"] += 1
            return through_agents(cl, zc, m, "lat%d" % done["lat"])

        def direct_round():
            done["ref"] += 1
            return direct(cl, zc, m, "ref%d" % done["ref"])
        agents, refs = t.interleaved(CLUSTER_ROUNDS, [agents_round, direct_round])
        first = [x for a in agents for x in a[0]]
        second = [x for a in agents for x in a[1]]
        lost = sum(a[2] for a in agents)
        ref = [x for r in refs for x in r]
        c = t.compare([statistics.median(a[0]) if a[0] else 0.0 for a in agents],
                      [statistics.median(r) if r else 0.0 for r in refs])
        hits = set()
        for i in range(0, m, max(1, m // 20)):
            for nd in ("b", "c"):
                hits.add(cl.node(nd).request("/max-age/lat1-%d" % i, headers=ASK)[1].get("x-cache-status"))
        rate, tail, missing = load(cl, zc, n_load)
        counts = []
        for nd in cl.nodes.values():
            st = t.records.read_status(nd.status) or {}
            counts.append("%s %s failed, %s dropped" % (nd.name, st.get("n_req_failed", "?"), st.get("n_dropped", "?")))
    finally:
        cl.stop()
        cl.cleanup()
    ms = lambda x: "%.2f ms" % (x * 1000)
    ctx.R["nginx_cluster"] = {"first_ms": statistics.median(first) * 1e3, "second_ms": statistics.median(second) * 1e3,
                              "direct_ms": statistics.median(ref) * 1e3, "load_rate": rate, "missing": missing}
    log("   first %s, second %s, direct %s" % (ms(statistics.median(first)), ms(statistics.median(second)),
                                                ms(statistics.median(ref))))
    rows = [(name, ms(statistics.median(xs)), ms(pct(xs, 99)), len(xs)) for name, xs in (
        ("first peer (sent by a's agent)", first), ("second peer (relayed inside london)", second),
        ("reference: the request sent straight to b", ref))]
    return paragraphs(
        "Three nginx cache nodes on loopback (a in cluster paris; b and c in london), each with the "
        "configuration of `zel-nginx-conf`, its `zel-nginx-log` and its agent (default settings), in front "
        "of one origin. Latency: from the end of a client's response on a (a miss) to the object's file in "
        "a peer's cache, which the next client of that peer gets as a hit; %d objects one after the other. "
        "Reference: the agent's own request sent by this benchmark straight to b's replication server (no "
        "log, log source or agent), from its start to the file in b's cache. The two in %d interleaved "
        "rounds of %d objects each; the ratio is the median of the rounds' ratios of medians, with their "
        "range." % (n, CLUSTER_ROUNDS, m),
        t.moved_note([("the reference's median", c)]),
        table(["", "median", "p99", "objects"], rows),
        "Median first peer / reference: %s. The agents' way starts when nginx logs the line, a little "
        "before the client has read the end of its answer; the reference starts with this benchmark's own "
        "request, and takes in the round trip of its answer. Not replicated within %.0f s: %d; peers' "
        "answers to a client afterwards: %s." % (t.fmt_cmp(c, 1), WAIT, lost,
                                                 "/".join(sorted(x or "-" for x in hits))),
        "Under load: %d misses on a from 8 keep-alive clients at %.0f misses/s; every object on both peers "
        "%.2f s after the last response, %d missing; agents' counters at the end: %s." % (
            n_load, rate, tail, missing, "; ".join(counts)))


# 11 and 12: what the agent loses to silent peers and to a burst.

def silent_counts():
    """K silent peers beside the good one: 1 up to one more than nthreads."""
    return sorted({1, WORKERS // 4, WORKERS, WORKERS + 1})


def said_failing(agent, names):
    """Every one of names has had its first failure said."""
    try:
        with open(agent.err_path, "rb") as f:
            err = f.read().decode(errors="replace")
    except OSError:
        return False
    return all("zel_htc: Error (%s): " % n in err for n in names)


def silent_run(ctx, good, k, logp, n):
    """The good peer's rate with k silent peers in its cluster, the agent at
    its defaults. The silent ports refuse at first, so that each peer has
    failed once; then they accept and never answer, for longer than the
    run."""
    silent = [t.peers.SilentPeer(SILENT_NET + str(i + 1), listening=False) for i in range(k)]
    names = ["s%d" % i for i in range(k)]
    conf = t.records.node_file(os.path.join(ctx.tmp, t.unique("silent") + ".conf"), [
        ("bench", [("self", SILENT_NET + "201:1"), ("good", "%s:%d" % (good.addrs[0], good.http_port))]
         + [(nm, "%s:%d" % (p.addr, p.port)) for nm, p in zip(names, silent)])])

    def step(agent):
        if not said_failing(agent, names):
            return False
        for p in silent:
            p.listen()
        return True
    try:
        r = t.replicate(ctx.tmp, "agent-silent-%d" % k, conf, logp, n, good.served, [],
                        ctx.sizes["limit"], step=step if k else None)
        r["held"] = sum(len(p.held) for p in silent)
        return r
    finally:
        for p in silent:
            p.close()


# A replication request's round trip takes in the peer's own fetch.
SILENT_DELAY_MS = 3


def fig_silent(ctx):
    n, rounds = ctx.sizes["silent_requests"], ctx.sizes["rounds"]
    ks = silent_counts()
    logp = t.gen_log(os.path.join(ctx.tmp, "silent.qsl"), "cacheable", n)

    def body(peers):
        good = peers[0]
        runs = {k: [] for k in [0] + ks}
        for rnd in range(rounds):
            for k in [0] + ks:
                runs[k].append(silent_run(ctx, good, k, logp, n))
            log("   round %d: %s" % (rnd + 1, ", ".join("K=%d %.0f/s" % (k, runs[k][-1].get("rate", 0))
                                                      for k in [0] + ks)))
        return runs
    runs = with_peers(ctx, "silent", [[SILENT_NET + "200"]], body, SILENT_DELAY_MS)
    os.unlink(logp)
    rows, out = [], {}
    for k in ks:
        ratios = [ratio(a.get("rate", 0), b.get("rate", 0)) for a, b in zip(runs[k], runs[0])]
        med = statistics.median(ratios)
        out[str(k)] = {"ratios": ratios, "rate": statistics.median(r.get("rate", 0) for r in runs[k])}
        rows.append((k, fmt_rate(out[str(k)]["rate"]),
                     fmt_rate(statistics.median(r.get("rate", 0) for r in runs[0])),
                     "%.2f" % med, "%.2f-%.2f" % (min(ratios), max(ratios)),
                     max(r.get("held", 0) for r in runs[k]), "yes" if med >= 0.5 else "no"))
    ctx.R["silent"] = out
    notes = ["- K=%d, round %d: %s" % (k, i + 1, r["note"]) for k in [0] + ks
             for i, r in enumerate(runs[k]) if r.get("note")]
    return paragraphs(
        "The rate of one good peer (nginx answering 200 after %d ms, through njs, for the round trip of "
        "a replication request with the peer's own fetch) with K peers beside it in its cluster that accept "
        "connections and never answer, against its rate alone, measured in interleaved rounds (alone, "
        "then each K, %d rounds); requests per second received by the good peer over the middle 80 %% of "
        "%s requests, every one queued for each silent peer too. The agent runs its defaults (nthreads "
        "%d, req_timeout 20 s, longer than a run). The silent ports refuse connections until each "
        "peer's first failure has been said, then accept and hold every connection: the silent peers "
        "are failing from the start, and every exchange they are given stays in flight for the whole "
        "run. Aim: the good peer keeps at least half its rate alone." % (SILENT_DELAY_MS, rounds,
                                                                         fmt_rate(n), WORKERS),
        table(["K silent", "good peer req/s", "alone req/s", "ratio (median)", "range",
               "connections held by the silent peers (most)", "aim met"], rows),
        "\n".join(notes))


def fig_burst(ctx):
    from zeltest import cluster as zc
    why = zc.missing()
    if why:
        raise RuntimeError(why)
    n, rounds, clients = ctx.sizes["burst_objects"], ctx.sizes["rounds"], 16
    settings = (("defaults", []), ("former defaults (backlog_max 1000, nthreads 10)",
                                   ["-p", "backlog_max=1000", "-p", "nthreads=10"]))
    res = {name: [] for name, _ in settings}
    for rnd in range(rounds):
        for name, args in settings:
            cl = zc.Cluster([("paris", [("a", "127.0.33.11")]),
                             ("london", [("b", "127.0.33.12"), ("c", "127.0.33.13")])],
                            origin_addr="127.0.33.10", verbose=0, agent_args=args)
            try:
                cl.start()
                through_agents(cl, zc, 5, "warm")
                rate, tail, missing = load(cl, zc, n, clients)
                dropped = 0
                for nd in cl.nodes.values():
                    st = t.records.read_status(nd.status) or {}
                    dropped += int(st.get("n_dropped", "0") or 0)
                res[name].append({"rate": rate, "tail": tail, "missing": missing, "dropped": dropped})
            finally:
                cl.stop()
                cl.cleanup()
            log("   round %d, %s: %.0f misses/s, %d missing" % (rnd + 1, name, rate, missing))
    ctx.R["burst"] = res
    rows = []
    for name, _ in settings:
        rs = res[name]
        rows.append((name, fmt_rate(statistics.median(r["rate"] for r in rs)),
                     "%d" % statistics.median(r["missing"] for r in rs),
                     "%d-%d" % (min(r["missing"] for r in rs), max(r["missing"] for r in rs)),
                     "%d" % max(r["dropped"] for r in rs),
                     "%.2f s" % statistics.median(r["tail"] for r in rs)))
    lost = max(r["missing"] for r in res["defaults"])
    return paragraphs(
        "A closed-loop burst of misses: %s new objects asked of node a by %d keep-alive clients, each "
        "asking the next as soon as it has its answer, on three nginx cache nodes (a in paris; b and c in "
        "london) with `zel-nginx-conf`'s configuration, `zel-nginx-log` and the agent, in front of one "
        "origin; every object must reach b and c (their cache files, waited for up to 60 s after the "
        "last response). The agents at their defaults, against the same cluster with the former "
        "defaults, in interleaved rounds (%d); a fresh cluster each run. Objects lost (missing on b or c) "
        "at the defaults, most of any round: %d (aim: 0)." % (fmt_rate(n), clients, rounds, lost),
        table(["agents' settings", "misses/s (median)", "objects missing (median)", "range",
               "n_dropped, all agents (most)", "last object on both peers after"], rows))


# The suite's figures, in the order of RESULTS.md: name, title, function.
FIGURES = (
    ("read", "Log read: the reader against cat", fig_read),
    ("dispatch", "Dispatch: groups/s against quarrylog -g request", fig_dispatch),
    ("replication", "Replication: 1, 3 and 10 peers against wrk, HTTP and HTTPS", fig_replication),
    ("memory", "Agent memory against its bound", fig_memory),
    ("latency", "Agent latency against the direct exchange", fig_latency),
    ("scale", "Scale: 99 peers against one", fig_scale),
    ("reader-memory", "Reader memory against its bound", fig_reader_memory),
    ("node-load", "Node file load against a one-node file", fig_node_load),
    ("nginx-log", "zel-nginx-log lines/s against cat", fig_nginx_log),
    ("nginx-cluster", "nginx cluster latency: relayed and direct", fig_nginx_cluster),
    ("silent-peers", "K silent peers: the good peer's rate against its rate alone", fig_silent),
    ("burst", "A closed-loop miss burst: objects lost at the defaults", fig_burst),
)
