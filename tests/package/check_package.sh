#!/usr/bin/env bash
# check_package.sh BUILD_DIR: builds the Debian package from BUILD_DIR into a temporary directory and
# checks it: control fields and computed dependencies, the exact file list, the desktop entry and
# metainfo as shipped, the icon sizes, and the unpacked `cairnlight` running from a throw-away root.
set -euo pipefail

build=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

id=com.cairnlight.launcher
sizes=(16 22 24 32 48 64 128 256 512)

# The icon files the application configuration lists, in the build's icons/.
for entry in 32x32.png:32x32 128x128.png:128x128 128x128@2x.png:256x256; do
  file=${entry%%:*} want=${entry#*:}
  got=$(identify -format '%wx%h' "$build/icons/$file" 2>/dev/null) || got=missing
  [ "$got" = "$want" ] || fail "icons/$file is $got, want $want"
done
file -b "$build/icons/icon.icns" | grep -q 'Mac OS X icon' || fail "icons/icon.icns is not an icns file"
file -b "$build/icons/icon.ico" | grep -q 'MS Windows icon resource' || fail "icons/icon.ico is not an ico file"

if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  echo "FAIL: cpack -G DEB" >&2
  exit 1
fi
debs=("$work"/out/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "FAIL: want one .deb, got: ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}
[[ $(basename "$deb") == quillrun-launcher_0.1.0_*.deb ]] || fail "package file is $(basename "$deb")"

# Control fields. Depends comes from dpkg-shlibdeps: it names the libraries the binaries link.
for field in Package:quillrun-launcher Version:0.1.0 Section:games; do
  got=$(dpkg-deb -f "$deb" "${field%%:*}")
  [ "$got" = "${field#*:}" ] || fail "${field%%:*} is '$got', want '${field#*:}'"
done
depends=$(dpkg-deb -f "$deb" Depends)
depends_names=$(sed 's/ ([^)]*)//g; s/, /\n/g' <<<"$depends")
for lib in libc6 libstdc++6 libgtk-3-0 libwebkit2gtk-4.1-0 libcurl4 libicu72 libzstd1; do
  grep -qxF -- "$lib" <<<"$depends_names" || fail "Depends lacks $lib: $depends"
done
[ "$(dpkg-deb -f "$deb" Description | head -1)" = "Launcher for Quillrun" ] ||
  fail "Description synopsis: $(dpkg-deb -f "$deb" Description | head -1)"

# The exact file list: nothing missing, nothing extra (no tests, no build tools), all owned by root.
{
  printf './usr/bin/%s\n' cairnlight cairnlight-devserver cairnlight-launcher
  echo "./usr/share/applications/$id.desktop"
  echo "./usr/share/metainfo/$id.metainfo.xml"
  for s in "${sizes[@]}"; do echo "./usr/share/icons/hicolor/${s}x${s}/apps/$id.png"; done
  echo "./usr/share/icons/hicolor/scalable/apps/$id.svg"
} | sort >"$work/want"
dpkg-deb -c "$deb" >"$work/listing"
awk '$1 !~ /^d/ {print $6}' "$work/listing" | sort >"$work/got"
diff -u "$work/want" "$work/got" >&2 || fail "file list differs (- expected, + packaged)"
awk '$2 != "root/root" {print}' "$work/listing" | grep . >&2 && fail "entries not owned by root"
awk '$6 ~ /^\.\/usr\/bin\/./ && $1 != "-rwxr-xr-x" {print}' "$work/listing" | grep . >&2 &&
  fail "binaries not mode 0755"

root=$work/root
dpkg-deb -x "$deb" "$root"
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

# The unpacked CLI runs from the throw-away root against an empty home: no saved session.
home=$work/home
mkdir -p "$home"
if out=$(env -i PATH=/usr/bin:/bin HOME="$home" XDG_DATA_HOME="$home/.local/share" \
  "$root/usr/bin/cairnlight" invoke load_saved_session 2>"$work/cli.err"); then
  [ "$out" = "null" ] || fail "cairnlight invoke load_saved_session printed '$out', want null"
else
  cat "$work/cli.err" >&2
  fail "unpacked cairnlight failed"
fi

if ((failures)); then
  echo "$failures package check(s) failed" >&2
  exit 1
fi
echo "package OK: $(basename "$deb")"
