#!/usr/bin/env bash
# Makes the Debian package of a built release tree with CPack and prints its path.
# Usage: scripts/lib/make-deb.sh BUILD_DIR OUT_DIR
set -euo pipefail
[ $# -eq 2 ] && [ -f "$1/CPackConfig.cmake" ] || { echo "usage: make-deb.sh BUILD_DIR OUT_DIR" >&2; exit 2; }
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
# CPack stages in a folder of its own under the output; only the package stays.
staging="$out/_CPack_Packages"
rm -rf "$staging"
(cd "$build" && cpack --config CPackConfig.cmake -G DEB -B "$out" >&2)
rm -rf "$staging"
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
deb="$out/kesmira_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "make-deb: $deb was not made" >&2; exit 1; }
echo "$deb"
