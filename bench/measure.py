"""What the figures of bench/suite.py measure with: the processes' counters
read from /proc, timed runs, the agent fed from a FIFO and the replication
run that measures it, wrk. The processes themselves are tests/zeltest's.

Servers run on loopback only and are stopped by their PID; every run is
bounded in requests and in time."""

import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(ROOT, "tests"))

HOST = "peer.bench"        # bench/requests.h
# Address blocks of their own, apart from the tests' 127.0.0.x.
PEER_NET = "127.0.7."      # replication peers, one nginx each
SCALE_NET = "127.0.8."     # 10 clusters of 10 nodes, one nginx
MEM_NET = "127.0.9."       # silent and refusing peers
LAT_NET = "127.0.10."      # the latency probe's peer
SILENT_NET = "127.0.11."   # peers that accept and never answer, beside a good one
WORKERS = 64               # the agent's default nthreads

# tests/zeltest's modules, imported once the build directory is known.
procs = records = peers = nginx = None
BIN = None


def use_build(build):
    """Points tests/zeltest at build's binaries."""
    global procs, records, peers, nginx, BIN
    os.environ["ZEL_BUILD_DIR"] = os.path.abspath(build)
    BIN = os.path.join(os.environ["ZEL_BUILD_DIR"], "bin")
    from zeltest import nginx, peers, procs, records


def tool(name):
    return os.path.join(BIN, name)


def log(msg):
    print(msg, flush=True)


def now():
    return time.monotonic()


def per_thread(pid, name, count):
    """The sum over every thread of pid of count(text of its /proc file
    name); a thread that has gone counts nothing."""
    total = 0
    try:
        threads = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return 0
    for tid in threads:
        try:
            with open("/proc/%d/task/%s/%s" % (pid, tid, name)) as f:
                total += count(f.read())
        except (OSError, ValueError, IndexError):
            pass
    return total


def task_cpu_ns(pid):
    """CPU time of every thread of pid so far, in nanoseconds."""
    return per_thread(pid, "schedstat", lambda text: int(text.split()[0]))


def wakeups(pid):
    """Context switches of every thread of pid so far."""
    return per_thread(pid, "status", lambda text: sum(
        int(line.split()[1]) for line in text.splitlines()
        if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"))))


def user_sys(pid):
    """User and system CPU seconds of pid so far."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        tck = os.sysconf("SC_CLK_TCK")
        return int(fields[11]) / tck, int(fields[12]) / tck
    except (OSError, IndexError, ValueError):
        return 0.0, 0.0


def cpu_s(pid):
    """User plus system CPU seconds of pid so far, every thread it ran
    included."""
    return sum(user_sys(pid))


def pin(pids, cpus):
    """Every thread of each of pids onto cpus (None: left as they are)."""
    if not cpus:
        return
    for pid in pids:
        try:
            tids = os.listdir("/proc/%d/task" % pid)
        except OSError:
            continue
        for tid in tids:
            try:
                os.sched_setaffinity(int(tid), cpus)
            except OSError:
                pass


def taskset(cpus):
    """The command prefix that runs a program on cpus."""
    return ["taskset", "-c", ",".join(str(c) for c in sorted(cpus))] if cpus else []


# Interleaved rounds: a subject and its reference measured in turn, so that
# the machine's load moves both alike.

MOVED = 0.15    # a reference that moved more than this between its rounds marks its figure


def interleaved(rounds, runs):
    """Calls each of runs once a round, forwards in even rounds and
    backwards in odd ones (A B, B A, A B...); the results of each, by
    round."""
    out = [[] for _ in runs]
    for r in range(rounds):
        order = range(len(runs)) if r % 2 == 0 else reversed(range(len(runs)))
        for i in order:
            out[i].append(runs[i]())
    return out


def compare(subject, reference):
    """Ratios of the subject's values to the reference's of the same round:
    median, lowest and highest, and how far the reference itself moved
    between its rounds (highest over lowest, less one)."""
    ratios = [s / r if r else 0.0 for s, r in zip(subject, reference)]
    ref = [r for r in reference if r > 0]
    return {"ratios": ratios, "median": statistics.median(ratios) if ratios else 0.0,
            "lo": min(ratios) if ratios else 0.0, "hi": max(ratios) if ratios else 0.0,
            "ref_moved": max(ref) / min(ref) - 1 if ref else 0.0}


def fmt_cmp(c, digits=2):
    """"median (lowest-highest)" of compare()."""
    f = "%%.%df" % digits
    return (f + " (" + f + "-" + f + ")") % (c["median"], c["lo"], c["hi"])


def moved_note(what):
    """The line that marks a figure whose references moved: what is
    [(name, compare() result)]."""
    bad = ["%s %.0f %%" % (n, 100 * c["ref_moved"]) for n, c in what if c["ref_moved"] > MOVED]
    if not bad:
        return ""
    return ("**Reference moved** by more than %.0f %% between its own rounds: %s. The ratios of "
            "this run are not to be trusted." % (100 * MOVED, ", ".join(bad)))


def vm_kb(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Run:
    """One run of a program to its end, stopped after limit seconds: wall
    seconds, user and system CPU seconds, peak RSS in kB, standard output.
    The counters come from time(1): a child of this interpreter would count
    the interpreter's memory in its peak."""

    def __init__(self, cmd, limit=300, stdin=None):
        with tempfile.NamedTemporaryFile() as usage, tempfile.TemporaryFile() as out, \
                tempfile.TemporaryFile() as err:
            t0 = now()
            # A group of its own, so that a run over its time ends with
            # the program time(1) started.
            p = subprocess.Popen(["/usr/bin/time", "-o", usage.name, "-f", "%U %S %M"] + cmd,
                                 stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                 stdout=out, stderr=err, start_new_session=True)
            try:
                p.wait(limit)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
                raise RuntimeError("%s still ran after %d s" % (os.path.basename(cmd[0]), limit))
            self.seconds = now() - t0
            out.seek(0)
            err.seek(0)
            self.out = out.read().decode(errors="replace")
            if p.returncode != 0:
                raise RuntimeError("%s ended with status %d: %s" % (
                    os.path.basename(cmd[0]), p.returncode, err.read().decode(errors="replace").strip()[-300:]))
            f = usage.read().decode().split()
        self.user, self.sys, self.rss_kb = float(f[-3]), float(f[-2]), int(f[-1])


def best_run(cmd, runs=3, key=lambda r: r.seconds, **kw):
    """The best of runs runs of cmd (the fastest, or the least of key)."""
    return min((Run(cmd, **kw) for _ in range(runs)), key=key)


def gen_log(path, kind, *args):
    """A log from bench_loggen: "cacheable" N [PREFIX], "mix" MEGABYTES, or
    one of the reader's memory logs."""
    subprocess.run([tool("bench_loggen"), kind, path] + [str(a) for a in args], check=True, timeout=600)
    return path


def agent_cmd(args, default_ca_bundle=None):
    cmd = [procs.AGENT] + args
    if default_ca_bundle is None:
        return cmd
    # The system bundle with the test CA added, in a private mount namespace:
    # the agent runs with libcurl's default CA settings and still trusts the
    # peers.
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" /etc/ssl/certs/ca-certificates.crt && exec "$@"',
            default_ca_bundle] + cmd


def start_agent(args, tmp, name, default_ca_bundle=None, cpus=None):
    """The agent with args, on cpus if given; its standard error in
    tmp/name.stderr."""
    return procs.Child(taskset(cpus) + agent_cmd(args, default_ca_bundle), out=os.devnull,
                       err=os.path.join(tmp, name + ".stderr"), env=procs.agent_env())


def last_error(agent):
    """The last line the agent wrote to its standard error."""
    try:
        with open(agent.err_path, "rb") as f:
            f.seek(max(0, os.path.getsize(agent.err_path) - 4096))
            lines = f.read().decode(errors="replace").strip().splitlines()
            return lines[-1] if lines else ""
    except OSError:
        return ""


def peer_nginx(tmp, name, addrs, ca, delay_ms=0, **kw):
    """The peers' nginx, serving bench/requests.h's HOST."""
    return nginx.PeerNginx(tmp, name, addrs, ca, delay_ms, host=HOST, **kw)


def nginx_cpu_ns(ng):
    """CPU time so far of an nginx's master and its worker processes."""
    return sum(task_cpu_ns(p) for p in ng.pids())


RUNS = [0]


def unique(name):
    RUNS[0] += 1
    return "%s-%d" % (name, RUNS[0])


def replicate(tmp, name, nodes, log_path, expect, count, extra, limit, default_ca_bundle=None,
              accepted=None, peer_cpu=lambda: 0, step=None, cpus=None):
    """Runs the agent on log_path through a FIFO until count() has grown by
    expect (or limit seconds pass). The rate and the peers' CPU per request
    over the middle 80 % of the run; the agent's CPU per exchange over the
    whole run (cpu_us, /proc/PID/stat) and over the middle (cpu_mid_us).
    The agent runs on cpus, if given. step(agent), if
    given, is called on every poll until it returns True."""
    name = unique(name)
    fifo = os.path.join(tmp, name + ".fifo")
    base = count()
    acc0 = accepted() if accepted else 0
    feed = procs.FileFeed(fifo, log_path)
    agent = start_agent(["-N", nodes, "-m", "self", "-r", fifo] + extra, tmp, name, default_ca_bundle,
                        cpus)
    lo, hi = expect // 10, expect - expect // 10
    t_lo = t_hi = None
    got = 0
    end = now() + limit
    try:
        while now() < end and agent.running():
            if step is not None and step(agent):
                step = None
            got = count() - base
            t = now()
            if t_lo is None and got >= lo:
                t_lo, c_lo, cpu_lo = t, got, task_cpu_ns(agent.pid)
                us_lo, cs_lo, pc_lo = user_sys(agent.pid), wakeups(agent.pid), peer_cpu()
            if got >= hi and t_hi is None:
                t_hi, c_hi, cpu_hi = t, got, task_cpu_ns(agent.pid)
                us_hi, cs_hi, pc_hi = user_sys(agent.pid), wakeups(agent.pid), peer_cpu()
            if got >= expect:
                break
            time.sleep(0.02)
        if t_lo is not None and t_hi is None:
            t_hi, c_hi, cpu_hi = now(), count() - base, task_cpu_ns(agent.pid)
            us_hi, cs_hi, pc_hi = user_sys(agent.pid), wakeups(agent.pid), peer_cpu()
        # The whole run, start and reader included.
        whole_s = cpu_s(agent.pid)
        got = count() - base
    finally:
        alive = agent.running()
        err = last_error(agent)
        agent.stop()
        feed.close()
    res = {"expected": expect, "got": got, "complete": got >= hi}
    if accepted and got:
        res["conns_per_exchange"] = (accepted() - acc0) / got
    if t_lo is None or c_hi <= c_lo:
        res.update(rate=0.0, cpu_us=0.0, note="replicated %d of %d in %ds%s%s" % (
            got, expect, limit, "" if alive else ", agent ended", (": " + err) if err else ""))
        return res
    res["rate"] = (c_hi - c_lo) / (t_hi - t_lo)
    res["cpu_us"] = whole_s * 1e6 / got
    res["cpu_mid_us"] = (cpu_hi - cpu_lo) / 1e3 / (c_hi - c_lo)
    u, sy = us_hi[0] - us_lo[0], us_hi[1] - us_lo[1]
    res["sys_share"] = sy / (u + sy) if u + sy > 0 else 0.0
    res["cs_per_exchange"] = (cs_hi - cs_lo) / (c_hi - c_lo)
    res["peer_cpu_us"] = (pc_hi - pc_lo) / 1e3 / (c_hi - c_lo)
    if not res["complete"]:
        res["note"] = "replicated %d of %d in %ds" % (got, expect, limit)
    return res


def wrk_script(tmp, https):
    """A wrk script sending the request the agent sends for a log entry of
    bench_loggen: HEAD with the client's headers and the zel-* ones."""
    path = os.path.join(tmp, "wrk-%s.lua" % ("https" if https else "http"))
    headers = (("Host", HOST), ("User-Agent", "bench"), ("Accept", "*/*"), ("zel-xid", "1"),
               ("zel-version", "3.0"), ("connection", "close" if https else "keep-alive"),
               ("zel-origin", "http://%s200:1 self bench" % PEER_NET), ("zel-done", "bench"))
    with open(path, "w") as f:
        f.write('wrk.method = "HEAD"\nwrk.path = "/obj/1"\n')
        for k, v in headers:
            f.write('wrk.headers["%s"] = "%s"\n' % (k, v))
    return path


class Wrk:
    """wrk started with args (its -t, -c, -d, -s and the URL), on cpus if
    given; wait() gives what it made of its run: requests, their rate, its
    own CPU seconds (from time(1)) and its text."""

    def __init__(self, args, seconds, cpus=None):
        self.seconds = seconds
        self.usage = tempfile.NamedTemporaryFile()
        self.proc = subprocess.Popen(taskset(cpus) + ["/usr/bin/time", "-f", "%U %S", "-o", self.usage.name,
                                                      "wrk"] + args,
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def wait(self):
        try:
            out = self.proc.communicate(timeout=self.seconds + 30)[0]
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out = self.proc.communicate()[0]
        with self.usage:
            f = self.usage.read().decode().split()
        rate = re.search(r"Requests/sec:\s+([\d.]+)", out)
        n = re.search(r"(\d+) requests in", out)
        bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
        errors = re.search(r"Socket errors: (.*)", out)
        try:
            cpu = float(f[-2]) + float(f[-1])
        except (IndexError, ValueError):
            cpu = 0.0
        return {"rate": float(rate.group(1)) if rate else 0.0, "requests": int(n.group(1)) if n else 0,
                "cpu_s": cpu, "non_2xx": int(bad.group(1)) if bad else 0,
                "errors": errors.group(1).strip() if errors else "", "out": out}


def client_cores():
    """Cores for a sender (the agent, or wrk in its place) and others for
    its peers, apart: the last four this process may use and the four
    before; None where there are fewer than 8."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 8:
        return None, None
    return cpus[-4:], cpus[-8:-4]


def run_wrks(targets, seconds, script, count, peer_cpu, cpus=None):
    """One wrk per (url, threads, connections), all at once (on cpus, if
    given): total req/s, the peers' CPU per request served meanwhile and
    wrk's own CPU per request."""
    n0, c0 = count(), peer_cpu()
    runs = [Wrk(["-t%d" % t, "-c%d" % c, "-d%ds" % seconds, "-s", script, url], seconds, cpus)
            for url, t, c in targets]
    done = [w.wait() for w in runs]
    n = count() - n0
    reqs = sum(d["requests"] for d in done)
    return {"rate": sum(d["rate"] for d in done), "peer_cpu_us": (peer_cpu() - c0) / 1e3 / n if n > 0 else 0.0,
            "cpu_us": sum(d["cpu_s"] for d in done) * 1e6 / reqs if reqs else 0.0}


def split(total, parts):
    return [total // parts + (1 if i < total % parts else 0) for i in range(parts)]


def run_xargs(tmp, lines, extra, count):
    """The naive way: curl once per request, 10 at a time."""
    path = os.path.join(tmp, "xargs.urls")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    base = count()
    t0 = now()
    with open(path) as f:
        subprocess.run(["xargs", "-P10", "-L1", "curl", "-s", "-m", "10", "-o", "/dev/null", "-I"] + extra,
                       stdin=f, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    t = now() - t0
    got = count() - base
    return {"rate": got / t, "got": got, "expected": len(lines)}

