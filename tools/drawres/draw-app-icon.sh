#!/usr/bin/env bash
# Draws the program's icon, the bell of draw-resources.sh, for the desktop's icon
# theme: OUT/<n>x<n>/apps/zeln_msg.png for each size asked for. Each size is drawn
# from the shape itself rather than scaled from one picture, so small sizes stay
# sharp. Run by the build; the pictures are never committed.
#   draw-app-icon.sh OUT SIZE...
set -euo pipefail

out=$1
shift

accent='#E65A14'   # the colours and shape of the bell in draw-resources.sh
accent_dark='#A83C08'
bell_shape="path 'M 16,5 C 10.5,5 9,9.5 9,14 L 9,19 L 6,23 L 26,23 L 23,19 L 23,14 C 23,9.5 21.5,5 16,5 Z'"

# The bell is laid out on a 32 x 32 grid; $1 = side in pixels, $2 = file.
draw_bell() {
    local size=$1 file=$2
    local scale
    scale=$(awk -v s="$size" 'BEGIN { printf "%.4f", s / 32 }')
    convert -size "${size}x${size}" xc:none \
        -draw "scale $scale,$scale
               stroke '$accent_dark' stroke-width 1.4 fill '$accent' $bell_shape
               stroke none fill '$accent_dark' circle 16,26 16,28.2 circle 16,4 16,5.6
               stroke white stroke-width 1.4 fill none line 12,11 12,18" \
        -define png:exclude-chunks=date,time -strip "PNG32:$file"
}

for size in "$@"; do
    mkdir -p "$out/${size}x${size}/apps"
    draw_bell "$size" "$out/${size}x${size}/apps/zeln_msg.png"
done
