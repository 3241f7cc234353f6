#!/bin/bash
# Builds Quillex and starts it under Wine.
#
#   scripts/run.sh
#
# With a display (DISPLAY set) the application opens there and the script
# returns when you quit it. Without one it runs a headless demo: a virtual X
# server, the application in a Wine desktop, a command run in its window,
# and a screenshot of the result, whose path it prints.
#
# Missing tools are installed with apt-get (sudo when not root): the mingw-w64
# cross compiler, Wine, Xvfb, CMake and the GoogleTest sources, and for the
# headless demo ImageMagick (for the screenshot). apt-get's output goes to
# build/install-deps.log, whose path is printed; when an install fails, its
# end is printed too.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# The folder of the mingw-cross preset (CMakePresets.json).
build="$root/build"

extra=()
if [ -z "${DISPLAY:-}" ] && ! command -v import >/dev/null; then extra+=(imagemagick); fi
QUILLEX_INSTALL_LOG="$build/install-deps.log" "$root/scripts/install-deps.sh" ${extra[@]+"${extra[@]}"}

cd "$root"
cmake --preset mingw-cross >/dev/null
cmake --build --preset mingw-cross --target quillex quillex_demo quillex_wine_check -j"$(nproc)"
app="$build/bin/quillex.exe"
driver="$build/bin/quillex_demo.exe"

# The same Wine prefix as the tests, inside the build folder, made the same
# way: by the Wine wrapper that the build configures (cmake/wine-emulator.sh.in).
state="$build/wine"
export WINEPREFIX="$state/prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
wine=wine
command -v wine >/dev/null || wine=wine64

prepare_prefix() {
  if [ ! -f "$state/prefix-ready" ]; then
    echo "Creating the Wine prefix in $WINEPREFIX (first run only)..."
  fi
  "$build/wine-emulator.sh" --prefix
}

if [ -n "${DISPLAY:-}" ]; then
  prepare_prefix
  echo "Starting Quillex on $DISPLAY"
  set +e
  "$wine" "$app"
  code=$?
  set -e
  echo "Quillex ended with exit code $code"
  exit 0
fi

# Headless demo.
command -v Xvfb >/dev/null || { echo "run.sh: Xvfb is needed without a display" >&2; exit 1; }
geometry=800x460
xvfb_pid=""
cleanup() {
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
for n in $(seq 120 160); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 100); do
    [ -e "/tmp/.X11-unix/X$n" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [ -e "/tmp/.X11-unix/X$n" ]; then export DISPLAY=":$n"; break; fi
  xvfb_pid=""
done
[ -n "${DISPLAY:-}" ] || { echo "run.sh: could not start Xvfb" >&2; exit 1; }
echo "No display: started a virtual one ($DISPLAY)"
prepare_prefix

# The application in a Wine desktop of its own, which draws its caption; the
# driver joins that desktop to reach its window.
log="$build/bin/quillex_demo.log"
demo() {
  rm -f "$log"
  "$wine" explorer /desktop=Quillex,$geometry "$driver" "$1" >/dev/null 2>&1 &
  for _ in $(seq 1 1800); do
    [ -s "$log" ] && break
    sleep 0.05
  done
  [ -s "$log" ] || { echo "run.sh: the demo driver did not report" >&2; exit 1; }
  cat "$log"
  grep -q '^ok' "$log"
}

# Started by the driver as Windows starts it from a shortcut, without a
# console or standard handles: it makes its hidden console, so a chcp in a
# command reaches it (the demo's last line is UTF-8).
demo start
demo run
shot="$build/screenshot.png"
import -window root -crop "$geometry+0+0" +repage "$shot"
demo quit
echo "Screenshot: $shot"
