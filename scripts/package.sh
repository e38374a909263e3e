#!/usr/bin/env bash
# Builds the Debian package of the client: a Release build of its own in
# build-package/ (ZELN_PACKAGE_BUILD_DIR overrides) for the prefix /usr, packed by
# CPack. The last line of its output is the path of the .deb.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="${ZELN_PACKAGE_BUILD_DIR:-$here/build-package}"

"$here/scripts/setup.sh"
# No tests or benchmarks, and packing builds only what the package holds.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DZELN_BUILD_TESTS=OFF -DZELN_BUILD_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target zeln_msg zeln_msg_icons zeln_msg_changelog zeln_msg_manpage
rm -f "$build"/*.deb
cpack --config "$build/CPackConfig.cmake" -B "$build" >/dev/null
debs=("$build"/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || { echo "package.sh: no package made" >&2; exit 1; }
echo "${debs[0]}"
