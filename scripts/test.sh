#!/bin/bash
# Builds Quillex and its tests for Windows and runs every test under Wine.
#
#   scripts/test.sh [ctest options]     e.g. -R Kill, -L app
#
# Each GoogleTest case is a ctest entry of its own (labels runner, frontend,
# app, soak; package for the ZIP and for the example built against an
# installed runner). They run in parallel, the soak cases alone at the end.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/install-deps.sh"
cd "$root"
cmake --preset mingw-cross >/dev/null
cmake --build --preset mingw-cross -j"$(nproc)"
ctest --preset mingw-cross "$@"
