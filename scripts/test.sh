#!/bin/bash
# Builds Quillex and its tests for Windows and runs every test under Wine.
#
#   scripts/test.sh [ctest options]         x86-64 gcc (preset mingw-cross), e.g. -R Kill, -L app
#   scripts/test.sh --all [ctest options]   all three toolchains, one after the other:
#                                           mingw-cross (x86-64 gcc), mingw-cross-i686 (32-bit
#                                           gcc, 32-bit Wine) and clang-cross (x86-64 clang, lld)
#   scripts/test.sh --preset <name> [...]   one of those
#
# Each GoogleTest case is a ctest entry of its own (labels runner, frontend,
# app, soak; package for the ZIP and for the example host built against an
# installed runner and with the sources as a subproject; wine for the Wine
# prefix). They run in parallel, the soak
# cases alone at the end. Each toolchain has its build folder and its Wine
# prefix in it; before the tests the prefix is checked, and made again when
# Wine cannot run a program in it (said on the way). With --all every
# toolchain is built and tested even when one fails; the end lists each.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
presets=(mingw-cross)
deps=()
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --all) presets=(mingw-cross mingw-cross-i686 clang-cross); deps=(--all) ;;
    --preset)
      [ $# -ge 2 ] || { echo "test.sh: --preset needs a name" >&2; exit 2; }
      presets=("$2")
      [ "$2" = mingw-cross ] || deps=(--all)
      shift ;;
    *) args+=("$1") ;;
  esac
  shift
done
"$root/scripts/install-deps.sh" ${deps[@]+"${deps[@]}"}
cd "$root"

# The build folder of a configure preset, as CMakePresets.json names it.
build_dir() {
  case "$1" in
    mingw-cross) echo "$root/build" ;;
    mingw-cross-i686) echo "$root/build-i686" ;;
    clang-cross) echo "$root/build-clang" ;;
    *) echo "$root/build-$1" ;;
  esac
}

results=()
failed=0
for preset in "${presets[@]}"; do
  [ ${#presets[@]} -eq 1 ] || echo "=== $preset"
  start=$SECONDS
  status=passed
  emulator="$(build_dir "$preset")/wine-emulator.sh"
  if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset" -j"$(nproc)"; then
    status="build failed"
  elif ! "$emulator" --setup; then
    status="Wine does not start"
  elif ! ctest --preset "$preset" ${args[@]+"${args[@]}"}; then
    status="tests failed"
  fi
  # What the setup started, also where the chosen tests did not need it.
  [ ! -x "$emulator" ] || "$emulator" --cleanup
  [ "$status" = passed ] || failed=1
  results+=("$(printf '%-18s %s in %d s' "$preset" "$status" $((SECONDS - start)))")
done
if [ ${#presets[@]} -gt 1 ]; then
  echo "=== toolchains"
  printf '%s\n' "${results[@]}"
fi
exit $failed
