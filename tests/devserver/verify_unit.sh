#!/bin/sh
# Checks the service file as systemd reads it, with ExecStart pointed at the binary just built
# (the installed path does not exist here). Usage: verify_unit.sh SYSTEMD_ANALYZE UNIT BINARY
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|/usr/bin/cairnlight-devserver|$3|" "$2" > "$dir/cairnlight-devserver.service"
# A setting systemd ignores is only a warning to it, but a fault in the unit: any output fails.
out=$("$1" verify --man=no "$dir/cairnlight-devserver.service" 2>&1) || { echo "$out"; exit 1; }
[ -z "$out" ] || { echo "$out"; exit 1; }
