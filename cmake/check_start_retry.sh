#!/bin/bash
# The Wine wrapper tries a start once more only when Wine never started the
# program: a stand-in "wine" first on PATH plays each case.
#   check_start_retry.sh <wine-emulator.sh>
set -u
wrapper="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# The stand-in: plays the lines of $work/plays, one per call, then "ran".
cat >"$work/bin/wine" <<'STANDIN'
#!/bin/bash
n=$(cat "$PLAYS.count" 2>/dev/null || echo 0)
echo $((n + 1)) >"$PLAYS.count"
line="$(sed -n "$((n + 1))p" "$PLAYS")"
case "$line" in
  not-started) printf 'Application could not be started, or no application associated with the specified file.\r\nShellExecuteEx failed: Internal error.\r\n'; exit 1 ;;
  failed) echo "[  FAILED  ] Case.Name"; exit 1 ;;
  mixed) echo "Running main()"; echo "ShellExecuteEx failed: Internal error."; exit 1 ;;
  *) echo "ran"; exit 0 ;;
esac
STANDIN
chmod +x "$work/bin/wine"

fails=0
# plays, expected exit code, expected number of starts, expected retry records
check() {
  local plays="$1" rc_want="$2" starts_want="$3" records_want="$4"
  export PLAYS="$work/plays.$plays" QUILLEX_RETRY_DIR="$work/retries.$plays"
  tr ',' '\n' <<<"$plays" >"$PLAYS"
  out="$(PATH="$work/bin:$PATH" "$wrapper" prog.exe --arg)"
  rc=$?
  starts=$(cat "$PLAYS.count")
  records=$(ls "$QUILLEX_RETRY_DIR" 2>/dev/null | wc -l)
  if [ "$rc" != "$rc_want" ] || [ "$starts" != "$starts_want" ] || [ "$records" != "$records_want" ]; then
    echo "FAIL $plays: exit code $rc (want $rc_want), starts $starts (want $starts_want)," \
         "retries recorded $records (want $records_want); output:"
    echo "$out"
    fails=$((fails + 1))
  else
    echo "ok   $plays: exit code $rc, $starts start(s), $records retry recorded"
  fi
  case "$plays" in
    not-started,*) grep -q "trying once more" <<<"$out" || { echo "FAIL $plays: the retry is not said"; fails=$((fails + 1)); } ;;
  esac
}
check ran 0 1 0
check not-started,ran 0 2 1
check not-started,not-started 1 2 1   # once more, not twice
check failed,ran 1 1 0                # a program that ran is never run again
check mixed,ran 1 1 0                 # output of its own: it ran
exit $fails
