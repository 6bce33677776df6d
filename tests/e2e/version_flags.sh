#!/usr/bin/env bash
# version_flags.sh VERSION BINARY...: --version and --help of each program answer on the terminal,
# exit 0 and need no display, backend or home directory: run with an empty environment.
set -uo pipefail
version=$1
shift
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# run BINARY ARGS...: sets out, err and status; no DISPLAY, WAYLAND_DISPLAY or HOME.
run() {
  out=$(cd "$scratch" && env -i PATH=/usr/bin:/bin timeout 20 "$@" 2>"$scratch/err")
  status=$?
  err=$(cat "$scratch/err")
}

for binary in "$@"; do
  binary=$(readlink -f "$binary")
  name=$(basename "$binary")
  run "$binary" --version
  [ "$status" -eq 0 ] || fail "$name --version exited $status: $err"
  [ "$out" = "$name $version" ] || fail "$name --version printed '$out', want '$name $version'"
  [ -z "$err" ] || fail "$name --version wrote to stderr: $err"

  run "$binary" --help
  [ "$status" -eq 0 ] || fail "$name --help exited $status: $err"
  [[ $out == usage:\ $name* ]] || fail "$name --help printed '$out'"

  case $name in
    cairnlight-devserver)
      # With other flags --version is the one-account form's build version, not a request for ours.
      run "$binary" --version 1.0.0 --user ada
      [ "$status" -eq 2 ] || fail "$name --version 1.0.0 --user ada exited $status, want 2 (bad usage)"
      [[ $out != *"$version"* ]] || fail "$name --version 1.0.0 --user ada printed the version"
      ;;
    cairnlight-launcher)
      # Anything else still means the window: without a display it fails instead of answering.
      run "$binary"
      [ "$status" -ne 0 ] || fail "$name without a display exited 0"
      ;;
  esac
done

if ((failures)); then
  echo "$failures version check(s) failed" >&2
  exit 1
fi
echo "version flags OK: $*"
