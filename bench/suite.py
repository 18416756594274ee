"""The benchmark suite behind bench/run.sh: every figure measured side by
side with its reference in the same run, written to bench/RESULTS.md (the
sections of figures not run this time are kept as they were), with the raw
numbers in bench/results.json and the replication rates drawn in
bench/results.png (neither kept in git)."""

import argparse
import json
import os
import platform
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import measure as t
from measure import WORKERS, log, now

SIZES = {"read_mb": 1100, "http_exchanges": 300000, "https_exchanges": 20000, "wrk_s": 4,
         "xargs_http": 2000, "xargs_https": 1000, "mem_big": 1000000, "lat_s": 3, "idle_s": 5,
         "limit": 60, "peer_counts": [1, 3, 10], "node_counts": [5000, 50000],
         "nginx_log_lines": 1000000, "cluster_objects": 300, "cluster_load": 3000,
         "silent_requests": 40000, "burst_objects": 20000, "rounds": 3, "rep_rounds": 3,
         "node_rounds": 4, "node_s": 3, "node_paced_s": 3, "node_warm": 2000, "node_settle": 30,
         "wan_rtts": [10, 50, 100]}
QUICK = {"read_mb": 100, "http_exchanges": 20000, "https_exchanges": 2000, "wrk_s": 1, "xargs_http": 300,
         "xargs_https": 150, "mem_big": 100000, "lat_s": 1, "idle_s": 1, "limit": 30,
         "nginx_log_lines": 100000, "cluster_objects": 50, "cluster_load": 300,
         "silent_requests": 5000, "burst_objects": 2000, "rounds": 2, "rep_rounds": 3,
         "node_rounds": 3, "node_s": 1, "node_paced_s": 1, "node_warm": 300, "node_settle": 15,
         "wan_rtts": [50]}

MARK = "<!-- figure: %s -->"
ANALYSIS = "<!-- where the time goes -->"


class Ctx:
    """What one run's figures share."""

    def __init__(self, tmp, ca, bundle, sizes, ran, out):
        self.tmp, self.ca, self.bundle, self.sizes, self.ran = tmp, ca, bundle, sizes, ran
        self.out = out      # where RESULTS.md and the plots go
        self.R = {}         # the numbers, for results.json and the plot
        self.shared = {}    # measured once a run for several figures


def all_figures():
    """The figures of figures.py, then the one across a WAN (wan.py) and
    the one of a cache node (node.py)."""
    from figures import FIGURES
    import node
    import wan
    return FIGURES + wan.FIGURES + node.FIGURES


def old_sections(path):
    """name: section text (title included) of each figure in RESULTS.md."""
    try:
        with open(path) as f:
            text = f.read().split(ANALYSIS)[0]
    except FileNotFoundError:
        return {}
    parts = re.split(r"^<!-- figure: (\S+) -->\n", text, flags=re.M)
    return {parts[i]: parts[i + 1].strip() + "\n" for i in range(1, len(parts) - 1, 2)}


def measured_line(names):
    return "Measured on %s (%s, %d CPUs, load average %.1f) by `%s`." % (
        time.strftime("%Y-%m-%d %H:%M"), platform.machine(), os.cpu_count(), os.getloadavg()[0],
        " ".join(["bench/run.sh"] + names))


def write_results(path, new, failed):
    """RESULTS.md: this run's sections, the others kept from the last one."""
    FIGURES = all_figures()
    old = old_sections(path)
    L = ["# Benchmark results\n",
         "Written by `bench/run.sh`; each section says when its figure was measured, since a run "
         "of some figures (`bench/run.sh FIGURE...`, `--list` names them) keeps the other sections "
         "as they were. Every figure is set against its reference measured in the same run; "
         "absolute numbers drift between runs on a shared machine, the ratios much less.\n"]
    for i, (name, title, _) in enumerate(FIGURES):
        head = "## %d. %s\n" % (i + 1, title)
        if name in new:
            body = head + "\n" + new[name]
        elif name in old:
            body = old[name]
            if name in failed:
                body = re.sub(r"^\*\*The last run failed\*\*.*\n\n", "", body.split("\n", 2)[2], flags=re.M)
                body = head + "\n**The last run failed** (%s): %s\n\n%s" % (
                    time.strftime("%Y-%m-%d %H:%M"), failed[name], body)
        elif name in failed:
            body = head + "\n**The last run failed** (%s): %s\n" % (time.strftime("%Y-%m-%d %H:%M"), failed[name])
        else:
            continue
        L.append(MARK % name)
        L.append(body)
    L.append(ANALYSIS)
    with open(os.path.join(t.HERE, "analysis.md")) as f:
        L.append(f.read())
    with open(path, "w") as f:
        f.write("\n".join(L).rstrip() + "\n")


def plot(R, out_dir):
    try:
        import matplotlib
    except ImportError:
        log("no matplotlib: results.png not drawn")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker
    rep = R.get("replication", {})
    xs = sorted(int(k) for k in rep)
    fig, (ax, ax2) = plt.subplots(1, 2, figsize=(13, 6.5), gridspec_kw={"width_ratios": [3, 2]})
    series = (("http_agent", "agent, HTTP", "C0", "o-"), ("http_wrk", "wrk, HTTP", "C0", "s--"),
              ("http_xargs", "xargs -P10 curl, HTTP", "C0", "^:"),
              ("https_agent_c", "agent, HTTPS -c", "C3", "o-"),
              ("https_agent_default", "agent, HTTPS default CAs", "C1", "D-"),
              ("https_wrk", "wrk, HTTPS (close)", "C3", "s--"),
              ("https_xargs", "xargs -P10 curl, HTTPS", "C3", "^:"))
    for key, label, color, style in series:
        ys = [rep[str(x)].get(key, {}).get("rate", 0) for x in xs]
        if any(ys):
            ax.plot(xs, [y if y > 0 else float("nan") for y in ys], style, color=color, label=label)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xticks(xs)
    ax.set_xticklabels([str(x) for x in xs])
    ax.xaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    ax.set_xlabel("peers (one nginx each, 127.0.7.x)")
    ax.set_ylabel("requests/s received by the peers")
    ax.set_title("Replication throughput, %d connections" % WORKERS)
    ax.grid(True, which="both", alpha=0.3)
    if ax.get_legend_handles_labels()[0]:
        ax.legend(fontsize=8, loc="upper center", bbox_to_anchor=(0.5, -0.13), ncol=3)
    # CPU per exchange against the number of exchanges per request.
    pts = [(x, rep[str(x)].get("http_agent", {}).get("cpu_us", 0)) for x in xs]
    if "scale" in R:
        pts.append((R["scale"].get("exchanges_per_request", 18), R["scale"].get("cpu_us", 0)))
    pts = [p for p in pts if p[1] > 0]
    if pts:
        ax2.bar(range(len(pts)), [p[1] for p in pts], color="C2")
        labels = ["%d peer%s" % (p[0], "" if p[0] == 1 else "s") for p in pts[:len(xs)]]
        if "scale" in R:
            labels.append("99 peers\n(10x10 map)")
        ax2.set_xticks(range(len(pts)))
        ax2.set_xticklabels(labels[:len(pts)])
        for i, p in enumerate(pts):
            ax2.text(i, p[1], "%.1f" % p[1], ha="center", va="bottom", fontsize=9)
    ax2.set_ylabel("agent CPU µs per exchange (HTTP)")
    ax2.set_title("Agent cost per exchange")
    ax2.grid(True, axis="y", alpha=0.3)
    fig.tight_layout()
    fig.savefig(os.path.join(out_dir, "results.png"), dpi=110)
    plt.close(fig)


def default_ca_bundle(ca, tmp):
    """The system bundle with the test CA added, for running the agent with
    libcurl's default CA settings; None without a private mount namespace."""
    bundle = os.path.join(tmp, "ca-bundle.crt")
    with open(bundle, "wb") as f:
        for src in ("/etc/ssl/certs/ca-certificates.crt", ca.ca):
            with open(src, "rb") as s:
                f.write(s.read())
    if subprocess.run(t.agent_cmd(["-V"], bundle), stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode != 0:
        log("no private mount namespace: HTTPS with the default CA settings is not measured")
        return None
    return bundle


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("figures", nargs="*", metavar="FIGURE", help="figures to run (default: all)")
    ap.add_argument("--list", action="store_true", help="name the figures and stop")
    ap.add_argument("--build", default=os.path.join(t.ROOT, "build-bench"))
    ap.add_argument("--out", default=t.HERE, help="directory of RESULTS.md, results.json and results.png")
    ap.add_argument("--quick", action="store_true", help="small sizes, for trying the suite out")
    ap.add_argument("--large", action="store_true", help="node file load up to 500 000 nodes (about 4 GB)")
    args = ap.parse_args()
    t.use_build(args.build)
    FIGURES = all_figures()
    names = [n for n, _, _ in FIGURES]
    if args.list:
        for i, (n, title, _) in enumerate(FIGURES):
            print("%-14s %d. %s" % (n, i + 1, title))
        return
    unknown = [f for f in args.figures if f not in names]
    if unknown:
        sys.exit("bench/run.sh: no figure %s (--list names them)" % ", ".join(unknown))
    ran = [n for n in names if not args.figures or n in args.figures]
    sizes = dict(SIZES, **(QUICK if args.quick else {}))
    if args.large:
        sizes["node_counts"] = sizes["node_counts"] + [500000]
    # A time limit from outside still stops the servers started here.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    shown = [a for i, a in enumerate(sys.argv[1:]) if a not in ("--build", "--out") and
             (i == 0 or sys.argv[i] not in ("--build", "--out"))]
    started = now()
    tmp = tempfile.mkdtemp(prefix="zel-bench-")
    ca = t.peers.TestCA(hosts=(t.HOST,))
    ctx = Ctx(tmp, ca, default_ca_bundle(ca, tmp), sizes, ran, args.out)
    new, failed = {}, {}
    try:
        for i, (name, title, fig) in enumerate(FIGURES):
            if name not in ran:
                continue
            log("%d. %s" % (i + 1, title))
            try:
                text = fig(ctx)
                new[name] = measured_line(shown) + "\n\n" + text
            except Exception as e:   # one figure's failure leaves the others
                failed[name] = "%s: %s" % (type(e).__name__, e)
                log("   failed: " + failed[name])
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
        shutil.rmtree(ca.dir, ignore_errors=True)
    ctx.R.update(sizes=sizes, errors=failed, run_s=now() - started, when=time.strftime("%Y-%m-%d %H:%M"))
    with open(os.path.join(args.out, "results.json"), "w") as f:
        json.dump(ctx.R, f, indent=1, sort_keys=True)
    write_results(os.path.join(args.out, "RESULTS.md"), new, failed)
    if "replication" in ctx.R or "scale" in ctx.R:
        plot(ctx.R, args.out)
    log("wrote %s/RESULTS.md in %.0f s%s" % (args.out, now() - started,
                                              "; failed: " + ", ".join(failed) if failed else ""))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
