#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, skipping those present.
# Usage: scripts/setup.sh [extra-package ...]
set -euo pipefail

packages=(g++ cmake make pkg-config libcurl4-openssl-dev libssl-dev libsimdjson-dev googletest libgtest-dev
	# the WAN bed: namespaces, bridges, taps and a delaying link
	iproute2 iputils-ping vde-switch vde-wirefilter
	python3 openssl ca-certificates
	dpkg-dev file man-db groff-base mandoc valgrind nginx-light libnginx-mod-http-js nginx-dev lintian systemd strace
	prometheus-node-exporter "$@")

# A package whose triggers have not run yet is configured, so usable.
installed() {
	local s
	s=$(dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null) || return 1
	grep -qxE 'installed|triggers-(pending|awaited)' <<<"$s"
}

# apt-get, waiting for another package manager (an unattended upgrade, a
# second setup.sh) instead of failing: apt waits a little for dpkg's locks,
# apt-get update not at all for the lists' lock, so the whole call is
# retried, for about 15 minutes at most.
apt() {
	local err try
	err=$(mktemp)
	for ((try = 1; ; try++)); do
		# env past sudo, which would drop the variable
		if $sudo env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=10 "$@" 2>"$err"; then
			cat "$err" >&2
			rm -f "$err"
			return 0
		fi
		if ! grep -qE 'Could not get lock|Unable to (acquire|lock)' "$err" || [ "$try" -ge 60 ]; then
			cat "$err" >&2
			rm -f "$err"
			[ "$try" -ge 60 ] && echo "setup: the package manager stayed busy; try again later" >&2
			return 1
		fi
		[ "$try" -eq 1 ] && echo "setup: waiting for the package manager: $(grep -m1 -E 'lock' "$err")"
		sleep 5
	done
}

missing=()
for p in "${packages[@]}"; do
	installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
	echo "setup: installing ${missing[*]}"
	sudo=""
	[ "$(id -u)" -ne 0 ] && sudo="sudo"
	apt update -qq
	apt install -y -qq --no-install-recommends "${missing[@]}"
fi
