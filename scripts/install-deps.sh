#!/bin/bash
# Installs what the cross build and the tests need, where it is missing.
#
#   scripts/install-deps.sh [--all] [more packages...]
#
# Without --all: the x86-64 gcc toolchain (preset mingw-cross). With --all
# also the i686 gcc toolchain and 32-bit Wine (mingw-cross-i686; 32-bit
# packages need the i386 architecture, which is added) and clang with lld
# (clang-cross).
#
# With QUILLEX_INSTALL_LOG=<file> apt-get's and dpkg's output goes to that
# file, and only one line naming the packages and the file is printed;
# when an install fails, the end of the file is printed as well. Its own
# notes (waiting for apt's lock) are printed either way.
set -euo pipefail
all=0
extras=()
for arg in "$@"; do
  case "$arg" in
    --all) all=1 ;;
    *) extras+=("$arg") ;;
  esac
done

need=()
command -v x86_64-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-x86-64)
command -v wine >/dev/null || command -v wine64 >/dev/null || [ -x /usr/lib/wine/wine64 ] || need+=(wine64)
command -v Xvfb >/dev/null || need+=(xvfb)
command -v cmake >/dev/null || need+=(cmake)
[ -f /usr/src/googletest/CMakeLists.txt ] || need+=(googletest)
# Liberation Mono stands in for Courier New, the dialog's font, in the Wine prefix.
[ -f /usr/share/fonts/truetype/liberation/LiberationMono-Regular.ttf ] ||
  [ -n "$(fc-list 'Liberation Mono' 2>/dev/null)" ] || need+=(fonts-liberation)
add_i386=0
if [ $all -eq 1 ]; then
  command -v i686-w64-mingw32-g++-posix >/dev/null || need+=(g++-mingw-w64-i686-posix)
  # Debian's 32-bit Wine loader; the "wine" launcher picks it for 32-bit programs.
  if [ ! -x /usr/lib/wine/wine ]; then
    need+=(wine32:i386)
    if command -v dpkg >/dev/null && ! dpkg --print-foreign-architectures | grep -qx i386; then add_i386=1; fi
  fi
  command -v clang >/dev/null || need+=(clang)
  command -v ld.lld >/dev/null || need+=(lld)
fi
need+=(${extras[@]+"${extras[@]}"})
[ ${#need[@]} -eq 0 ] && exit 0
if ! command -v apt-get >/dev/null; then
  echo "Missing: ${need[*]}. Install a mingw-w64 cross compiler (x86_64, posix threads)," >&2
  echo "Wine 8 (64-bit), Xvfb, CMake 3.21+, the GoogleTest sources and the Liberation fonts" >&2
  echo "with your package manager; for --all also the i686 mingw-w64 compiler (posix)," >&2
  echo "32-bit Wine, clang and lld." >&2
  exit 1
fi
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# apt-get, waiting while another apt or dpkg holds its lock (an automatic
# update, another install) instead of failing at once: up to
# QUILLEX_APT_LOCK_WAIT seconds (default 600), with a message now and then.
log="${QUILLEX_INSTALL_LOG:-}"
apt_get() {
  local waited=0 limit="${QUILLEX_APT_LOCK_WAIT:-600}" err rc
  err="$(mktemp)"
  while :; do
    rc=0
    if [ -n "$log" ]; then
      DEBIAN_FRONTEND=noninteractive $sudo apt-get "$@" >>"$log" 2>"$err" || rc=$?
    else
      DEBIAN_FRONTEND=noninteractive $sudo apt-get "$@" 2>"$err" || rc=$?
    fi
    if [ $rc -ne 0 ] && grep -qE 'Could not get lock|Unable to acquire the dpkg frontend lock|Unable to lock' "$err" &&
       [ "$waited" -lt "$limit" ]; then
      if [ $((waited % 30)) -eq 0 ]; then
        echo "install-deps: another apt or dpkg holds its lock ($(grep -m1 -oE 'held by process [0-9]+( \([^)]*\))?' "$err" || echo 'lock busy'));" \
             "waiting (${waited} of ${limit} s)..." >&2
      fi
      sleep 5
      waited=$((waited + 5))
      continue
    fi
    if [ -n "$log" ]; then cat "$err" >>"$log"; else cat "$err" >&2; fi
    rm -f "$err"
    if [ $rc -ne 0 ] && [ "$waited" -ge "$limit" ]; then
      echo "install-deps: apt's lock was still held after ${limit} s" >&2
    fi
    return $rc
  done
}

if [ -n "$log" ]; then
  mkdir -p "$(dirname "$log")"
  : >"$log"
  echo "install-deps: installing ${need[*]} (apt-get's output: $log)"
fi
if [ $add_i386 -eq 1 ]; then
  echo "install-deps: adding the i386 architecture for 32-bit Wine"
  $sudo dpkg --add-architecture i386
fi
if ! apt_get update || ! apt_get install -y "${need[@]}"; then
  if [ -n "$log" ]; then
    echo "install-deps: the install failed; the end of $log:" >&2
    tail -n 25 "$log" >&2
  fi
  exit 1
fi
