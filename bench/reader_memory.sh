#!/usr/bin/env bash
# Reader memory benchmark: peak RSS of `quarrylog -r FILE -c -g request` on
# logs that keep the grouping as busy as a log can, with the default -L and
# the largest -L, against the bound the manual gives (the program's base,
# measured on a one-group log in the same run, plus READER_BOUND_MB).
# Stops by itself: four generated logs (about 1.3 GB in all, in a temporary
# directory), two runs each. Usage: bench/reader_memory.sh
# (ZEL_BUILD_DIR: the build tree, default build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ZEL_BUILD_DIR:-build}
[ -x "$build/bin/quarrylog" ] || scripts/build.sh "$build" none >/dev/null
ql=$build/bin/quarrylog
bound_mb=128	# zel-agent(1) and quarrylog(1), under -L
tmp=$(mktemp -d /tmp/reader_memory.XXXXXX)
trap 'rm -rf "$tmp"' EXIT

# Logs, written straight in the binary format.
python3 - "$tmp" <<'EOF'
import os, struct, sys
out = sys.argv[1]
def rec(q, tag, payload=b""):
    data = payload + b"\0"
    data += b"\0" * (-len(data) % 4)
    return struct.pack("<II", tag << 24 | (len(payload) + 1), q) + data
BEGIN, END, LINK, DEBUG = 240, 241, 242, 1
hdr = b"QSLF" + struct.pack("<I", 1)
def write(name, chunks):
    with open(os.path.join(out, name), "wb") as f:
        f.write(hdr)
        for c in chunks:
            f.write(c)
def tiny():
    yield rec(2, BEGIN, b"req 0 rxreq") + rec(2, END)
def many():
    # 2 million requests that begin, announce a fetch and never end.
    line = b"x" * 60
    for i in range(2000000):
        q = 2 * i + 2
        yield (rec(q, BEGIN, b"req 0 rxreq") + rec(q, DEBUG, line) * 3 +
               rec(q, LINK, b"bereq %d fetch" % (q + 1)))
def huge():
    # 200 requests that never end, fed in turn with records of 64 kB
    # (640 MB), and one that grows alone beyond the group limit.
    big = b"y" * 65534
    for q in range(2, 202):
        yield rec(q, BEGIN, b"req 0 rxreq")
    for n in range(50):
        for q in range(2, 202):
            yield rec(q, DEBUG, big)
    yield rec(300, BEGIN, b"req 0 rxreq")
    for n in range(400):
        yield rec(300, DEBUG, big)
def sessions():
    # 1 million sessions that never end, each with one complete request.
    for i in range(1000000):
        s = 3 * i + 2
        yield (rec(s, BEGIN, b"sess 0 http_1") + rec(s, LINK, b"req %d rxreq" % (s + 1)) +
               rec(s + 1, BEGIN, b"req %d rxreq" % s) + rec(s + 1, END))
write("tiny.qsl", tiny())
write("many.qsl", many())
write("huge.qsl", huge())
write("sessions.qsl", sessions())
EOF

peak() {	# peak RSS in kB of quarrylog on "$@", best (lowest) of two runs
	local b="" k
	for _ in 1 2; do
		k=$( { /usr/bin/time -f %M "$ql" "$@" -c -g request >"$tmp/out"; } 2>&1 | tail -n 1)
		if [ -z "$b" ] || [ "$k" -lt "$b" ]; then b=$k; fi
	done
	echo "$b"
}

base=$(peak -r "$tmp/tiny.qsl")
bound=$((base + bound_mb * 1024))
echo "base (one group): $base kB; bound: base + $bound_mb MiB = $bound kB"
printf '%-34s %-12s %10s %10s %8s  %s\n' log -L "peak kB" "bound kB" peak/bnd "groups delivered"
for log in many huge sessions; do
	size=$(stat -c %s "$tmp/$log.qsl")
	for L in 1000 10000000; do
		k=$(peak -r "$tmp/$log.qsl" -L "$L")
		groups=$(awk '{print $2}' "$tmp/out")
		printf '%-34s %-12s %10s %10s %8.2f  %s\n' "$log ($((size >> 20)) MB)" "$L" "$k" "$bound" \
		    "$(awk -v k="$k" -v b="$bound" 'BEGIN { print k / b }')" "$groups"
	done
done
# The live log and pipes are read into a block buffer instead of a window.
k=$( { /usr/bin/time -f %M "$ql" -r - -L 10000000 -c -g request <"$tmp/huge.qsl" >"$tmp/out"; } 2>&1 | tail -n 1)
printf '%-34s %-12s %10s %10s %8.2f  %s\n' "huge, standard input" 10000000 "$k" "$bound" \
    "$(awk -v k="$k" -v b="$bound" 'BEGIN { print k / b }')" "$(awk '{print $2}' "$tmp/out")"
