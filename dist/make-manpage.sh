#!/usr/bin/env bash
# Writes the manual page zeln_msg.1.gz from the program's own --help and --version
# (help2man), so that the page never drifts from the program. The program runs in a
# clean environment whose home and runtime folders are stand-ins, printed in the page
# as ~ and $XDG_RUNTIME_DIR rather than as folders of the machine that built it; the
# page is dated by the latest changelog entry, so a rebuild gives the same file.
#   make-manpage.sh PROGRAM CHANGELOG OUT
set -euo pipefail
program=$1 changelog=$2 out=$3
# No dot in the stand-in folders: help2man would break their italics there.
work=$(mktemp -d "${TMPDIR:-/tmp}/zelnmanXXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/home" "$work/runtime"

stamp=$(dpkg-parsechangelog -l "$changelog" -S Timestamp)
env -i HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" PATH=/usr/bin:/bin LC_ALL=C.UTF-8 \
    SOURCE_DATE_EPOCH="$stamp" \
    help2man --no-info --section=1 --source="zeln_msg" \
    --name="messages of a certificate authority for the holders of its keys" \
    --output="$work/page.1" "$program"
sed -e "s|$work/home|~|g" -e "s|$work/runtime|\$XDG_RUNTIME_DIR|g" "$work/page.1" >"$work/zeln_msg.1"
if grep -qF "$(basename "$work")" "$work/zeln_msg.1"; then
    echo "make-manpage.sh: a build folder is left in the page" >&2
    exit 1
fi
gzip -9n <"$work/zeln_msg.1" >"$out"
