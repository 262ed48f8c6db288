#!/usr/bin/env bash
# Renders the PNG icons kept beside this script from kestrel.svg (needs librsvg2-bin).
# The results are committed; the build only installs them.
set -euo pipefail
cd "$(dirname "$0")"
for size in 48 128 256; do
    rsvg-convert -w "$size" -h "$size" kestrel.svg -o "kestrel-$size.png"
done
