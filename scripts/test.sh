#!/usr/bin/env bash
# Builds the project three times (AddressSanitizer with UndefinedBehaviorSanitizer,
# ThreadSanitizer, plain) and runs the whole suite on each, after a short run of
# every fuzz target; the plain run comes last.
set -uo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh || exit 1

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
jobs=$(nproc)
status=0
# Every fuzz target for a short while (its own clang build in build-fuzz).
echo "=== fuzz targets"
scripts/fuzz.sh --ci || status=1
for san in address thread none; do
	dir=build
	[ "$san" != none ] && dir=build-$san
	echo "=== $san: build in $dir"
	if ! scripts/build.sh "$dir" "$san"; then
		status=1
		continue
	fi
	echo "=== $san: tests"
	(cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 900) || status=1
done
exit $status
