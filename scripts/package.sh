#!/usr/bin/env bash
# Builds the Debian package build/sorvanta_{version}_{arch}.deb with CPack (see
# docs/packaging.md). Reuses an existing build folder; BUILD_DIR chooses another.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" --target sorvanta sorvanta_icons
(cd "$build" && cpack -G DEB --config CPackConfig.cmake >/dev/null)
ls "$build"/sorvanta_*.deb
