# Shared by the shell benchmarks: source it after setting $tmp.
now() { date +%s.%N; }
best() {	# best wall time of three runs of "$@", output of the last run in $tmp/out
	local b="" t0 t1 t
	for _ in 1 2 3; do
		t0=$(now)
		"$@" >"$tmp/out"
		t1=$(now)
		t=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", b - a }')
		if [ -z "$b" ] || awk -v t="$t" -v b="$b" 'BEGIN { exit !(t < b) }'; then b=$t; fi
	done
	echo "$b"
}
