#!/usr/bin/env bash
# Builds the module against Debian's nginx-dev tree, never the network.
# Usage: build.sh NGINX_SRC WORK_DIR OUT_SO
# NGINX_SRC is /usr/share/nginx/src (configure, conf_flags); the tree is
# copied into WORK_DIR and configured with the flags the installed nginx
# was built with, so that the module loads into it.
set -euo pipefail
src=$1
work=$2
out=$3
module=$(cd "$(dirname "$0")" && pwd)

rm -rf "$work"
mkdir -p "$work"
cp -a "$src/." "$work/"
# conf_flags is a bash array, NGX_CONF_FLAGS=( ... ).
# shellcheck disable=SC1091
. "$work/conf_flags"
cd "$work"
./configure "${NGX_CONF_FLAGS[@]}" --add-dynamic-module="$module" \
	--with-cc-opt="-g -O2 -fstack-protector-strong -fstack-clash-protection -fcf-protection -Wformat -Werror=format-security -fPIC -D_FORTIFY_SOURCE=2" \
	--with-ld-opt="-Wl,-z,relro -Wl,-z,now -fPIC" >configure.out 2>&1 ||
	{ tail -20 configure.out >&2; exit 1; }
make -f objs/Makefile modules >make.out 2>&1 || { tail -30 make.out >&2; exit 1; }
# Stripped as Debian ships a module; cpack strips only its own targets.
strip --strip-unneeded -o "$out.tmp" objs/ngx_http_zel_module.so
mv "$out.tmp" "$out"
