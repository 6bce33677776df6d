#!/usr/bin/env bash
# check_package.sh BUILD_DIR: builds the two Debian packages from BUILD_DIR into a temporary
# directory and checks them as a player and a studio would get them: control fields and computed
# dependencies, the exact file lists, the desktop entry and metainfo as shipped, the icon sizes,
# man pages and completion, the hardening of every binary, lintian, and the unpacked programs
# running from a throw-away root.
set -euo pipefail

build=$(cd "$1" && pwd)
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

id=com.cairnlight.launcher
version=0.1.0
package_version=$version-1
sizes=(16 22 24 32 48 64 128 256 512)
launcher=quillrun-launcher
devserver=cairnlight-devserver

# The icon files the application configuration lists, in the build's icons/.
for entry in 32x32.png:32x32 128x128.png:128x128 128x128@2x.png:256x256; do
  file=${entry%%:*} want=${entry#*:}
  got=$(identify -format '%wx%h' "$build/icons/$file" 2>/dev/null) || got=missing
  [ "$got" = "$want" ] || fail "icons/$file is $got, want $want"
done
file -b "$build/icons/icon.icns" | grep -q 'Mac OS X icon' || fail "icons/icon.icns is not an icns file"
file -b "$build/icons/icon.ico" | grep -q 'MS Windows icon resource' || fail "icons/icon.ico is not an ico file"

# One cpack run makes both packages.
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack -G DEB" >&2
  exit 1
fi
(cd "$work/out" && ls -- *.deb) >"$work/debs"
arch=$(dpkg --print-architecture)
printf '%s\n' "${launcher}_${package_version}_$arch.deb" "${devserver}_${package_version}_$arch.deb" |
  sort >"$work/debs.want"
if ! diff -u "$work/debs.want" "$work/debs" >&2; then
  echo "FAIL: package files differ (- expected, + made)" >&2
  exit 1
fi
deb_launcher=$work/out/${launcher}_${package_version}_$arch.deb
deb_devserver=$work/out/${devserver}_${package_version}_$arch.deb

# Control fields. Depends comes from dpkg-shlibdeps: it names the libraries the binaries link, and
# a player's install pulls nothing of the backend's (libsodium, cpp-httplib's TLS).
check_control() { # DEB PACKAGE SYNOPSIS NEEDED_LIBS FORBIDDEN_LIBS
  local deb=$1 package=$2 synopsis=$3 needed=$4 forbidden=$5 field got
  for field in Package:$package Version:$package_version Section:net Source:cairnlight \
    Architecture:"$arch"; do
    got=$(dpkg-deb -f "$deb" "${field%%:*}")
    [ "$got" = "${field#*:}" ] || fail "$package: ${field%%:*} is '$got', want '${field#*:}'"
  done
  local depends names
  depends=$(dpkg-deb -f "$deb" Depends)
  names=$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends")
  for lib in $needed; do
    grep -qxF -- "$lib" <<<"$names" || fail "$package: Depends lacks $lib: $depends"
  done
  for lib in $forbidden; do
    grep -qF -- "$lib" <<<"$names" && fail "$package: Depends names $lib: $depends"
  done
  got=$(dpkg-deb -f "$deb" Description)
  got=${got%%$'\n'*}
  [ "$got" = "$synopsis" ] || fail "$package: Description synopsis is '$got'"
}
check_control "$deb_launcher" $launcher "Launcher for Quillrun" \
  "libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libicu72 libzstd1" "libsodium"
check_control "$deb_devserver" $devserver "Game backend for Cairnlight Launcher" \
  "libc6 libstdc++6 libsodium23" "libgtk libwebkit2gtk libcurl"

# The exact file lists: nothing missing, nothing extra (no tests, no build tools), all owned by
# root, binaries 0755. The unit and the default configuration come with their sources.
check_files() { # DEB PACKAGE < expected list
  local deb=$1 package=$2
  sort >"$work/$package.want"
  dpkg-deb -c "$deb" >"$work/$package.listing"
  awk '$1 !~ /^d/ {print $6}' "$work/$package.listing" | sort >"$work/$package.got"
  diff -u "$work/$package.want" "$work/$package.got" >&2 ||
    fail "$package: file list differs (- expected, + packaged)"
  awk '$2 != "root/root" {print}' "$work/$package.listing" | grep . >&2 &&
    fail "$package: entries not owned by root"
  awk '$6 ~ /^\.\/usr\/bin\/./ && $1 != "-rwxr-xr-x" {print}' "$work/$package.listing" | grep . >&2 &&
    fail "$package: binaries not mode 0755"
  return 0
}
{
  printf './usr/bin/%s\n' cairnlight cairnlight-launcher
  printf './usr/share/man/man1/%s.1.gz\n' cairnlight cairnlight-launcher
  echo "./usr/share/bash-completion/completions/cairnlight"
  echo "./usr/share/fish/vendor_completions.d/cairnlight.fish"
  printf "./usr/share/doc/$launcher/%s\n" copyright changelog.Debian.gz
  echo "./usr/share/applications/$id.desktop"
  echo "./usr/share/metainfo/$id.metainfo.xml"
  for s in "${sizes[@]}"; do echo "./usr/share/icons/hicolor/${s}x${s}/apps/$id.png"; done
  echo "./usr/share/icons/hicolor/scalable/apps/$id.svg"
} | check_files "$deb_launcher" $launcher
unit_source=$source_dir/packaging/devserver/cairnlight-devserver.service
conf_source=$source_dir/packaging/devserver/devserver.conf
{
  echo "./usr/bin/cairnlight-devserver"
  echo "./usr/share/man/man1/cairnlight-devserver.1.gz"
  echo "./usr/share/bash-completion/completions/cairnlight-devserver"
  echo "./usr/share/fish/vendor_completions.d/cairnlight-devserver.fish"
  printf "./usr/share/doc/$devserver/%s\n" copyright changelog.Debian.gz
  [ ! -f "$unit_source" ] || echo "./usr/lib/systemd/system/cairnlight-devserver.service"
  [ ! -f "$unit_source" ] || echo "./usr/lib/sysusers.d/cairnlight-devserver.conf"
  [ ! -f "$unit_source" ] || echo "./usr/lib/tmpfiles.d/cairnlight-devserver.conf"
  [ ! -f "$conf_source" ] || echo "./etc/cairnlight-devserver/devserver.conf"
} | check_files "$deb_devserver" $devserver
# The configuration is a conffile: an upgrade keeps a studio's edits.
if [ -f "$conf_source" ]; then
  conffiles=$(dpkg-deb --ctrl-tarfile "$deb_devserver" | tar -xO ./conffiles 2>/dev/null) || conffiles=""
  grep -qxF /etc/cairnlight-devserver/devserver.conf <<<"$conffiles" ||
    fail "$devserver: /etc/cairnlight-devserver/devserver.conf is not a conffile"
fi

root=$work/root
dpkg-deb -x "$deb_launcher" "$root"
dpkg-deb -x "$deb_devserver" "$root"

# Desktop entry, metainfo and icons.
desktop-file-validate "$root/usr/share/applications/$id.desktop" >&2 || fail "desktop entry invalid"
appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml" >"$work/as.log" 2>&1 ||
  { cat "$work/as.log" >&2; fail "metainfo invalid"; }
exec_line=$(sed -n 's/^Exec=//p' "$root/usr/share/applications/$id.desktop")
[ -x "$root/usr/bin/${exec_line%% *}" ] || fail "Exec=$exec_line is not a packaged binary"
[ "$(sed -n 's/^Icon=//p' "$root/usr/share/applications/$id.desktop")" = "$id" ] || fail "Icon= is not $id"
for s in "${sizes[@]}"; do
  got=$(identify -format '%wx%h' "$root/usr/share/icons/hicolor/${s}x${s}/apps/$id.png" 2>/dev/null) || got=missing
  [ "$got" = "${s}x${s}" ] || fail "hicolor ${s}x${s} icon is $got"
done

# The unit as systemd reads it: no unknown keys, an ExecStart that exists (the unpacked one; the
# unit names /usr/bin, where nothing is installed here).
if [ -f "$unit_source" ] && command -v systemd-analyze >/dev/null; then
  mkdir -p "$work/units"
  sed "s|/usr/bin/|$root/usr/bin/|g" "$root/usr/lib/systemd/system/cairnlight-devserver.service" \
    >"$work/units/cairnlight-devserver.service"
  if ! systemd-analyze verify --man=no "$work/units/cairnlight-devserver.service" >"$work/unit.log" 2>&1 ||
    [ -s "$work/unit.log" ]; then
    cat "$work/unit.log" >&2
    fail "systemd-analyze verify finds fault with the unit"
  fi
fi

# Copyright and changelog: the MIT licence in the machine-readable form, the changelog naming
# this version.
for package in $launcher $devserver; do
  doc=$root/usr/share/doc/$package
  read -r format <"$doc/copyright"
  [ "$format" = 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ] ||
    fail "$package: copyright is not in the machine-readable format"
  grep -qx 'License: Expat' "$doc/copyright" || fail "$package: copyright names no MIT (Expat) licence"
  got=$(zcat "$doc/changelog.Debian.gz" | dpkg-parsechangelog -l - -S Version 2>&1) || true
  [ "$got" = "$package_version" ] || fail "$package: changelog's latest version is '$got'"
done

# The programs run from the throw-away root with an empty environment: no display, no session.
home=$work/home
mkdir -p "$home"
run() { # sets out, status; stderr in $work/run.err
  out=$(env -i PATH=/usr/bin:/bin HOME="$home" XDG_DATA_HOME="$home/.local/share" \
    timeout 20 "$@" 2>"$work/run.err") && status=0 || status=$?
}
for binary in cairnlight cairnlight-launcher cairnlight-devserver; do
  run "$root/usr/bin/$binary" --version
  [ "$status" -eq 0 ] && [ "$out" = "$binary $version" ] ||
    fail "installed $binary --version: exit $status, '$out' $(cat "$work/run.err")"
done
run "$root/usr/bin/cairnlight" invoke load_saved_session
[ "$status" -eq 0 ] && [ "$out" = "null" ] ||
  fail "unpacked cairnlight invoke load_saved_session: exit $status, '$out' $(cat "$work/run.err")"

# Man pages: each renders without a groff warning and names every command its program lists in
# --help, so neither drifts from the other unnoticed.
check_man() { # PAGE WORD...
  local page=$root/usr/share/man/man1/$1.1.gz text word
  shift
  text=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$page" 2>"$work/man.err") ||
    fail "man $page failed"
  [ ! -s "$work/man.err" ] && grep -q '^NAME' <<<"$text" || fail "man page $page: $(cat "$work/man.err")"
  for word in "$@"; do
    grep -qF -- "$word" <<<"$text" || fail "man page $(basename "$page") does not mention $word"
  done
}
run "$root/usr/bin/cairnlight" --help
cli_commands=$(awk '/^  [a-z]/ {print $1}' <<<"$out")
[ -n "$cli_commands" ] || fail "cairnlight --help lists no commands"
# shellcheck disable=SC2086
check_man cairnlight $cli_commands --full --version
check_man cairnlight-launcher --help --version
run "$root/usr/bin/cairnlight-devserver" --help
devserver_commands=$(grep -oE 'cairnlight-devserver [a-z][a-z-]*' <<<"$out" | awk '{print $2}' | sort -u)
devserver_options=$(grep -oE -- '--[a-z][a-z-]*' <<<"$out" | sort -u)
[ -n "$devserver_commands" ] && [ -n "$devserver_options" ] ||
  fail "cairnlight-devserver --help lists no commands or options"
# shellcheck disable=SC2086
check_man cairnlight-devserver $devserver_commands $devserver_options

# Completion: the installed scripts offer every command their program lists.
bash_completion=/usr/share/bash-completion/bash_completion
if [ -r "$bash_completion" ]; then
  complete_line() { # SCRIPT FUNCTION WORD...: the completions of the last word, one a line
    local script=$1 function=$2
    shift 2
    bash -c 'source "$1"; source "$2"; f=$3; shift 3
      COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
      "$f"; printf "%s\n" "${COMPREPLY[@]}"' _ "$bash_completion" "$script" "$function" "$@"
  }
  completions=$root/usr/share/bash-completion/completions
  offered=$(complete_line "$completions/cairnlight" _cairnlight cairnlight "")
  for command in $cli_commands; do
    grep -qxF -- "$command" <<<"$offered" || fail "completion of cairnlight does not offer $command"
  done
  offered=$(complete_line "$completions/cairnlight-devserver" _cairnlight_devserver cairnlight-devserver "")
  for command in $devserver_commands; do
    grep -qxF -- "$command" <<<"$offered" || fail "completion of cairnlight-devserver does not offer $command"
  done
else
  echo "note: bash-completion is not installed; completion not exercised" >&2
fi

# Hardening as Debian builds: PIE, full RELRO (BIND_NOW), the stack protector and FORTIFY's
# checked functions in every binary. Stack clash protection and CET leave nothing a stripped binary
# shows (Debian 12's own start files lack the CET note, so the linker drops it), so for those the
# build's compile commands of everything shipped (src/, or its batches in a unity build) are read
# instead.
python3 - "$build/compile_commands.json" "$source_dir/src/" "$build/src/" <<'PY' || fail "shipped code compiled without hardening flags"
import json, sys
wanted = ["-fstack-protector-strong", "-D_FORTIFY_SOURCE=2", "-fstack-clash-protection",
          "-fcf-protection", "-Wformat", "-Werror=format-security"]
units = [u for u in json.load(open(sys.argv[1])) if u["file"].startswith(tuple(sys.argv[2:]))]
bad = [(u["file"], [w for w in wanted if w not in u["command"].split()]) for u in units]
bad = [(f, m) for f, m in bad if m]
for f, missing in bad:
    print(f"{f}: lacks {' '.join(missing)}", file=sys.stderr)
sys.exit(1 if bad or not units else 0)
PY
for binary in cairnlight cairnlight-launcher cairnlight-devserver; do
  elf=$root/usr/bin/$binary
  # Read whole before matching: grep -q leaving a pipe early would fail the pipeline.
  grep -qE 'Type:\s+DYN' <<<"$(readelf -h "$elf")" || fail "$binary is not PIE"
  grep -q GNU_RELRO <<<"$(readelf -lW "$elf")" || fail "$binary has no RELRO segment"
  grep -qE '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW' <<<"$(readelf -dW "$elf")" ||
    fail "$binary is not linked with -z now"
  symbols=$(readelf --dyn-syms -W "$elf")
  grep -qw '__stack_chk_fail' <<<"$symbols" || fail "$binary has no stack protector"
  grep -qE '__[a-z0-9_]+_chk(@|\s|$)' <<<"$symbols" || fail "$binary calls no FORTIFY-checked function"
done

# lintian: no errors; every warning is one packaging/README.md explains.
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb_launcher" "$deb_devserver" >"$work/lintian.log" 2>&1 || true
  cat "$work/lintian.log"
  grep -q '^E: ' "$work/lintian.log" && fail "lintian reports errors"
  for tag in $(sed -n 's/^W: [^:]*: \([^ ]*\).*/\1/p' "$work/lintian.log" | sort -u); do
    grep -qF -- "\`$tag\`" "$source_dir/packaging/README.md" ||
      fail "lintian warning $tag is not explained in packaging/README.md"
  done
else
  fail "lintian is not installed (scripts/install-deps installs it)"
fi

if ((failures)); then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "packages OK: $(basename "$deb_launcher") $(basename "$deb_devserver")"
