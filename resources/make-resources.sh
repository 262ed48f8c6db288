#!/usr/bin/env bash
# Remakes the icons and the silent sound kept beside this script (needs imagemagick and sox).
# The results are committed; the build only reads them.
set -euo pipefail
cd "$(dirname "$0")"

icon() {  # icon FILE TOP BOTTOM BORDER SYMBOL...
    local file=$1 top=$2 bottom=$3 border=$4
    shift 4
    convert -size 28x28 gradient:"$top"-"$bottom" \
        \( -size 28x28 xc:black -fill white -draw "roundrectangle 0,0 27,27 7,7" \) \
        -alpha off -compose CopyOpacity -composite -compose Over \
        -background none -gravity center -extent 32x32 -gravity northwest \
        -fill none -stroke "$border" -strokewidth 1 -draw "roundrectangle 2,2 29,29 7,7" \
        -stroke none -fill white "$@" \
        -define png:exclude-chunks=date,time "PNG32:$file"
}

# Movies: green with a play mark. Projects: red with a recording dot.
icon green32.png '#6fdc6f' '#138a13' '#0b5e0b' -draw "polygon 12,9 12,23 23,16"
icon red32.png '#f27a72' '#b81a12' '#7a0e09' -draw "circle 16,16 16,9"

# A tenth of a second of silence, 8000 samples per second, mono, 16 bits.
sox -n -r 8000 -c 1 -b 16 Empty.wav trim 0.0 0.1
