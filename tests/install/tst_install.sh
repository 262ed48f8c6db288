#!/usr/bin/env bash
# Installs the build into a temporary prefix: exactly the two programs, runnable from there with
# no path back into the build, and a menu entry whose program and icon are installed beside it.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

expected="bin/kestrel
bin/kestrel-cli
share/applications/kestrel.desktop
share/icons/hicolor/128x128/apps/kestrel.png
share/icons/hicolor/256x256/apps/kestrel.png
share/icons/hicolor/48x48/apps/kestrel.png
share/icons/hicolor/scalable/apps/kestrel.svg"
installed=$(cd "$prefix" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort)
[ "$installed" = "$(LC_ALL=C sort <<<"$expected")" ] ||
    fail "installed files differ from the expected ones:$(diff <(LC_ALL=C sort <<<"$expected") \
        <(echo "$installed"))"

for program in kestrel kestrel-cli; do
    [ -x "$prefix/bin/$program" ] || fail "bin/$program is not executable"
    if readelf -d "$prefix/bin/$program" | grep -E 'R(UN)?PATH'; then
        fail "bin/$program keeps a library search path"
    fi
done

entry=$prefix/share/applications/kestrel.desktop
report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate failed: $report"
[ -z "$report" ] || fail "desktop-file-validate: $report"
exec_program=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$entry")
[ -x "$prefix/bin/$exec_program" ] || fail "Exec names $exec_program, which is not installed"
icon=$(sed -n 's/^Icon=//p' "$entry")
for size in 48 128 256; do
    png=$prefix/share/icons/hicolor/${size}x${size}/apps/$icon.png
    file "$png" | grep -q "PNG image data, $size x $size," ||
        fail "the ${size}x${size} icon is not a $size px PNG: $(file "$png")"
done
file "$prefix/share/icons/hicolor/scalable/apps/$icon.svg" | grep -q "SVG" ||
    fail "the scalable icon is not an SVG"

export HOME=$tmp/home
mkdir -p "$HOME"
out=$("$prefix/bin/kestrel-cli" --help) || fail "installed kestrel-cli --help failed"
grep -q "^usage: kestrel-cli" <<<"$out" || fail "installed kestrel-cli --help printed: $out"
out=$(QT_QPA_PLATFORM=offscreen "$prefix/bin/kestrel" --help) ||
    fail "installed kestrel --help failed"
grep -q "^usage: kestrel " <<<"$out" || fail "installed kestrel --help printed: $out"
