#!/usr/bin/env bash
# Draws the program's icon, the bell of draw-resources.sh, for the desktop's icon
# theme: OUT/<n>x<n>/apps/zeln_msg.png for each size asked for and the scalable
# OUT/scalable/apps/zeln_msg.svg. Each size is drawn from the shape itself rather than
# scaled from one picture, so small sizes stay sharp; the SVG is written from the same
# shape. Run by the build; the pictures are never committed.
#   draw-app-icon.sh OUT SIZE...
set -euo pipefail

out=$1
shift

accent='#E65A14'   # the colours and shape of the bell in draw-resources.sh
accent_dark='#A83C08'
# The bell on a 32 x 32 grid: its body, the clapper and the knob on top (centre x,
# centre y, radius) and the white gleam (a line from x,y1 to x,y2).
body='M 16,5 C 10.5,5 9,9.5 9,14 L 9,19 L 6,23 L 26,23 L 23,19 L 23,14 C 23,9.5 21.5,5 16,5 Z'
clapper=(16 26 2.2)
knob=(16 4 1.6)
gleam=(12 11 18)
line_width=1.4

# ImageMagick's circle takes the centre and a point on the rim.
im_circle() { awk -v x="$1" -v y="$2" -v r="$3" 'BEGIN { printf "circle %s,%s %s,%s", x, y, x, y + r }'; }

# $1 = side in pixels, $2 = file.
draw_png() {
    local size=$1 file=$2
    local scale
    scale=$(awk -v s="$size" 'BEGIN { printf "%.4f", s / 32 }')
    convert -size "${size}x${size}" xc:none \
        -draw "scale $scale,$scale
               stroke '$accent_dark' stroke-width $line_width fill '$accent' path '$body'
               stroke none fill '$accent_dark' $(im_circle "${clapper[@]}") $(im_circle "${knob[@]}")
               stroke white stroke-width $line_width fill none
               line ${gleam[0]},${gleam[1]} ${gleam[0]},${gleam[2]}" \
        -define png:exclude-chunks=date,time -strip "PNG32:$file"
}

# $1 = file.
draw_svg() {
    cat >"$1" <<SVG
<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">
  <path d="$body" fill="$accent" stroke="$accent_dark" stroke-width="$line_width"/>
  <circle cx="${clapper[0]}" cy="${clapper[1]}" r="${clapper[2]}" fill="$accent_dark"/>
  <circle cx="${knob[0]}" cy="${knob[1]}" r="${knob[2]}" fill="$accent_dark"/>
  <line x1="${gleam[0]}" y1="${gleam[1]}" x2="${gleam[0]}" y2="${gleam[2]}" stroke="#FFFFFF" stroke-width="$line_width"/>
</svg>
SVG
}

for size in "$@"; do
    mkdir -p "$out/${size}x${size}/apps"
    draw_png "$size" "$out/${size}x${size}/apps/zeln_msg.png"
done
mkdir -p "$out/scalable/apps"
draw_svg "$out/scalable/apps/zeln_msg.svg"
