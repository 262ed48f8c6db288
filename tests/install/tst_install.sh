#!/usr/bin/env bash
# Installs the build into a temporary prefix: exactly the two programs, runnable from there with
# no path back into the build, and a menu entry whose program and icon are installed beside it;
# the software centres' description of it, valid; the licence; man pages made from the programs'
# own help; kestrel-cli's bash completion, which offers what the commands' help lists.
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
share/bash-completion/completions/kestrel-cli
share/doc/kestrel/copyright
share/icons/hicolor/128x128/apps/kestrel.png
share/icons/hicolor/256x256/apps/kestrel.png
share/icons/hicolor/48x48/apps/kestrel.png
share/icons/hicolor/scalable/apps/kestrel.svg
share/metainfo/kestrel.metainfo.xml"
# The man pages are made where help2man was found when the build was configured.
man_pages=false
if ! grep -q '^KESTREL_HELP2MAN:FILEPATH=.*NOTFOUND' "$build/CMakeCache.txt"; then
    man_pages=true
    expected+="
share/man/man1/kestrel-cli.1.gz
share/man/man1/kestrel.1.gz"
fi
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

# The programs say the one version the build has, which the man pages carry too.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in the build's cache"
for program in kestrel kestrel-cli; do
    out=$(QT_QPA_PLATFORM=offscreen "$prefix/bin/$program" --version) ||
        fail "installed $program --version failed"
    [ "$out" = "$program $version" ] || fail "$program --version printed: $out"
done

# The description: valid as software centres read it (its id is the menu entry's, which is not
# a reverse domain name: the one hint the validator gives is taken as information), named by
# the menu entry's id, for the installed programs, under the licence the sources carry.
metainfo=$prefix/share/metainfo/kestrel.metainfo.xml
report=$(appstreamcli validate --no-net --override=cid-desktopapp-is-not-rdns=info "$metainfo" 2>&1) ||
    fail "appstreamcli validate failed: $report"
grep -qF '<id>kestrel</id>' "$metainfo" || fail "the metainfo's id is not the menu entry's"
grep -qF '<launchable type="desktop-id">kestrel.desktop</launchable>' "$metainfo" ||
    fail "the metainfo does not launch the installed menu entry"
grep -qF '<project_license>GPL-2.0-or-later</project_license>' "$metainfo" ||
    fail "the metainfo's project licence is not GPL-2.0-or-later"
for binary in $(sed -n 's|.*<binary>\(.*\)</binary>.*|\1|p' "$metainfo"); do
    [ -x "$prefix/bin/$binary" ] || fail "the metainfo provides $binary, which is not installed"
done

# The licence in Debian's machine-readable form, pointing at the text the sources carry.
copyright=$prefix/share/doc/kestrel/copyright
head -1 "$copyright" | grep -q '^Format: .*copyright-format/1.0/' ||
    fail "the copyright file is not in the machine-readable format"
grep -qx 'License: GPL-2+' "$copyright" || fail "the copyright file names no GPL-2+ licence"
source_dir=$(sed -n 's/^Kestrel_SOURCE_DIR:STATIC=//p' "$build/CMakeCache.txt")
cmp -s "$source_dir/LICENSE" /usr/share/common-licenses/GPL-2 ||
    fail "LICENSE is not the GPL version 2"

# Man pages from the programs' own help: their name, version and options.
if $man_pages; then
    for program in kestrel kestrel-cli; do
        page=$(zcat "$prefix/share/man/man1/$program.1.gz") || fail "$program.1.gz is no gzip file"
        grep -q "^\.TH ${program^^} \"1\" .*\"$program $version\"" <<<"$page" ||
            fail "$program.1 has no title line of its version: $(grep '^\.TH' <<<"$page")"
        # roff writes a dash as \-
        grep -qF -- '\-\-version' <<<"$page" || fail "$program.1 does not describe --version"
    done
    # Each command with its own options.
    for command in record photo encode inspect devices; do
        zgrep -qF ".SS \"kestrel-cli $command\"" "$prefix/share/man/man1/kestrel-cli.1.gz" ||
            fail "kestrel-cli.1 does not describe the $command command"
    done
    for option in seconds fps microphone resume streams out; do
        zgrep -qF -- "\-\-$option " "$prefix/share/man/man1/kestrel-cli.1.gz" ||
            fail "kestrel-cli.1 does not describe --$option"
    done
    zgrep -qF -- '\-\-report\-state' "$prefix/share/man/man1/kestrel.1.gz" ||
        fail "kestrel.1 does not describe --report-state"
fi

# The completion, as bash runs it on a Tab: COMPREPLY for the words typed so far.
completion=$prefix/share/bash-completion/completions/kestrel-cli
complete_words() {
    bash -c 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
             _kestrel_cli; printf "%s\n" "${COMPREPLY[@]}"' _ "$completion" kestrel-cli "$@"
}
offered=$(complete_words "")
for command in record photo encode inspect devices --version --help --verbose; do
    grep -qx -- "$command" <<<"$offered" || fail "completion does not offer $command: $offered"
done
# Every option a command's help names is offered after it.
for command in record photo encode inspect devices; do
    offered=$(complete_words "$command" "--")
    options=$("$prefix/bin/kestrel-cli" "$command" --help | { grep -o -- '--[a-z]\+' || true; } | sort -u)
    for option in $options; do
        grep -qx -- "$option" <<<"$offered" ||
            fail "completion does not offer $command $option: $offered"
    done
done
offered=$(complete_words record --mode "")
for mode in live 320x416 320x240 240x320 480p 720p 1080p; do
    grep -qx "$mode" <<<"$offered" || fail "completion does not offer --mode $mode: $offered"
done
[ -z "$(complete_words record --seconds "")" ] || fail "completion offers words for --seconds"
mkdir -p "$tmp/work/Cam 1.proj"
offered=$(cd "$tmp/work" && complete_words encode "Cam")
[ "$offered" = "Cam 1.proj" ] || fail "completion does not offer the folder for encode: $offered"
