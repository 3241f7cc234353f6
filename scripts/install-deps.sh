#!/bin/bash
# Installs what the cross build and the tests need, where it is missing.
set -euo pipefail
need=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64)
command -v wine >/dev/null || command -v wine64 >/dev/null || [ -x /usr/lib/wine/wine64 ] || need+=(wine64)
command -v Xvfb >/dev/null || need+=(xvfb)
command -v cmake >/dev/null || need+=(cmake)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
# Liberation Mono stands in for Courier New, the dialog's font, in the Wine prefix.
[ -f /usr/share/fonts/truetype/liberation/LiberationMono-Regular.ttf ] ||
  [ -n "$(fc-list 'Liberation Mono' 2>/dev/null)" ] || need+=(fonts-liberation)
for extra in "$@"; do need+=("$extra"); done
[ ${#need[@]} -eq 0 ] && exit 0
if ! command -v apt-get >/dev/null; then
  echo "Missing: ${need[*]}. Install a mingw-w64 cross compiler (x86_64, posix threads)," >&2
  echo "Wine 8 (64-bit), Xvfb, CMake 3.21+, the GoogleTest sources and the Liberation fonts" >&2
  echo "with your package manager." >&2
  exit 1
fi
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${need[@]}"
