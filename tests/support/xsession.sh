# A private X session for desktop tests. Source it from bash:
#
#   source tests/support/xsession.sh
#   xsession_start [--wm]    Xvfb on a display it picks itself (-displayfd, so parallel tests
#                            never clash), DISPLAY exported; with --wm also openbox, waited
#                            for until it has set up _NET_SUPPORTING_WM_CHECK. Installs an
#                            EXIT trap (and INT/TERM traps that exit) which runs
#                            xsession_cleanup; a caller's own EXIT trap must call it too.
#   xsession_track PID...    also stop these processes at clean-up (started with &).
#   xsession_cleanup         stops everything started or tracked, newest first: TERM, then
#                            KILL after 3 s; removes the session's temporary folder.
#   xsession_hold            prints DISPLAY on standard output and waits until standard
#                            input closes (or a line arrives): lets a program in another
#                            language own a session by holding a pipe to this shell.
#
# Logs of Xvfb and openbox go to files in $XSESSION_DIR, shown on a failed start.

_xsession_pids=()
XSESSION_DIR=""

xsession_track() {
  _xsession_pids+=("$@")
}

xsession_cleanup() {
  local i pid
  for ((i = ${#_xsession_pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${_xsession_pids[i]}" 2>/dev/null || true
  done
  for ((i = ${#_xsession_pids[@]} - 1; i >= 0; i--)); do
    pid="${_xsession_pids[i]}"
    for _ in {1..30}; do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  _xsession_pids=()
  if [[ -n "$XSESSION_DIR" ]]; then
    rm -rf "$XSESSION_DIR"
    XSESSION_DIR=""
  fi
}

_xsession_fail() {
  echo "xsession: $1" >&2
  local log
  for log in "$XSESSION_DIR"/*.log; do
    [[ -s "$log" ]] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
  done
  xsession_cleanup
  return 1
}

# Waits up to $1 tenths of a second for the command after it to succeed.
_xsession_wait_for() {
  local tries="$1"
  shift
  while ((tries-- > 0)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

_xsession_wm_ready() {
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}

xsession_start() {
  local wm=0
  while (($#)); do
    case "$1" in
      --wm) wm=1 ;;
      *) echo "xsession_start: unknown option $1" >&2; return 2 ;;
    esac
    shift
  done

  trap xsession_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  XSESSION_DIR="$(mktemp -d "${TMPDIR:-/tmp}/quilm-xsession.XXXXXX")"

  # Xvfb writes the number of the display it chose to the descriptor -displayfd names,
  # once it accepts clients.
  local number_file="$XSESSION_DIR/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp \
    3>"$number_file" >"$XSESSION_DIR/xvfb.log" 2>&1 &
  xsession_track "$!"
  _xsession_wait_for 100 grep -q '^[0-9][0-9]*$' "$number_file" ||
    { _xsession_fail "Xvfb did not start"; return 1; }
  export DISPLAY=":$(head -n 1 "$number_file")"

  if ((wm)); then
    openbox --sm-disable >"$XSESSION_DIR/openbox.log" 2>&1 &
    xsession_track "$!"
    _xsession_wait_for 100 _xsession_wm_ready ||
      { _xsession_fail "openbox did not start"; return 1; }
  fi
  return 0
}

xsession_hold() {
  echo "$DISPLAY"
  read -r _ || true
}
