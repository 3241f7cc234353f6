#!/bin/bash
# Builds the output benchmark (bench/) and runs it under Wine: one table of
# times, ratios to the plain pipe drain, user-interface round trips, the
# application's memory and handles over 100 runs, and the goals.
#
#   scripts/bench.sh [--quick] [--build-dir <dir>] [benchmark options]
#
# --quick       3 repetitions (10 MB once), at most 10 s per cell: about two
#               minutes. Without it: 5 repetitions, at most 120 s per cell.
# --build-dir   the build folder (default build/, the mingw-cross preset's)
# Benchmark options are passed on: --reps <n>, --budget <seconds per cell>,
# --rows <row digits, m for the memory check>.
#
# The Wine prefix lives in the build folder; without DISPLAY the benchmark's
# windows go to a virtual display, started for this run and stopped after it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) [ $# -ge 2 ] || { echo "bench.sh: --build-dir needs a folder" >&2; exit 2; }
                 build="$(realpath -m "$2")"; shift ;;
    --build-dir=*) build="$(realpath -m "${1#--build-dir=}")" ;;
    *) args+=("$1") ;;
  esac
  shift
done

"$root/scripts/install-deps.sh"

targets=(quillex_bench bench_child quillex quillex_wine_check)
cmake_version="$(cmake --version | sed -n 's/^cmake version \([0-9]*\)\.\([0-9]*\).*/\1 \2/p')"
read -r major minor <<<"$cmake_version"
if [ -f "$root/CMakePresets.json" ] && grep -q '"mingw-cross"' "$root/CMakePresets.json" &&
   { [ "$major" -gt 3 ] || { [ "$major" -eq 3 ] && [ "$minor" -ge 21 ]; }; }; then
  (cd "$root" && cmake --preset mingw-cross -B "$build" >/dev/null)
  if [ "$build" = "$root/build" ]; then
    (cd "$root" && cmake --build --preset mingw-cross --target "${targets[@]}" -j"$(nproc)")
  else
    cmake --build "$build" --target "${targets[@]}" -j"$(nproc)"
  fi
else
  cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target "${targets[@]}" -j"$(nproc)"
fi

emulator="$build/wine-emulator.sh"
[ -x "$emulator" ] || { echo "bench.sh: $emulator is missing (made by a cross build)" >&2; exit 1; }
# A virtual display that this run starts is stopped after it, with the
# prefix's wineserver; one that was already running is left alone.
started_display=0
if [ -z "${DISPLAY:-}" ] && ! { [ -f "$build/wine/xvfb.pid" ] && kill -0 "$(cat "$build/wine/xvfb.pid")" 2>/dev/null; }; then
  started_display=1
fi
cleanup() {
  if [ "$started_display" -eq 1 ]; then "$emulator" --cleanup; fi
}
trap cleanup EXIT
"$emulator" --setup
echo "Running the benchmark (the table comes when it has ended)..."
"$emulator" "$build/bin/quillex_bench.exe" ${args[@]+"${args[@]}"}
