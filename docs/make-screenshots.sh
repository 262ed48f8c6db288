#!/usr/bin/env bash
# Remakes the screenshots in this folder: the application under Xvfb on a made-up media folder,
# one picture per screen. Needs a configured build in build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build/release -j2 --target kestrel-screens-demo
demo=$PWD/build/release/bin/kestrel-screens-demo
out=${OUT:-$PWD/docs}

home=$(mktemp -d)
media=$home/Media/Kestrel
mkdir -p "$media"
truncate -s 1572864 "$media/Cam-2024-05-17 14-03-22.mp4"
truncate -s 734003 "$media/Cam-2024-05-18 09-12-40.mp4"
truncate -s 15728640 "$media/Beach walk.mp4"
project="$media/Cam-2024-05-19 18-30-05.proj"
mkdir -p "$project"
truncate -s 1000000 "$project/audio.dat"
# An info block whose encoding position (offset 24) is a quarter of the sound.
printf '%048d' 0 | head -c 24 >"$project/info.dat"
printf '\x90\xd0\x03\x00\x00\x00\x00\x00' >>"$project/info.dat"

display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 320x460x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$home"' EXIT
sleep 1

for screen in ${SCREENS:-main movie-sheet settings about capture}; do
    log=$(mktemp)
    DISPLAY=$display HOME=$home "$demo" "$screen" >"$log" 2>&1 &
    pid=$!
    for _ in $(seq 50); do
        grep -q ready "$log" && break
        sleep 0.1
    done
    DISPLAY=$display import -window root -crop 320x460+0+0 +repage "$out/screen-$screen.png"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    rm -f "$log"
done
echo "screenshots in $out"
