#!/usr/bin/env bash
# Makes the Debian package of this build into a temporary folder: it holds the installed files
# under /usr (the licence where Debian looks for it, the description, the completion and, when
# made, the man pages), and its Depends carries the computed libraries and the Qt plugin
# packages.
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
    ./usr/share/icons/hicolor/{48x48,128x128,256x256}/apps/kestrel.png \
    ./usr/share/doc/kestrel/copyright ./usr/share/metainfo/kestrel.metainfo.xml \
    ./usr/share/bash-completion/completions/kestrel-cli; do
    grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done

if ! grep -q '^KESTREL_HELP2MAN:FILEPATH=.*NOTFOUND' "$build/CMakeCache.txt"; then
    for path in ./usr/share/man/man1/kestrel.1.gz ./usr/share/man/man1/kestrel-cli.1.gz; do
        grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
    done
fi
mkdir "$tmp/unpacked"
dpkg-deb -x "$deb" "$tmp/unpacked"
grep -qx 'License: GPL-2+' "$tmp/unpacked/usr/share/doc/kestrel/copyright" ||
    fail "the package's copyright file names no GPL-2+ licence"

# Package names in Depends, without versions; alternatives count each.
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*//; s/^ *//; s/ *$//')
# Linked libraries come from dpkg-shlibdeps; the window and media plugins are named by hand.
for pattern in 'libavcodec[0-9]+' 'libavformat[0-9]+' 'libavutil[0-9]+' libc6 libstdc\\+\\+6 \
    libqt6core6 libqt6gui6 libqt6widgets6 libqt6multimedia6; do
    grep -qxE "$pattern" <<<"$names" || fail "Depends lacks $pattern: $depends"
done
