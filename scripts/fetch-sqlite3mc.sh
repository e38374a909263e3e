#!/usr/bin/env bash
# Fetches the SQLite3 Multiple Ciphers amalgamation from the npm registry, checks it
# against the pinned integrity hash and unpacks sqlite3.c and sqlite3.h into a cache
# outside the source tree. Prints nothing and does nothing when the cache is complete.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=../cmake/sqlite3mc.pin
. "$here/cmake/sqlite3mc.pin"

cache="${ZELN_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zeln-deps}/sqlite3mc-$SQLITE3MC_NPM_VERSION"
if [ -f "$cache/sqlite3.c" ] && [ -f "$cache/sqlite3.h" ] && [ -f "$cache/.verified" ]; then
  exit 0
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "$SQLITE3MC_NPM_PACKAGE@$SQLITE3MC_NPM_VERSION" >/dev/null)
tarball=$(ls "$work"/*.tgz)

actual="sha512-$(openssl dgst -sha512 -binary "$tarball" | base64 -w0)"
if [ "$actual" != "$SQLITE3MC_NPM_INTEGRITY" ]; then
  echo "sqlite3mc: integrity mismatch for $tarball" >&2
  echo "  expected $SQLITE3MC_NPM_INTEGRITY" >&2
  echo "  got      $actual" >&2
  exit 1
fi

tar -xzf "$tarball" -C "$work" package/deps/sqlite3/sqlite3.c package/deps/sqlite3/sqlite3.h
mkdir -p "$cache"
cp "$work/package/deps/sqlite3/sqlite3.c" "$work/package/deps/sqlite3/sqlite3.h" "$cache/"
echo "$actual" >"$cache/.verified"
echo "sqlite3mc: unpacked into $cache"
