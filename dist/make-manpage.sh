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

# The usage's further forms are indented under its first; help2man takes them into
# the synopsis when they start with "or:".
cat >"$work/zeln_msg" <<WRAP
#!/bin/bash
set -o pipefail
"$(realpath "$program")" "\$@" | sed '/^Usage:/,/^\$/ s/^ *zeln_msg /  or: zeln_msg /'
WRAP
chmod +x "$work/zeln_msg"

in_clean_env() {
    env -i HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime" PATH=/usr/bin:/bin LC_ALL=C.UTF-8 "$@"
}
# help2man takes whatever the program printed, even when it failed.
for option in --help --version; do
    in_clean_env "$work/zeln_msg" "$option" >/dev/null \
        || { echo "make-manpage.sh: $program $option failed" >&2; exit 1; }
done

stamp=$(dpkg-parsechangelog -l "$changelog" -S Timestamp)
in_clean_env SOURCE_DATE_EPOCH="$stamp" \
    help2man --no-info --section=1 --source="zeln_msg" \
    --name="messages of a certificate authority for the holders of its keys" \
    --output="$work/page.1" "$work/zeln_msg"
sed -e "s|$work/home|~|g" -e "s|$work/runtime|\$XDG_RUNTIME_DIR|g" "$work/page.1" >"$work/zeln_msg.1"
if grep -qF "$(basename "$work")" "$work/zeln_msg.1"; then
    echo "make-manpage.sh: a build folder is left in the page" >&2
    exit 1
fi
gzip -9n <"$work/zeln_msg.1" >"$out"
