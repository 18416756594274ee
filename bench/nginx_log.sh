#!/usr/bin/env bash
# zel-nginx-log's rate: access log lines per second, on one core, against
# `cat FILE > /dev/null` of the same file in the same run. The log is
# generated in the shipped format (1 M lines by default: 90 % hits, 10 %
# misses of 2000 keys whose cache files exist, so each miss reads its file
# and stores), read from its start to its end (-b -d), live log written to a
# temporary directory. Best of three each, page cache warm. Writes its
# section of bench/RESULTS.md. Bounded: at most 10 minutes.
# Usage: bench/nginx_log.sh [build-dir] [lines]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
lines=${2:-1000000}
scripts/setup.sh >/dev/null
cmake -S . -B "$build" -DZEL_SANITIZE=none -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target zel-nginx-log >/dev/null
bin=$PWD/$build/bin/zel-nginx-log

tmp=$(mktemp -d /tmp/nginx_log_bench.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
chmod 755 "$tmp"
mkdir "$tmp/live"
user=()
if [ "$(id -u)" -eq 0 ]; then
	user=(-u www-data)
	chown www-data "$tmp/live"
fi

echo "generating $lines lines in $tmp"
timeout 300 python3 - "$tmp" "$lines" <<'EOF'
import hashlib, os, struct, sys
tmp, n = sys.argv[1], int(sys.argv[2])
t0 = 1718000000
keys = 2000
cache = os.path.join(tmp, "cache")
# One cache file of nginx's format 5 per key, written at t0.
for k in range(keys):
    key = "httpwww.example.com/article/%d?lang=en" % k
    h = hashlib.md5(key.encode()).hexdigest()
    d = os.path.join(cache, h[-1], h[-3:-1])
    os.makedirs(d, exist_ok=True)
    head = bytearray(336)
    struct.pack_into("<QQ", head, 0, 5, t0 + 10 ** 9)
    struct.pack_into("<Q", head, 40, t0)
    start = 336 + 6 + len(key) + 1
    struct.pack_into("<HH", head, 54, start, start + 20)
    p = os.path.join(d, h)
    with open(p, "wb") as f:
        f.write(bytes(head) + b"\nKEY: " + key.encode() + b"\nHTTP/1.1 200 OK\r\n\r\nbody")
    os.utime(p, (t0 + 0.5, t0 + 0.5))
for root, dirs, files in os.walk(tmp):
    for x in dirs:
        os.chmod(os.path.join(root, x), 0o755)
    for x in files:
        os.chmod(os.path.join(root, x), 0o644)
hdr = ("Host: www.example.com\\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) "
       "Gecko/20100101 Firefox/128.0\\nAccept: text/html,application/xhtml+xml,"
       "application/xml;q=0.9,*/*;q=0.8\\nAccept-Language: en-US,en;q=0.5\\n"
       "Accept-Encoding: gzip, deflate, br\\nConnection: keep-alive")
fmt = ('{"zel":"1","time":"%d.600","request_time":"0.200","request_id":"%032x",'
       '"addr":"192.0.2.%d","port":"%d","method":"GET","request_uri":"/article/%d?lang=en",'
       '"uri":"/article/%d","is_args":"?","args":"lang=en","protocol":"HTTP/1.1",'
       '"request_length":"412","status":"200","cache":"%s","upstream_status":"%s",'
       '"key":"httpwww.example.com/article/%d?lang=en","cache_control":"max-age=300",'
       '"expires":"","x_accel_expires":"","set_cookie":"","vary":"","headers":"' + hdr +
       '","body":""}\n')
with open(os.path.join(tmp, "access.log"), "w") as f:
    for i in range(n):
        k = i % keys
        miss = i % 10 == 0
        f.write(fmt % (t0, i, i % 250 + 1, 1024 + i % 60000, k, k,
                       "MISS" if miss else "HIT", "200" if miss else "", k))
os.chmod(os.path.join(tmp, "access.log"), 0o644)
EOF
log=$tmp/access.log
bytes=$(stat -c %s "$log")

. bench/timing.sh

cat "$log" >/dev/null	# warm the page cache
t_cat=$(best cat "$log")
run_znl() {
	rm -f "$tmp/live/qsl.log"
	timeout 120 "$bin" "${user[@]}" -b -d -f "$log" -c "$tmp/cache:1:2" -n "$tmp/live"
}
t_znl=$(best run_znl)
summary=$(cat "$tmp/out")
cpu=$( { /usr/bin/time -f "%U %S" "$bin" "${user[@]}" -b -d -f "$log" -c "$tmp/cache:1:2" \
	-n "$tmp/live" >/dev/null; } 2>&1 | tail -1)
live_bytes=$(stat -c %s "$tmp/live/qsl.log")

report=$(awk -v n="$lines" -v by="$bytes" -v c="$t_cat" -v z="$t_znl" -v cpu="$cpu" \
    -v s="$summary" -v lb="$live_bytes" -v when="$(date '+%Y-%m-%d %H:%M')" \
    -v cpus="$(nproc)" '
function th(x,   s, out) {	# 1234567 as "1 234 567"
	s = sprintf("%.0f", x)
	out = ""
	while (length(s) > 3) {
		out = " " substr(s, length(s) - 2) out
		s = substr(s, 1, length(s) - 3)
	}
	return s out
}
BEGIN {
	split(cpu, u, " ")
	printf "## zel-nginx-log: access log lines per second\n\n"
	printf "Written by `bench/nginx_log.sh` on %s (%d CPUs). A generated access log in the ", when, cpus
	printf "shipped format, %s lines, %.0f MB (90 %% hits, 10 %% misses of 2000 keys whose ", th(n), by / 1048576
	printf "cache files exist: each miss reads its file and stores), read from its start to its "
	printf "end (`-b -d`), records written to a live log on disk; best of three, page cache warm. "
	printf "Reference: `cat` of the same file in the same run.\n\n"
	printf "| | time | lines/s | MB/s | time / cat |\n|---|---|---|---|---|\n"
	printf "| `cat > /dev/null` | %.3f s | %s | %s | 1.00 |\n", c, th(n / c), th(by / 1048576 / c)
	printf "| `zel-nginx-log -b -d` | %.3f s | %s | %s | %.1f |\n\n", z, th(n / z), th(by / 1048576 / z), z / c
	printf "One process, one thread: %.2f s user and %.2f s system CPU in a further run ", u[1], u[2]
	printf "(%.2f µs a line). Its summary: `%s`; live log of the last run %.0f MB, ", (u[1] + u[2]) / n * 1e6, s, lb / 1048576
	printf "replaced at the default 64M.\n"
}')
echo "$report"
out=bench/RESULTS.md
REPORT="$report" python3 - "$out" <<'EOF'
import os, sys
path, text = sys.argv[1], os.environ["REPORT"].rstrip("\n") + "\n"
try:
    old = open(path).read()
except FileNotFoundError:
    old = ""
head = text.splitlines()[0]
# Our section replaced in place, or added at the end.
if head in old:
    start = old.index(head)
    nxt = old.find("\n## ", start + len(head))
    old = old[:start] + (old[nxt + 1:] if nxt >= 0 else "")
open(path, "w").write(old.rstrip("\n") + "\n\n" + text if old.strip() else text)
EOF
