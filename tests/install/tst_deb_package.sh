#!/usr/bin/env bash
# Makes the Debian package of this build into a temporary folder: it holds the installed files
# under /usr, and its Depends carries the computed libraries and the Qt plugin packages.
set -euo pipefail
build=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$tmp" >"$tmp/cpack.log" 2>&1) ||
    fail "cpack failed: $(cat "$tmp/cpack.log")"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb=$tmp/kestrel_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || fail "no $(basename "$deb"); made: $(ls "$tmp")"

[ "$(dpkg-deb -f "$deb" Package)" = kestrel ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Section)" = video ] || fail "section: $(dpkg-deb -f "$deb" Section)"

contents=$(dpkg-deb -c "$deb" | awk '{ print $6 }')
for path in ./usr/bin/kestrel ./usr/bin/kestrel-cli ./usr/share/applications/kestrel.desktop \
    ./usr/share/icons/hicolor/scalable/apps/kestrel.svg \
    ./usr/share/icons/hicolor/{48x48,128x128,256x256}/apps/kestrel.png; do
    grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done

# Package names in Depends, without versions; alternatives count each.
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/^ *//; s/ *$//')
# Linked libraries come from dpkg-shlibdeps; the window and media plugins are named by hand.
for pattern in 'libavcodec[0-9]+' 'libavformat[0-9]+' 'libavutil[0-9]+' libc6 libstdc\\+\\+6 \
    libqt6core6 libqt6gui6 libqt6widgets6 libqt6multimedia6; do
    grep -qxE "$pattern" <<<"$names" || fail "Depends lacks $pattern: $depends"
done
