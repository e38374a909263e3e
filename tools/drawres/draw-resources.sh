#!/usr/bin/env bash
# Draws the window images with ImageMagick's convert. One look for all of them: the
# red-orange frame colour of the skinned windows as the accent, white and light
# fills, plain shapes. Run by the build; the pictures are never committed.
#   draw-resources.sh OUT [SCALE]
# SCALE 2 draws every shape again at twice the pixels, as NAME@2x.EXT, which Qt
# picks on a high-density screen: drawn, not enlarged, so edges stay sharp.
set -euo pipefail

out=$1
scale=${2:-1}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

accent='#E65A14'   # RGB(230,90,20), the window border
accent_dark='#A83C08'
accent_light='#FBD9C6'
accent_pale='#FFF3EC'
ink='#4A4A4A'
grey='#A0A0A0'

# Same output for the same input: no time stamps or tool versions in the files.
im() { convert "$@"; }
# All coordinates below are in 1x pixels: canvas sizes go through px/size, the
# drawing commands through the scaling transform.
px() { echo $(($1 * scale)); }
size() { echo "$(px "$1")x$(px "$2")"; }
zoom=(-affine "$scale,0,0,$scale,0,0")
suffix=""
[ "$scale" = 1 ] || suffix="@${scale}x"

# --- bell -------------------------------------------------------------------
# A bell on a 32 x 32 canvas; $1 = file, $2 = rotation in degrees (ringing), $3 =
# whether to add sound waves.
bell_shape='path "M 16,5 C 10.5,5 9,9.5 9,14 L 9,19 L 6,23 L 26,23 L 23,19 L 23,14 C 23,9.5 21.5,5 16,5 Z"'
draw_bell() {
    local file=$1 angle=$2 waves=$3
    local extra=()
    if [ "$waves" = 1 ]; then
        extra=(-stroke "$accent" -strokewidth 1.6 -fill none
               -draw "arc 1,6 9,22 120,240" -draw "arc 23,6 31,22 300,60")
    fi
    im -size "$(size 32 32)" xc:none "${zoom[@]}" \
        -stroke "$accent_dark" -strokewidth 1.4 -fill "$accent" -draw "$bell_shape" \
        -fill "$accent_dark" -stroke none -draw "circle 16,26 16,28.2" \
        -draw "circle 16,4 16,5.6" \
        -stroke white -strokewidth 1.4 -fill none -draw "line 12,11 12,18" \
        -background none -distort SRT "$(px 16),$(px 16) 1 $angle" \
        "${extra[@]}" "PNG32:$file"
}

draw_bell "$work/bell32.png" 0 0
im "$work/bell32.png" -define png:exclude-chunks=date,time -strip "PNG32:$out/bell$suffix.png"

ico() { # file, source png: a Windows icon with 16 and 32 px images (times the scale)
    im "$2" \( -clone 0 -resize "$(size 16 16)" \) \( -clone 0 \) -delete 0 "$1"
}

draw_bell "$work/ring1.png" -14 1
draw_bell "$work/ring2.png" 14 1
ico "$out/notify1$suffix.ico" "$work/ring1.png"
ico "$out/notify2$suffix.ico" "$work/ring2.png"

# --- certificate and public message icons ------------------------------------
im -size "$(size 32 32)" xc:none "${zoom[@]}" \
    -stroke "$grey" -strokewidth 1 -fill white -draw "roundrectangle 2,4 29,25 2,2" \
    -stroke "$accent_light" -strokewidth 2 -draw "line 6,9 25,9" -draw "line 6,13 19,13" \
    -draw "line 6,17 16,17" \
    -stroke none -fill "$accent_dark" -draw "polygon 20,22 18,30 21,28 23,30 23,22" \
    -draw "polygon 24,22 24,30 26,28 29,30 27,22" \
    -stroke "$accent_dark" -strokewidth 1 -fill "$accent" -draw "circle 23.5,20 23.5,15" \
    -stroke white -fill none -draw "circle 23.5,20 23.5,17.5" \
    "PNG32:$work/cert.png"
ico "$out/cert$suffix.ico" "$work/cert.png"

im -size "$(size 32 32)" xc:none "${zoom[@]}" \
    -stroke "$accent_dark" -strokewidth 1.2 -fill "$accent" \
    -draw "path 'M 4,6 L 28,6 Q 30,6 30,8 L 30,20 Q 30,22 28,22 L 13,22 L 7,28 L 8,22 L 4,22 Q 2,22 2,20 L 2,8 Q 2,6 4,6 Z'" \
    -stroke none -fill white -draw "circle 10,14 10,16" -draw "circle 16,14 16,16" \
    -draw "circle 22,14 22,16" \
    "PNG32:$work/pubmsg.png"
ico "$out/pubmsg$suffix.ico" "$work/pubmsg.png"

# --- message list marks: closed (unread) and open (read) envelope, 16 px ----
im -size "$(size 16 16)" xc:none "${zoom[@]}" \
    -stroke "$accent_dark" -strokewidth 1 -fill "$accent" -draw "rectangle 1,3 14,12" \
    -stroke white -fill none -draw "polyline 1.5,3.5 8,8.5 14.5,3.5" \
    -define png:exclude-chunks=date,time -strip "PNG32:$out/notread$suffix.png"
im -size "$(size 16 16)" xc:none "${zoom[@]}" \
    -stroke "$grey" -strokewidth 1 -fill "$accent_pale" -draw "polygon 1,7 8,1 14,7" \
    -fill white -draw "rectangle 3,3 12,9" \
    -stroke "$accent_light" -draw "line 5,5 10,5" -draw "line 5,7 10,7" \
    -stroke "$grey" -fill "$accent_pale" -draw "polygon 1,7 1,14 14,14 14,7 8,11" \
    -define png:exclude-chunks=date,time -strip "PNG32:$out/read$suffix.png"

# --- title bar background ----------------------------------------------------
im -size "$(size 600 27)" gradient:"#FFFFFF-$accent_pale" \
    \( -size "$(size 600 1)" xc:"$accent_light" \) -append \
    -define png:exclude-chunks=date,time -strip "PNG32:$out/title_bg$suffix.png"

# --- title bar buttons: 4 frames of 27 x 22 (normal, hover, pressed, disabled) -
# $1 = file, $2 = glyph drawing commands for a 27 x 22 frame in colour GLYPH.
button_strip() {
    local file=$1 glyph=$2 frames=()
    local looks=("none|$ink" "$accent_light|$accent_dark" "$accent|white" "none|$grey")
    local i=0
    for look in "${looks[@]}"; do
        local bg=${look%%|*} fg=${look##*|}
        im -size "$(size 27 22)" xc:none "${zoom[@]}" -fill "$bg" -stroke none \
            -draw "rectangle 0,0 26.9,21.9" \
            -stroke "$fg" -fill none -strokewidth 1.5 -draw "${glyph//GLYPH/$fg}" \
            "PNG32:$work/frame$i.png"
        frames+=("$work/frame$i.png")
        i=$((i + 1))
    done
    im "${frames[@]}" +append -define png:exclude-chunks=date,time -strip "PNG32:$file"
}

button_strip "$out/btn_menu$suffix.png" "line 8,7 19,7 line 8,11 19,11 line 8,15 19,15"
button_strip "$out/btn_min$suffix.png" "line 8,15 19,15"
button_strip "$out/btn_max$suffix.png" "rectangle 8,6 19,16 line 8,7 19,7"
button_strip "$out/btn_restore$suffix.png" "rectangle 8,9 17,17 polyline 11,9 11,6 20,6 20,14 17,14"
button_strip "$out/btn_close$suffix.png" "line 9,6 18,16 line 18,6 9,16"

# --- separator line: fades out at both ends ------------------------------------
im -size "$(size 221 1)" xc:"$accent_light" \( -size "$(size 221 1)" xc:white \) -append \
    -alpha set -channel A -fx "sin(pi*(i+0.5)/w)" +channel \
    -define png:exclude-chunks=date,time -strip "PNG32:$out/spliter$suffix.png"

# --- key hint: a USB key slides into a port, its light comes on, repeat --------
# 60 x 40 frames on white; the port's panel is drawn over the key so the plug
# disappears into it.
key_frame() { # file, key x offset, light on (0/1)
    local file=$1 x=$2 led=$3
    local ledc=$accent_dark
    [ "$led" = 1 ] && ledc='#FFF6B0'
    im -size "$(size 60 40)" xc:white "${zoom[@]}" \
        -stroke "$grey" -strokewidth 1 -fill '#E8E8E8' -draw "rectangle $((x + 22)),15 $((x + 33)),25" \
        -stroke none -fill "$ink" -draw "rectangle $((x + 25)),18 $((x + 26)),19" \
        -draw "rectangle $((x + 29)),18 $((x + 30)),19" \
        -stroke "$accent_dark" -fill "$accent" -draw "roundrectangle $x,12 $((x + 22)),28 3,3" \
        -stroke none -fill "$ledc" -draw "circle $((x + 5)),20 $((x + 5)),22" \
        -stroke "$grey" -fill '#F4F4F4' -draw "rectangle 47,2 59,37" \
        -fill "$ink" -stroke none -draw "rectangle 47,14 49,26" \
        -fill "$accent_light" -draw "rectangle 52,6 56,8" \
        "$file"
}
anim=()
n=0
for x in 2 6 10 14 18 22 25; do
    key_frame "$work/key$n.gif" "$x" 0
    anim+=(-delay 12 "$work/key$n.gif")
    n=$((n + 1))
done
key_frame "$work/key$n.gif" 25 1
anim+=(-delay 80 "$work/key$n.gif")
im "${anim[@]}" -loop 0 -layers Optimize "$out/plugkeyani$suffix.gif"

echo "images written to $out"
