#!/usr/bin/env bash
# Builds the Debian package of Kestrum Guard from a build folder (default:
# build/, made with the default preset when missing): installs what is missing,
# builds the programs the package holds and writes
# <build folder>/package/kestrum-guard_<version>_<architecture>.deb, whose
# path it prints last.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD="${1:-build}"
scripts/install-deps.sh
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  if [ "$BUILD" = "build" ]; then
    cmake --preset default >/dev/null
  else
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
fi
cmake --build "$BUILD" --target kestrum_package_content
rm -f "$BUILD"/package/*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)
ls "$BUILD"/package/*.deb
