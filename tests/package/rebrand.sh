#!/usr/bin/env bash
# rebrand.sh: a studio's launcher under its own names. Configures a second build with every brand
# setting changed, builds only what carries the names (the brand header, the interface, desktop
# entry, metainfo, man pages and icons) and checks that each shows the studio's names and none of
# ours; then that a setting no file system or desktop could take stops the configure step.
set -euo pipefail

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

configure() { # BUILD_DIR ARG...
  local dir=$1
  shift
  cmake -S "$source_dir" -B "$dir" -G Ninja -DCAIRNLIGHT_TESTS=OFF "$@" >"$dir.log" 2>&1
}

# A semicolon (a list separator to CMake), an apostrophe and a letter beyond ASCII in the name.
game="Tarn's Fell; Ø"
id=com.example.tarnfell
exe=Tarnfell
archive=tarnfell-update.zip
icon=tests/package/rebrand-icon.svg
build=$work/build
if ! configure "$build" "-DCAIRNLIGHT_GAME_NAME=$game" -DCAIRNLIGHT_GAME_EXECUTABLE=$exe \
  -DCAIRNLIGHT_APP_ID=$id -DCAIRNLIGHT_ARCHIVE_NAME=$archive "-DCAIRNLIGHT_ICON=$source_dir/$icon"; then
  cat "$build.log" >&2
  echo "FAIL: configuring the rebranded build" >&2
  exit 1
fi
if ! cmake --build "$build" --target cairnlight_ui cairnlight_docs cairnlight_icons >"$work/build.log" 2>&1; then
  cat "$work/build.log" >&2
  echo "FAIL: building the rebranded interface, man pages and icons" >&2
  exit 1
fi

# What the core compiles in: the data directory, the executable it starts, the archive it writes.
header=$build/generated/cairnlight/brand.hpp
for line in "kAppIdentifier = \"$id\";" "kGameExecutable = \"$exe\";" \
  "kArchiveFileName = \"$archive\";"; do
  grep -qF -- "$line" "$header" || fail "brand.hpp lacks $line"
done

# The ready screen's subtitle in the interface's one script.
scripts=("$build"/src/window/ui-dist/assets/*.js)
[ ${#scripts[@]} -eq 1 ] || fail "interface: ${#scripts[@]} scripts"
grep -qF -- "$game · Up to date · " "${scripts[0]}" || fail "interface does not show '$game'"
grep -qF Brindlemoor "${scripts[0]}" && fail "interface still names Brindlemoor"

# Desktop entry and metainfo: named after the identifier, valid, with no name of ours left.
desktop=$build/packaging/$id.desktop
metainfo=$build/packaging/$id.metainfo.xml
for entry in Icon=$id StartupWMClass=$id "Comment=Launcher for $exe"; do
  grep -qxF -- "$entry" "$desktop" 2>/dev/null || fail "$id.desktop lacks $entry"
done
desktop-file-validate "$desktop" >&2 || fail "rebranded desktop entry invalid"
grep -qF "<id>$id</id>" "$metainfo" 2>/dev/null || fail "metainfo lacks <id>$id</id>"
appstreamcli validate --no-net "$metainfo" >"$work/as.log" 2>&1 ||
  { cat "$work/as.log" >&2; fail "rebranded metainfo invalid"; }

# The player's man pages, as read, name the studio's data directory; nothing names ours.
for page in cairnlight cairnlight-launcher; do
  MANWIDTH=200 LC_ALL=C.UTF-8 man -E UTF-8 -l "$build/man/$page.1.gz" >"$work/$page.txt" 2>&1
  grep -qF "$id" "$work/$page.txt" || fail "$page(1) does not name $id"
done
for file in "$desktop" "$metainfo" "$work/cairnlight.txt" "$work/cairnlight-launcher.txt"; do
  grep -qE 'com\.cairnlight\.launcher|Quillrun|quillrun' "$file" &&
    fail "$(basename "$file") still names our game or identifier"
done

# Icons: the studio's SVG, rendered under the identifier's name.
rsvg-convert --width=32 --height=32 --output="$work/want-32.png" "$source_dir/$icon"
cmp -s "$work/want-32.png" "$build/icons/hicolor/32x32/apps/$id.png" ||
  fail "the 32 px icon is not the studio's SVG under $id.png"
cmp -s "$build/icons/hicolor/32x32/apps/$id.png" "$build/icons/32x32.png" ||
  fail "icons/32x32.png is not the studio's icon"

# The player's package follows the executable's name.
grep -qF 'set(CPACK_DEBIAN_LAUNCHER_PACKAGE_NAME "tarnfell-launcher")' "$build/CPackConfig.cmake" ||
  fail "the launcher package is not tarnfell-launcher"

# Settings that cannot be a file name, an identifier or a screen text stop the configure step with
# a message naming the setting.
bad_settings=(
  "CAIRNLIGHT_GAME_EXECUTABLE=bin/Tarnfell"
  "CAIRNLIGHT_GAME_EXECUTABLE=.."
  "CAIRNLIGHT_ARCHIVE_NAME=../update.zip"
  "CAIRNLIGHT_APP_ID=tarnfell"
  "CAIRNLIGHT_APP_ID=com.example/tarnfell"
  "CAIRNLIGHT_GAME_NAME="
  "CAIRNLIGHT_GAME_NAME=Tarn$(printf '\t')Fell"
  "CAIRNLIGHT_ICON=no-such-icon.svg"
)
n=0
for setting in "${bad_settings[@]}"; do
  n=$((n + 1))
  if configure "$work/bad-$n" "-D$setting"; then
    fail "configure accepted $setting"
  elif ! grep -qF "${setting%%=*}" "$work/bad-$n.log"; then
    fail "configure refused $setting without naming it: $(cat "$work/bad-$n.log")"
  fi
done

if ((failures)); then
  echo "$failures rebrand check(s) failed" >&2
  exit 1
fi
echo "rebranded build OK: $id, $exe, $archive, '$game'"
