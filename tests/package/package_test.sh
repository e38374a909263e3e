#!/usr/bin/env bash
# Builds the Debian package with scripts/package.sh and checks what it holds and
# declares, and that lintian finds no error or warning in it (an override in the
# package only with its reason in a comment above it). Where this user may install packages (root, or sudo without a password)
# it installs the package, runs the installed program, purges it and checks that
# nothing of it is left. A copy of the package installed before the test is left
# alone, and the package is purged however the test ends.
#   package_test.sh SOURCE_DIR BUILD_DIR VERSION
set -euo pipefail
export LC_ALL=C
src=$1 build=$2 version=$3
package=zeln-msg
work=$(mktemp -d)
sudo_cmd=()
installed_here=0

fail() { echo "FAIL: $*" >&2; exit 1; }

cleanup() {
    if [ "$installed_here" = 1 ]; then
        "${sudo_cmd[@]}" dpkg --purge "$package" >/dev/null 2>&1 || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- the package file ---------------------------------------------------------------
deb=$(ZELN_PACKAGE_BUILD_DIR="$build" bash "$src/scripts/package.sh" | tail -n 1)
[ -f "$deb" ] || fail "package.sh named no package file: $deb"

dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's|^\./|/|' >"$work/contents"
metainfo=/usr/share/metainfo/org.example.zeln_msg.metainfo.xml
manpage=/usr/share/man/man1/zeln_msg.1.gz
keyhost=/usr/libexec/zeln_msg/zeln_keyhost
soap_plain=/usr/lib/x86_64-linux-gnu/zeln_msg/libzeln_soap_plain.so
soap_tls=/usr/lib/x86_64-linux-gnu/zeln_msg/libzeln_soap_tls.so
expected=(/usr/bin/zeln_msg "$keyhost" "$soap_plain" "$soap_tls"
          /usr/share/applications/zeln_msg.desktop
          /etc/xdg/autostart/zeln_msg.desktop /etc/xdg/ZELN/zeln_msg.ini
          /usr/share/doc/zeln-msg/copyright /usr/share/doc/zeln-msg/changelog.gz
          "$manpage" "$metainfo" /usr/share/icons/hicolor/scalable/apps/zeln_msg.svg)
for size in 16 22 24 32 48 64 128 256; do
    expected+=("/usr/share/icons/hicolor/${size}x${size}/apps/zeln_msg.png")
done
overrides=/usr/share/lintian/overrides/$package
grep -qxF "$overrides" "$work/contents" && expected+=("$overrides")
for path in "${expected[@]}"; do
    grep -qxF "$path" "$work/contents" || fail "the package lacks $path"
done
# Only the program, its key host, its SOAP modules and its desktop files: no simulator,
# no tests, no headers.
if unexpected=$(grep -v '/$' "$work/contents" | grep -vxF -f <(printf '%s\n' "${expected[@]}")); then
    fail "the package holds more than it should: $unexpected"
fi

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$package" ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), want $version"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Section)" ] || fail "no Section"
depends=$(field Depends)
# Computed from the linked libraries: the C library and Qt's widgets, which nobody
# lists by hand; p11-kit-modules for the PKCS#11 module the client loads by name.
for dep in libc6 libqt6widgets6 libssl3 p11-kit-modules; do
    [[ ",$depends," =~ [,\ ]$dep[\ ,\(] ]] || fail "Depends lacks $dep: $depends"
done

# Chinese text readable from the package alone, by any of the CJK faces.
[[ ",$depends," == *[,\ ]"fonts-noto-cjk | fonts-wqy-microhei | fonts-wqy-zenhei,"* ]] \
    || fail "Depends lacks a CJK font as alternatives: $depends"

recommends=$(field Recommends)
[[ ",$recommends," =~ [,\ ]qt6-wayland[\ ,\(] ]] \
    || fail "Recommends lacks qt6-wayland (Wayland sessions without XWayland): $recommends"
[[ ",$recommends," =~ [,\ ]fcitx5-frontend-qt6[\ ,\(] ]] \
    || fail "Recommends lacks fcitx5-frontend-qt6 (pinyin through fcitx5): $recommends"

dpkg-deb -e "$deb" "$work/control"
diff <(sort "$work/control/conffiles") \
     <(printf '%s\n' /etc/xdg/ZELN/zeln_msg.ini /etc/xdg/autostart/zeln_msg.desktop) \
    || fail "conffiles differ"

dpkg-deb -x "$deb" "$work/root"
desktop-file-validate "$work/root/usr/share/applications/zeln_msg.desktop" \
    "$work/root/etc/xdg/autostart/zeln_msg.desktop" || fail "a desktop entry does not validate"
# The administrator's file sets nothing until a key is uncommented.
if set_lines=$(grep -vE '^[[:space:]]*($|;|#|\[)' "$work/root/etc/xdg/ZELN/zeln_msg.ini"); then
    fail "the administrator's INI sets: $set_lines"
fi
appstreamcli validate --no-net "$work/root$metainfo" || fail "the AppStream metainfo does not validate"
# The key host and the modules are fortified too, but make no call that glibc checks.
for checked in "/usr/bin/zeln_msg fortify program" "$keyhost nofortify program" \
               "$soap_plain nofortify module" "$soap_tls nofortify module"; do
    read -r program fortify kind <<<"$checked"
    bash "$src/tests/package/hardening_test.sh" "$work/root$program" "$fortify" "$kind" \
        || fail "the packaged $program lacks the distribution's hardening"
done

# The manual page names every start word and option that --help lists.
help=$("$work/root/usr/bin/zeln_msg" --help) || fail "the packaged program's --help failed"
page=$(MANWIDTH=200 man --local-file "$work/root$manpage" 2>&1) || fail "man cannot read $manpage"
while read -r word; do
    grep -qF -- "$word" <<<"$page" || fail "the manual page lacks $word, which --help lists"
done < <(sed -n 's/^  \([a-z_-][a-z_-]*\).*/\1/p' <<<"$help")

# Every override carries its reason: a comment line right above it.
if [ -f "$work/root$overrides" ]; then
    if unexplained=$(awk '/^[[:space:]]*$/ { next } /^#/ { reason = 1; next }
                          !reason { print } { reason = 0 }' "$work/root$overrides" | grep .); then
        fail "lintian overrides without a reason above them: $unexplained"
    fi
fi
lintian --fail-on none --info --display-level ">=pedantic" "$deb" >"$work/lintian" 2>&1 \
    || { cat "$work/lintian" >&2; fail "lintian could not check the package"; }
cat "$work/lintian"
grep -qE '^[EW]: ' "$work/lintian" && fail "lintian found errors or warnings"
echo "package file: $deb checked"

# --- installed on this machine --------------------------------------------------------
if [ "$(id -u)" -ne 0 ]; then
    if sudo -n true 2>/dev/null; then sudo_cmd=(sudo -n); else
        echo "SKIP install: needs root or sudo without a password"; exit 0
    fi
fi
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    echo "SKIP install: $package is installed on this machine already; left as it is"
    exit 0
fi
installed_here=1
"${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends -o DPkg::Lock::Timeout=600 "$deb" >"$work/apt.log" 2>&1 \
    || { cat "$work/apt.log" >&2; fail "apt-get could not install the package"; }
dpkg -L "$package" >"$work/installed"

# From the installed path, without a display, in a clean environment.
run_installed() {
    env -i HOME="$work/home" PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$work" /usr/bin/zeln_msg "$@"
}
mkdir -p "$work/home"
[ "$(run_installed --version)" = "zeln_msg $version" ] || fail "--version: $(run_installed --version)"
help=$(run_installed --help) || fail "--help failed"
for text in req_latest_user_msg "--post N [lParam]" \
            "administrator settings  /etc/xdg/ZELN/zeln_msg.ini" \
            "settings                $work/home/.config/ZELN/zeln_msg.ini"; do
    grep -qF -- "$text" <<<"$help" || fail "--help lacks \"$text\": $help"
done

"${sudo_cmd[@]}" dpkg --purge "$package" >/dev/null
installed_here=0
if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'installed'; then
    fail "still installed after the purge"
fi
left=()
while read -r path; do
    [ -e "$path" ] && [ ! -d "$path" ] && left+=("$path")
done <"$work/installed"
[ -d /etc/xdg/ZELN ] && left+=(/etc/xdg/ZELN)
[ "${#left[@]}" -eq 0 ] || fail "left behind after the purge: ${left[*]}"
echo "installed, ran --version and --help, purged cleanly"
