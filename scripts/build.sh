#!/usr/bin/env bash
# Configures and builds into build/ (the application ends up at build/sorvanta).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja "$@" >/dev/null
cmake --build build
