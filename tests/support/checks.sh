# The checks of the shell tests, sourced: each prints one "ok" or "FAIL" line, and
# $failures counts the failed ones for the script's exit status.
failures=0
pass() { echo "  ok    $*"; }
fail() { echo "  FAIL  $*"; failures=$((failures + 1)); }
# check DESCRIPTION COMMAND...: passes when the command succeeds.
check() {
  local what="$1"
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
# check_eq DESCRIPTION EXPECTED ACTUAL
check_eq() {
  if [[ "$2" == "$3" ]]; then pass "$1"; else fail "$1: expected [$2], saw [$3]"; fi
}

now_ms() { NOW_MS=$((${EPOCHREALTIME/./} / 1000)); }

# wait_until SECONDS COMMAND...: polls every 20 ms until the command succeeds, for that
# many seconds of the clock however slow the command is on a busy machine.
wait_until() {
  local seconds="$1"
  shift
  now_ms
  local deadline=$((NOW_MS + seconds * 1000))
  until "$@"; do
    now_ms
    ((NOW_MS < deadline)) || return 1
    sleep 0.02
  done
}
