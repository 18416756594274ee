#!/usr/bin/env bash
# Installs the Debian packages the build and tests need, skipping those present.
# Usage: scripts/setup.sh [extra-package ...]
set -euo pipefail

packages=(g++ cmake make pkg-config libcurl4-openssl-dev googletest libgtest-dev
	python3 openssl ca-certificates
	dpkg-dev file man-db groff-base mandoc valgrind nginx-light "$@")

missing=()
for p in "${packages[@]}"; do
	if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
		missing+=("$p")
	fi
done
if [ ${#missing[@]} -gt 0 ]; then
	echo "setup: installing ${missing[*]}"
	sudo=""
	[ "$(id -u)" -ne 0 ] && sudo="sudo"
	$sudo apt-get update -qq
	DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
