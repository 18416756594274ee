"""The figure "across a WAN": paris-1 | london-1, london-2 on the bed of
tests/zeltest/wan.py (network namespaces, a delaying link between the
clusters), each node nginx with zel-nginx-conf's configuration, its
zel-nginx-log and its agent. paris-1 is loaded with new cacheable objects
at an offered rate; measured: objects replicated a second against the
ceiling in_flight / (2 x RTT), the lag from the miss at paris-1 to the
file in a london cache, drops and the sending agent's CPU per exchange.

Run by bench/run.sh (figure "wan"), or by itself:
    python3 bench/wan.py [--quick] [--build DIR] [--rtt MS] [--proto P] [--nthreads N]
        [--rounds N] [--save JSON]; --load JSON... prints saved runs"""

import os
import shutil
import statistics
import subprocess
import sys
import threading
import itertools
import json

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import measure as t      # noqa: E402
from measure import log  # noqa: E402

# The agents' options of every run: the package's (packaging/zel-agent.default,
# less what names its files), then each setting's own. Rerun after a change
# of the package's options to see what it does across the WAN.
# The package's in flight, and the agent's own default beside it: a second
# level, whose ceiling 1 000 objects/s offered exceeds at 50 and 100 ms.
SETTINGS = (("package options", []),
            ("package options, nthreads 64", ["-p", "nthreads=64"]))
RTTS_MS = (10, 50, 100)
QUICK_RTTS_MS = (50,)
RATES = (1000,)
LOAD_S = 6          # seconds of offered load a run
DRAIN_S = 30        # the most a run waits for the rest after its load
JITTER_MS = 1       # each way, either side of the delay


def nthreads(args):
    """The agent's nthreads under args: the last -p nthreads=, or its default."""
    n = t.WORKERS
    for a, b in zip(args, args[1:]):
        if a == "-p" and b.startswith("nthreads="):
            n = int(b.split("=", 1)[1])
    return n


def pct(xs, p):
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(round(p / 100.0 * (len(xs) - 1))))] if xs else float("nan")


class Pinger:
    """ping from src to dst on bed for the length of a with-block: the
    round trips seen, ms."""

    def __init__(self, bed, src, dst, interval=0.2):
        self.argv = ["ip", "netns", "exec", bed.host_ns[src], "ping", "-n", "-i", str(interval),
                     "-c", str(int((LOAD_S + DRAIN_S) / interval)), bed.addr[dst]]
        self.rtts = []

    def __enter__(self):
        self.p = subprocess.Popen(self.argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.reader = threading.Thread(target=self._read)
        self.reader.start()
        return self

    def _read(self):
        for line in self.p.stdout:
            if "time=" in line:
                self.rtts.append(float(line.split("time=")[1].split()[0]))

    def __exit__(self, *exc):
        if self.p.poll() is None:
            self.p.terminate()
        self.p.wait()
        self.reader.join()


def one_run(bed, zc, wanbed, ca, args, rate, name):
    """One fresh cluster on bed, loaded at rate; its row's numbers."""
    cl = wanbed.cluster(bed, agent_args=wanbed.package_agent_opts() + args, verbose=0, tls=ca)
    try:
        cl.start()
        paris = cl.node("paris-1")
        london = [cl.node("london-1"), cl.node("london-2")]
        warm = wanbed.Load(paris, zc.HOST, ["/max-age/%s-warm-%d" % (name, i) for i in range(20)],
                           clients=4, limit_s=30)
        warm.run()
        wanbed.Watch(warm, london, limit_s=20).wait()
        n = int(rate * LOAD_S)
        paths = ["/max-age/%s-%d" % (name, i) for i in range(n)]
        load = wanbed.Load(paris, zc.HOST, paths, rate=rate, clients=max(8, rate // 20),
                           procs=max(1, rate // 250), limit_s=LOAD_S * 3)
        cpu0 = sum(t.user_sys(paris.agent.pid))
        with Pinger(bed, "paris-1", "london-1") as ping:
            took = load.run()
            watch = wanbed.Watch(load, london, limit_s=DRAIN_S)
            missing = watch.wait()
        cpu = sum(t.user_sys(paris.agent.pid)) - cpu0
        done = [i for i in range(n) if all(watch.lag[nd.name][i] is not None for nd in london)]
        last = max((load.sent[i] + max(watch.lag[nd.name][i] for nd in london) for i in done),
                   default=load.t0)
        lags = [x for nd in london for x in watch.lag[nd.name] if x is not None]
        # Past the first second: the connections the burst needs are made.
        warm_lags = [x for nd in london for x in watch.lag[nd.name][rate:] if x is not None]
    except BaseException:
        cl.stop()
        cl.cleanup()
        raise
    cl.stop()
    st = {nd.name: t.records.status_ints(nd.status) for nd in cl.nodes.values()}
    cl.cleanup()
    exchanges = st["paris-1"].get("n_req_total", 0) or 0
    return {"offered": (n - len(load.bad)) / took, "asked": n, "bad": len(load.bad),
            "replicated": len(done) / (last - load.t0) if done else 0.0,
            "complete": len(done), "missing": missing,
            "lag_p50": pct(lags, 50), "lag_p99": pct(lags, 99), "warm_p99": pct(warm_lags, 99),
            "dropped": sum(s.get("n_dropped", 0) or 0 for s in st.values()),
            "failed": sum(s.get("n_req_failed", 0) or 0 for s in st.values()),
            "cpu_ms": 1e3 * cpu / exchanges if exchanges else float("nan"),
            "cpu_share": cpu / (last - load.t0) if done else 0.0,
            "ping_load": (min(ping.rtts), statistics.median(ping.rtts), max(ping.rtts)) if ping.rtts else None}


def fmt_s(x):
    if x != x:
        return "-"
    return "%.0f ms" % (x * 1e3) if x < 1 else "%.1f s" % x


def measure(rtts, protos=("http", "https"), settings=SETTINGS, rates=RATES, rounds=1):
    """Every row of the figure, rounds times: (rows as dicts, the bed's
    idle round trips)."""
    from zeltest import wan as wanbed
    from zeltest import cluster as zc
    why = zc.missing() or wanbed.missing()
    if why:
        raise RuntimeError(why)
    rows, idle = [], {}
    for rtt in rtts:
        bed = wanbed.world(rtt / 2.0, JITTER_MS)
        ca = None
        try:
            bed.start()
            bed.wait_link("paris-1", "london-1")
            idle[rtt] = bed.ping("paris-1", "london-1", count=20)
            log("   RTT %d ms: ping idle %.1f/%.1f/%.1f ms" % ((rtt,) + idle[rtt]))
            ca = t.peers.TestCA(hosts=(zc.HOST,), ips=tuple(bed.addr.values()))
            for _, proto, (label, args), rate in itertools.product(range(rounds), protos,
                                                                  settings, rates):
                r = one_run(bed, zc, wanbed, ca if proto == "https" else None, args, rate,
                            "%s-%d-%d" % (proto, rtt, rate))
                r.update(rtt=rtt, proto=proto, setting=label, rate=rate,
                         ceiling=nthreads(wanbed.package_agent_opts() + args) / (2 * rtt / 1e3))
                rows.append(r)
                log("   %d ms %s %s %d/s: %.0f replicated (ceiling %.0f), lag %s / %s, "
                    "%d dropped, %d missing, %.2f ms CPU/exchange" % (
                        rtt, proto, label, rate, r["replicated"], r["ceiling"],
                        fmt_s(r["lag_p50"]), fmt_s(r["lag_p99"]), r["dropped"],
                        r["missing"], r["cpu_ms"]))
        finally:
            bed.close()
            if ca is not None:
                shutil.rmtree(ca.dir, ignore_errors=True)
    return rows, idle


def spread(xs, fmt):
    """The median of xs, and with more than one its range."""
    xs = sorted(x for x in xs if x == x)
    if not xs:
        return "-"
    m = fmt(statistics.median(xs))
    return m if len(xs) == 1 else "%s (%s-%s)" % (m, fmt(xs[0]), fmt(xs[-1]))


def section(rows, idle):
    from figures import fmt_rate, paragraphs, table
    body = []
    keys = []
    for r in rows:
        k = (r["rtt"], r["proto"], r["setting"], r["rate"])
        if k not in keys:
            keys.append(k)
    for k in sorted(keys, key=lambda k: k[0]):
        rs = [r for r in rows if (r["rtt"], r["proto"], r["setting"], r["rate"]) == k]
        pl = [r["ping_load"] for r in rs if r["ping_load"]]
        body.append(("%d ms" % k[0], k[1], k[2], len(rs),
                     spread([r["offered"] for r in rs], fmt_rate),
                     spread([r["replicated"] for r in rs], fmt_rate), fmt_rate(rs[0]["ceiling"]),
                     spread([r["replicated"] / min(r["offered"], r["ceiling"]) for r in rs],
                            lambda x: "%.2f" % x),
                     "%s / %s" % (spread([r["lag_p50"] for r in rs], fmt_s),
                                  spread([r["lag_p99"] for r in rs], fmt_s)),
                     spread([r.get("warm_p99", float("nan")) for r in rs], fmt_s),
                     sum(r["dropped"] for r in rs), sum(r["missing"] for r in rs),
                     "%s ms (%s %% of a core)" % (
                         spread([r["cpu_ms"] for r in rs], lambda x: "%.2f" % x),
                         spread([100 * r["cpu_share"] for r in rs], lambda x: "%.0f" % x)),
                     "%.0f / %.0f ms" % (statistics.median(p[1] for p in pl), max(p[2] for p in pl))
                     if pl else "-"))
    pings = "; ".join("%d ms: %.1f / %.1f / %.1f ms" % ((k,) + v) for k, v in sorted(idle.items()))
    return paragraphs(
        "paris-1 | london-1, london-2, each a network namespace of its own with nginx (the "
        "configuration of `zel-nginx-conf`), `zel-nginx-log` and the agent; the origin beside paris-1. "
        "paris-1's link crosses a vde hub and wirefilter that delay each direction by half the round "
        "trip (+/- %d ms); london's two nodes share their bridge undelayed. Every run is a fresh cluster: "
        "20 objects to warm up, then new cacheable objects asked of paris-1 at the offered rate for %d s "
        "(open loop, keep-alive clients), then up to %d s for the rest. Replicated: objects in both london "
        "caches a second, from the first request to the last file (those not stored in time left out); "
        "ceiling: nthreads / (2 x RTT); lag: "
        "from the end of paris-1's answer to the file in a london cache (both nodes), and the same from "
        "the second second of the load on, once the connections the burst needs are made (each new "
        "one costs a TCP and a TLS round trip, from the agent and for the fetch back); CPU: paris-1's "
        "agent, user + system, per exchange it counted. The agents run the package's options (less what "
        "names its files) and the setting's own." % (JITTER_MS, LOAD_S, DRAIN_S),
        "Round trip paris-1 to london-1 by ping when idle (min / avg / max): %s." % pings,
        "Each row: the median of its runs, their range in brackets; dropped and not stored: all "
        "its runs together.",
        table(["RTT", "protocol", "agents", "runs", "offered obj/s", "replicated obj/s", "ceiling",
               "of min(offered, ceiling)", "lag p50 / p99", "lag p99 from the 2nd second", "dropped",
               "not stored %d s after the load" % DRAIN_S, "agent CPU per exchange",
               "ping under load (median / max)"], body))


def fig_wan(ctx):
    rows, idle = measure(ctx.sizes.get("wan_rtts", RTTS_MS))
    ctx.R["wan"] = {"rows": rows, "idle_ping_ms": {str(k): v for k, v in idle.items()}}
    return section(rows, idle)


FIGURES = (("wan", "Across a WAN: replicated rate against the ceiling, lag, drops", fig_wan),)


def main():
    import argparse
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--quick", action="store_true", help="one round trip (%d ms)" % QUICK_RTTS_MS[0])
    ap.add_argument("--build", default=os.path.join(t.ROOT, "build-bench"))
    ap.add_argument("--rtt", type=int, action="append", help="round trip, ms (repeatable)")
    ap.add_argument("--proto", action="append", choices=("http", "https"))
    ap.add_argument("--rate", type=int, action="append", help="offered objects a second")
    ap.add_argument("--nthreads", type=int, action="append",
                    help="the agents' nthreads in place of the settings")
    ap.add_argument("--rounds", type=int, default=1, help="runs of each row")
    ap.add_argument("--save", help="also write the runs to this JSON file")
    ap.add_argument("--load", nargs="+", metavar="JSON",
                    help="print the section of saved runs, measure nothing")
    args = ap.parse_args()
    if args.load:
        rows, idle = [], {}
        for path in args.load:
            with open(path) as f:
                d = json.load(f)
            rows += d["rows"]
            idle.update({int(k): tuple(v) for k, v in d["idle"].items()})
        print(section(rows, idle))
        return
    t.use_build(args.build)
    settings = SETTINGS
    if args.nthreads:
        settings = tuple(("nthreads %d" % n, ["-p", "nthreads=%d" % n]) for n in args.nthreads)
    rows, idle = measure(args.rtt or (QUICK_RTTS_MS if args.quick else RTTS_MS),
                         tuple(args.proto or ("http", "https")), settings,
                         tuple(args.rate or RATES), args.rounds)
    if args.save:
        with open(args.save, "w") as f:
            json.dump({"rows": rows, "idle": idle}, f)
    print(section(rows, idle))


if __name__ == "__main__":
    main()
