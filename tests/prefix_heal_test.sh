#!/bin/bash
# ctest entry wine.prefix_heals: a prefix in which Wine can no longer start
# programs is made again the next time Wine starts in it, with a message, and
# the program then runs.
#
#   prefix_heal_test.sh <wine-emulator.sh> <test_child.exe> <scratch folder>
#
# The prefix is broken as a changed Wine breaks it (after wine32 was
# installed beside a prefix made before, every program failed with "could
# not load kernel32.dll, status c0000135"): its kernel32.dll goes. It is a
# prefix of its own in the scratch folder, beside the one the other tests
# are using.
set -u
emulator="$1"
child="$2"
export QUILLEX_WINE_STATE="$3"
out="$QUILLEX_WINE_STATE.out"

fail() {
  echo "FAILED: $*"
  [ -f "$out" ] && sed 's/^/  | /' "$out"
  exit 1
}
# Runs the helper child through the wrapper, which exits with the child's
# code 7 when Wine runs it.
run_child() {
  "$emulator" "$child" exit 7 >"$out" 2>&1
}

rm -rf "$QUILLEX_WINE_STATE" "$out"
trap '"$emulator" --cleanup; rm -rf "$QUILLEX_WINE_STATE" "$out"' EXIT

run_child
rc=$?
[ $rc -eq 7 ] || fail "a program in a new prefix ended with $rc, not 7"
grep -q "making the prefix again" "$out" && fail "a new prefix was made again"

rm -f "$QUILLEX_WINE_STATE/prefix/drive_c/windows/system32/kernel32.dll"
# With this prefix's wineserver still running nothing is checked: the break
# shows as it did to the tests.
run_child
rc=$?
[ $rc -ne 7 ] || fail "the program still ran in the broken prefix"
grep -q "could not load kernel32.dll" "$out" || fail "the broken prefix failed otherwise than expected"
echo "broken prefix: $(grep -m1 'could not load' "$out")"

# A test run ends so, and the next one starts a new wineserver.
"$emulator" --cleanup
run_child
rc=$?
grep -q "making the prefix again" "$out" || fail "nothing said that the prefix is made again"
grep -q "the prefix was made again" "$out" || fail "nothing said that the new prefix works"
[ $rc -eq 7 ] || fail "after the prefix was made again the program ended with $rc, not 7"
sed 's/^/next run: /' "$out"
echo "ok: the broken prefix was made again and the program ran"
