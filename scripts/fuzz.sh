#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer + UndefinedBehavior-
# Sanitizer) in build-fuzz and runs each one for a while.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET ...]  each target SECONDS s (default 60)
#        scripts/fuzz.sh --ci [TARGET ...]       about a minute in all (the test command)
#        scripts/fuzz.sh --list                  the targets
#
# Every run first replays fuzz/regressions/TARGET/*, then fuzzes from the seeds
# in fuzz/corpus/TARGET plus the inputs found so far (build-fuzz/corpus/TARGET,
# not kept in the repository). Crashing inputs land in build-fuzz/crashes/TARGET/.
# The figures of the last run are in build-fuzz/fuzz-summary.txt.
set -uo pipefail
cd "$(dirname "$0")/.."

ci=0
list=0
secs=60
targets=()
for a in "$@"; do
	case "$a" in
	--ci|--short) ci=1 ;;
	--list) list=1 ;;
	-h|--help) sed -n '2,12s/^# \{0,1\}//p' "$0"; exit 0 ;;
	[0-9]*) secs=$a ;;
	fuzz_*) targets+=("$a") ;;
	*) echo "fuzz.sh: unknown argument $a" >&2; exit 2 ;;
	esac
done

if [ ${#targets[@]} -eq 0 ]; then
	# Every body declared in fuzz/fuzz_targets.h is a target.
	for t in $(sed -n 's/^int fuzz_one_\([a-z0-9_]*\)(.*/fuzz_\1/p' fuzz/fuzz_targets.h); do
		targets+=("$t")
	done
fi
if [ $list -eq 1 ]; then
	printf '%s\n' "${targets[@]}"
	exit 0
fi

scripts/setup.sh clang libclang-rt-14-dev || exit 1

dir=build-fuzz
log=$dir/fuzz-build.log
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
mkdir -p "$dir"
echo "=== fuzz: build in $dir"
# Warnings are the gcc builds' business; this tree looks for crashes.
if ! { cmake -S . -B "$dir" -DZEL_FUZZ=ON -DBUILD_TESTING=OFF -DZEL_WERROR=OFF \
	-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
	-DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
	-DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" &&
    cmake --build "$dir" --target fuzz_all -j"$(nproc)"; } >"$log" 2>&1; then
	tail -n 40 "$log"
	echo "fuzz: build failed (log in $log)"
	exit 1
fi

if [ $ci -eq 1 ]; then
	secs=$(( 60 / ${#targets[@]} ))
	[ "$secs" -lt 5 ] && secs=5
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
summary=$dir/fuzz-summary.txt
status=0
rows=()

stat() {	# stat NAME LOG: a libFuzzer final statistic
	sed -n "s/^stat::$1: *//p" "$2" | tail -n 1
}

for t in "${targets[@]}"; do
	bin=$dir/fuzz/$t
	if [ ! -x "$bin" ]; then
		echo "fuzz: no target $t"
		status=1
		continue
	fi
	seeds=fuzz/corpus/$t
	work=$dir/corpus/$t
	crashes=$dir/crashes/$t
	tlog=$dir/logs/$t.log
	mkdir -p "$work" "$crashes" "$dir/logs" "$seeds"
	dict=()
	[ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")

	regs=(fuzz/regressions/"$t"/*)
	if [ -e "${regs[0]}" ]; then
		echo "=== fuzz: $t: ${#regs[@]} regression inputs"
		if ! "$bin" -close_fd_mask=3 "${regs[@]}" >"$dir/logs/$t.regressions.log" 2>&1; then
			tail -n 40 "$dir/logs/$t.regressions.log"
			echo "fuzz: $t: a regression input fails again"
			status=1
			rows+=("$t regression-failed")
			continue
		fi
	fi

	echo "=== fuzz: $t for ${secs}s"
	"$bin" -max_total_time="$secs" -timeout=25 -rss_limit_mb=2048 \
		-print_final_stats=1 -close_fd_mask=3 \
		-artifact_prefix="$crashes/" "${dict[@]}" "$work" "$seeds" >"$tlog" 2>&1
	rc=$?
	execs=$(stat number_of_executed_units "$tlog")
	rate=$(stat average_exec_per_sec "$tlog")
	rss=$(stat peak_rss_mb "$tlog")
	cov=$(grep -o 'cov: [0-9]*' "$tlog" | tail -n 1 | cut -d' ' -f2)
	corp=$(ls "$work" | wc -l)
	res=ok
	if [ $rc -ne 0 ]; then
		res=CRASH
		status=1
		grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)' "$tlog" | head -n 20
		echo "fuzz: $t failed (log in $tlog)"
	fi
	rows+=("$t ${secs}s execs=${execs:-?} exec/s=${rate:-?} cov=${cov:-?} corpus=$corp peak_rss_mb=${rss:-?} $res")
done

{
	echo "fuzz run $(date -u +%Y-%m-%dT%H:%M:%SZ) rev $(git rev-parse --short=12 HEAD 2>/dev/null || echo unknown)"
	printf '%s\n' "${rows[@]}"
} | tee "$summary"
[ $status -eq 0 ] && echo "fuzz: all targets ok" || echo "fuzz: FAILED"
exit $status
