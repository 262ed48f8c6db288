#!/usr/bin/env bash
# Remakes the screenshots in this folder: the application under Xvfb on a made-up media folder,
# one picture per screen. Needs a configured build in build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --build build/release -j2 --target kestrel-screens-demo kestrel kestrel-cli
demo=$PWD/build/release/bin/kestrel-screens-demo
kestrel=$PWD/build/release/bin/kestrel
out=${OUT:-$PWD/docs}

home=$(mktemp -d)
media=$home/Media/Kestrel
mkdir -p "$media"
# Movies of the ffmpeg command line's own moving sources, so that the rows have pictures.
movie() {
    ffmpeg -nostdin -v error -f lavfi -i "$1" -t "$2" -c:v mpeg4 -q:v 4 -pix_fmt yuv420p -y "$3"
    touch -d "$4" "$3"
}
movie "mandelbrot=size=320x240:rate=20" 12 "$media/Cam-2024-05-17 14-03-22.mp4" "2024-05-17 14:03:22"
movie "testsrc2=size=320x240:rate=20" 7 "$media/Cam-2024-05-18 09-12-40.mp4" "2024-05-18 09:12:40"
movie "life=size=320x240:rate=20:mold=10:ratio=0.1:death_color=#2a3f7f:life_color=#f0c040" 31 \
    "$media/Beach walk.mp4" "2024-05-16 11:20:00"
# A recording kept as a project, as the program keeps one with "Auto-start encoding" off: video
# mode 2 (320x240) through kestrel-cli, the camera a movie played in real time.
printf '\x01\0\0\0\x02\0\0\0\x20\0\0\0\0\0\0\x40\0\0\0\0\0\0\0\0\x02\0\0\0\x02\0\0\0' \
    >"$media/.camera.d"
HOME=$home build/release/bin/kestrel-cli record --seconds 4 --mode 320x240 --camera "$media/Cam-2024-05-17 14-03-22.mp4" \
    --microphone tone >/dev/null 2>&1
rm -f "$media/.camera.d"

# SIZE=1280x720 makes the window that size and names the pictures screen-NAME-wide.png.
size=${SIZE:-320x460}
suffix=""
[ "$size" = 320x460 ] || suffix=-wide

display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 "${size}x24" -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$home"' EXIT
sleep 1

# A screenshot of the window into docs/screen-NAME.png. The test pattern flashes white at every
# whole second; a picture that caught the flash is taken again.
shot() {
    local file="$out/screen-$1$suffix.png"
    for _ in 1 2 3 4 5; do
        DISPLAY=$display import -window root -crop "$size+0+0" +repage "$file"
        [ "$(convert "$file" -format '%[fx:mean > 0.8]' info:)" = 0 ] && return
        sleep 0.3
    done
}

screens="main movie-sheet settings about capture"
[ -z "$suffix" ] || screens="main settings capture"
for screen in ${SCREENS:-$screens}; do
    log=$(mktemp)
    DISPLAY=$display HOME=$home "$demo" "$screen" "$size" >"$log" 2>&1 &
    pid=$!
    for _ in $(seq 50); do
        grep -q ready "$log" && break
        sleep 0.1
    done
    shot "$screen"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    rm -f "$log"
done
# The real program on the test pattern and tone, used with the mouse: the sheet after Stop, and a
# 320 x 240 movie played back (turned for landscape).
if [ -z "${SCREENS:-}" ] && [ -z "$suffix" ] || [[ " ${SCREENS:-} " == *" finalizing "* || " ${SCREENS:-} " == *" playback "* ]]; then
    session=$(mktemp -d)
    mkdir -p "$session/Media/Kestrel"
    # Video mode 2 (320x240), everything else as the defaults.
    printf '\x01\0\0\0\x02\0\0\0\x20\0\0\0\0\0\0\x40\0\0\0\0\x01\0\0\0\x02\0\0\0\x02\0\0\0' \
        >"$session/Media/Kestrel/.camera.d"
    DISPLAY=$display HOME=$session "$kestrel" --camera test --microphone tone >/dev/null 2>&1 &
    app=$!
    click() { DISPLAY=$display xdotool mousemove --window "$window" "$1" "$2" click 1; }
    window=""
    for _ in $(seq 50); do
        window=$(DISPLAY=$display xdotool search --onlyvisible --name '^Kestrel$' 2>/dev/null | head -1) || true
        [ -n "$window" ] && break
        sleep 0.2
    done
    sleep 1
    click 45 58 # Record
    sleep 6
    click 30 438 # Stop
    sleep 1.2
    shot finalizing
    for _ in $(seq 120); do
        ls "$session/Media/Kestrel/"*.proj >/dev/null 2>&1 || break
        sleep 0.5
    done
    sleep 1
    click 160 110 # the movie's row
    sleep 0.8
    click 160 206 # Playback
    sleep 2.6
    shot playback
    kill "$app"
    wait "$app" 2>/dev/null || true
    rm -rf "$session"
fi
echo "screenshots in $out"
