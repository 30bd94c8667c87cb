#!/usr/bin/env bash
# Another user of the same machine against the program's origin (127.0.0.1:47615) and its
# single copy. The other user is an unused uid (setpriv, no account needed) running
# tests/e2e/other_user.py; the program runs as root with the desktop's usual soft limit of
# 1024 descriptors. The pages are read the way a screen reader reads them.
#
# Cases:
#   1. The other user holds the single copy's old abstract socket name before the program
#      starts: the program starts all the same, with its runtime folder and without one;
#      the data folder holds the claim, and a second start without a runtime folder brings
#      the first forward and ends, also when the first had one.
#   2. The other user holds 1,000 idle connections and a few slow ones to the origin: the
#      program keeps its descriptors well under its limit, and its pages load again after
#      their web processes ended (a reload from the origin).
#   3. Once they are closed the program's descriptors come back, and the pages reload.
#
# Usage:
#   tests/e2e/origin_users.sh [BUILD_DIR]
#   tests/e2e/origin_users.sh --quilm FILE --recogniser FILE [--fixtures DIR]
# Exit status 0 when every check held, 77 when no process can run as another uid here.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

source "$root/tests/support/desktop_test.sh"
desktop_test_args origin_users.sh screen-reader -- "$@"
desktop_test_tools Xvfb openbox xdotool setpriv pgrep ss

other_uid=64123
if getent passwd "$other_uid" >/dev/null || ! setpriv --reuid="$other_uid" --regid="$other_uid" \
  --clear-groups true 2>/dev/null; then
  echo "origin_users.sh: cannot run a process as the unused uid $other_uid here (not root, or" \
    "the uid is taken); skipped" >&2
  exit 77
fi

source "$here/screen.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/quilm-origin-users.XXXXXX")"
chmod 711 "$work"
world_prepare "$work" "$quilm" "$recogniser" "$fixtures" || { rm -rf "$work"; exit 1; }
# No sound server: nothing here records.
pulse_vars=()
other_pids=()

cleanup() {
  local status=$?
  local pid
  for pid in "${other_pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  world_end "$status"
}

show_diagnostics() { screen_diagnostics 40; }

# other_user ARGS...: other_user.py as the other uid, its input on pipe 5 and its output on
# pipe 6 (one at a time).
other_user() {
  rm -f "$work/other.in" "$work/other.out"
  mkfifo "$work/other.in" "$work/other.out" || return 1
  (ulimit -n 4096; exec setpriv --reuid="$other_uid" --regid="$other_uid" --clear-groups \
    /usr/bin/python3 "$here/other_user.py" "$@") <"$work/other.in" >"$work/other.out" &
  other_pids+=("$!")
  exec 5>"$work/other.in" 6<"$work/other.out"
}
other_user_line() { IFS= read -r -t "${2:-60}" OTHER_LINE <&6 && [[ "$OTHER_LINE" == $1* ]]; }
other_user_end() {
  exec 5>&-
  other_user_line closed 30
  local done=$?
  exec 6<&-
  wait "${other_pids[-1]}" 2>/dev/null
  return "$done"
}

# The program as root with the desktop's usual soft limit of descriptors.
start_limited() {
  log_mark="$(lines_of "$log_file")"
  (ulimit -S -n 1024; quilm_start "$@"; echo "$quilm_pid" >"$work/quilm.pid"; wait) &
  wait_until 10 test -s "$work/quilm.pid" || abort "the program did not start"
  quilm_pid="$(cat "$work/quilm.pid")"
  rm -f "$work/quilm.pid"
  wait_until 60 new_log_has "[startup] Quilm" || abort "no \"[startup]\" line in $log_file"
  wait_until 30 main_window_found || abort "the main window never appeared"
}
descriptors() { ls "/proc/$quilm_pid/fd" 2>/dev/null | wc -l; }
# The program's own sockets on the origin port, its listener among them.
origin_sockets() { ss -Htanp "( sport = :47615 )" 2>/dev/null | grep -c "pid=$quilm_pid,"; }
page_shown() { wait_until "${1:-60}" heading_shown "Welcome to Quilm"; }
# Ends the program's web processes: the shell loads both pages again from the origin.
end_web_processes() {
  local pid count=0
  for pid in $(pgrep -g "$quilm_pid" WebKitWebProces); do
    kill -KILL "$pid" 2>/dev/null && count=$((count + 1))
  done
  ((count > 0))
}

echo "== desktop"
xsession_start --wm || { rm -rf "$work"; exit 1; }
trap cleanup EXIT
screen_bus_start
pass "Xvfb $DISPLAY, openbox and the accessibility bus"

# --- 1: the single copy's name held by another user --------------------------------------
echo "== 1. another user holds the single copy's old socket name"
other_user squat "com.norvalstead.quilm.instance.$(id -u)"
other_user_line squatting 20 || abort "the other user could not bind the name"
start_limited
check "the program starts with its runtime folder" page_shown
stop_quilm
start_limited XDG_RUNTIME_DIR=
check "the program starts without a runtime folder" page_shown
check "the data folder holds the claim" test -S "$data_dir/com.norvalstead.quilm.socket"
second_start XDG_RUNTIME_DIR=
check_eq "a second start ends with exit 0 ($(head -c 300 "$second_out"))" 0 "$second_status"
check "log: the first copy was asked for its main window" \
  wait_until 10 new_log_has "a second start asked for the main window"
check "the first copy goes on running" quilm_alive
stop_quilm
start_limited
check "the program starts again with its runtime folder" page_shown
second_start XDG_RUNTIME_DIR=
check_eq "a second start without one ends with exit 0 ($(head -c 300 "$second_out"))" 0 \
  "$second_status"
check "log: the first copy was asked for its main window again" \
  wait_until 10 new_log_has "a second start asked for the main window"
check "the first copy goes on running" quilm_alive
stop_quilm
exec 5>&- 6<&-
wait "${other_pids[-1]}" 2>/dev/null

# --- 2: idle and slow connections of another user ----------------------------------------
echo "== 2. another user holds 1,000 idle connections to the origin"
start_limited
page_shown || abort "the page never showed"
baseline="$(descriptors)"
pass "$baseline descriptors before"
other_user flood 47615 1000 4
other_user_line open 60 || abort "the other user's connections never opened"
pass "the other user: $OTHER_LINE"
most=0 most_origin=0
watch_descriptors() {
  local n
  n="$(descriptors)"
  ((n > most)) && most="$n"
  n="$(origin_sockets)"
  ((n > most_origin)) && most_origin="$n"
  return 1
}
wait_until 3 watch_descriptors
log_mark="$(lines_of "$log_file")"
check "the web processes end" end_web_processes
check "log: the shell loads the pages again" wait_until 30 new_log_has "; reloading"
check "the page loads again while the connections are held" page_shown 90
wait_until 3 watch_descriptors
check "descriptors stay far below the limit ($most at most, $baseline before)" \
  test "$most" -lt $((baseline + 150))
check "at most 64 of them on the origin port besides the listener ($most_origin at most)" \
  test "$most_origin" -le 65

# --- 3: after they close -----------------------------------------------------------------
echo "== 3. the other user closes them"
check "the other user closes its connections" other_user_end
back() { (($(origin_sockets) <= 3)); }
check "the origin's descriptors come back" wait_until 20 back
# The web views' own connections settle a moment after the origin's, so the count is
# followed until it is back near where it started.
fewer() { (($(descriptors) < baseline + 20)); }
check "so does the count ($baseline before, $most at most)" wait_until 20 fewer
log_mark="$(lines_of "$log_file")"
check "the web processes end again" end_web_processes
check "the page loads again" page_shown 90
check "the program is still running" quilm_alive

echo "== $failures failure(s)"
((failures == 0))
