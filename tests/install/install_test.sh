#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks the layout a desktop expects: the
# program and its helpers in bin/, a valid desktop entry whose Exec, Icon and
# StartupWMClass point at what was installed, and the icons in the hicolor theme.
# Usage: install_test.sh <build dir> <identifier>
set -euo pipefail
build=$1
identifier=$2
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

[ -x "$prefix/bin/tovi-bot" ] || fail "bin/tovi-bot is missing"
for helper in "$build"/bin/*; do
  name=$(basename "$helper")
  [ -x "$prefix/bin/$name" ] || fail "the helper $name is not installed beside tovi-bot"
done

entry="$prefix/share/applications/$identifier.desktop"
[ -f "$entry" ] || fail "no desktop entry at share/applications/$identifier.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
value() { sed -n "s/^$1=//p" "$entry"; }
[ "$(value Exec | cut -d' ' -f1)" = "tovi-bot" ] || fail "Exec does not start tovi-bot: $(value Exec)"
[ "$(value Icon)" = "$identifier" ] || fail "Icon is not the identifier: $(value Icon)"
[ "$(value StartupWMClass)" = "$identifier" ] || fail "StartupWMClass is not the identifier: $(value StartupWMClass)"

for size in 32 128 256; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/$identifier.png"
  [ -f "$icon" ] || fail "no ${size}x${size} icon"
  read -r width height < <(python3 -c 'import struct, sys
d = open(sys.argv[1], "rb").read(24)
print(*struct.unpack(">II", d[16:24]) if d[:8] == b"\x89PNG\r\n\x1a\n" else (0, 0))' "$icon")
  [ "$width" = "$size" ] && [ "$height" = "$size" ] || fail "the ${size}x${size} icon is ${width}x${height}"
done
echo "install test: the layout is complete"
