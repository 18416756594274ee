#!/usr/bin/env bash
# Builds the project three times (AddressSanitizer with UndefinedBehaviorSanitizer,
# ThreadSanitizer, plain) and runs the whole suite on each, after a short run of
# every fuzz target; the plain run comes last. The last line is the verdict over
# the three builds: "N passed, N failed (...)".
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
jobs=$(nproc)
status=0
passed=0
failed=0
builds=()
# Every fuzz target for a short while (its own clang build in build-fuzz).
echo "=== fuzz targets"
fuzz="fuzz targets passed"
scripts/fuzz.sh --ci || { status=1; fuzz="fuzz targets FAILED"; }
for san in address thread none; do
	dir=build
	[ "$san" != none ] && dir=build-$san
	label=$san
	[ "$san" = none ] && label=plain
	echo "=== $san: build in $dir"
	# Build output only when the build fails.
	log=$(mktemp)
	if ! scripts/build.sh "$dir" "$san" >"$log" 2>&1; then
		cat "$log"
		rm -f "$log"
		status=1
		builds+=("$label: build FAILED")
		continue
	fi
	rm -f "$log"
	echo "=== $san: tests"
	out=$(mktemp)
	(cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 900) 2>&1 | tee "$out"
	[ "${PIPESTATUS[0]}" -eq 0 ] || status=1
	# ctest's summary: "97% tests passed, 2 tests failed out of 60"
	read -r f n < <(sed -n 's/.* \([0-9]*\) tests* failed out of \([0-9]*\).*/\1 \2/p' "$out" | tail -n 1)
	rm -f "$out"
	if [ -z "${n:-}" ]; then
		status=1
		builds+=("$label: no ctest summary")
		continue
	fi
	passed=$((passed + n - f))
	failed=$((failed + f))
	builds+=("$label $((n - f))/$n")
	n=
done
summary=$(printf '%s, ' "${builds[@]}")
echo "=== $passed passed, $failed failed (${summary%, }; $fuzz)"
exit $status
