# A private X session for desktop tests. Source it from bash:
#
#   source tests/support/xsession.sh
#   xsession_start [--wm]    Xvfb on a display number of its own, DISPLAY exported; with
#                            --wm also openbox, waited for until it has mapped and managed
#                            a probe window (then closed again). Installs an EXIT trap
#                            (and INT/TERM traps that exit) which runs xsession_cleanup; a
#                            caller's own EXIT trap must call it too.
#   xsession_track PID...    also stop these processes at clean-up (started with &).
#   xsession_stop_group PID  stops the process group that PID leads (a program and the
#                            children it started): TERM, then KILL after 5 s; reaps PID.
#   xsession_cleanup         stops everything started or tracked, newest first: TERM, then
#                            KILL after 3 s; removes the session's temporary folder.
#   x_search ARGS...         xdotool search ARGS, one window id a line; made again when a
#                            window that went away while xdotool read it ended the search
#                            with an X error, so a search never comes back empty only
#                            because another window closed meanwhile.
#   xsession_hold            prints DISPLAY on standard output and waits until standard
#                            input closes (or a line arrives): lets a program in another
#                            language own a session by holding a pipe to this shell.
#
# Display numbers come from one counter for the whole machine (every checkout, every
# network namespace: X's lock files and socket files live in the one /tmp), handed out
# under flock and going round 100..899, so a number freed by one test is not taken again
# by the next one while the first one's clients or its shutdown are still about.
# Every wait has a deadline and says what it waited for. Logs of Xvfb and openbox go to
# files in $XSESSION_DIR, shown on a failed start.

_xsession_pids=()
XSESSION_DIR=""
_xsession_counter=/tmp/quilm-xsession-display
_xsession_first=100
_xsession_last=899

xsession_track() {
  _xsession_pids+=("$@")
}

xsession_stop_group() {
  local pid="$1"
  kill -TERM -- "-$pid" 2>/dev/null
  for _ in {1..50}; do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL -- "-$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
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

x_search() {
  local out tries=0
  # xdotool leaves on the first X error, which a window destroyed between its listing and
  # its reading gives.
  while out="$(xdotool search "$@" 2>&1)"; [[ "$out" == *"X Error"* ]]; do
    ((++tries < 10)) || return 1
    sleep 0.02
  done
  grep -E '^[0-9]+$' <<<"$out"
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

_xsession_now_ms() {
  echo $((${EPOCHREALTIME/./} / 1000))
}

# Waits up to $1 seconds (of the clock, however slow the commands are on a busy machine)
# for the command after it to succeed, trying every 0.1 s; the command's status 2 means
# that waiting is pointless, and is returned at once.
_xsession_wait_for() {
  local deadline=$(($(_xsession_now_ms) + $1 * 1000)) status
  shift
  until "$@"; do
    status=$?
    ((status != 2)) || return 2
    (($(_xsession_now_ms) < deadline)) || return 1
    sleep 0.1
  done
}

# True when display N is held by a running X server (its lock file names a live process).
_xsession_display_taken() {
  local pid
  pid="$(tr -d ' \n' 2>/dev/null <"/tmp/.X$1-lock")" || return 1
  [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null
}

# Prints the next display number not held by a running server, and moves the counter on.
_xsession_next_display() {
  (
    # Eight tests starting at once on a machine busy with builds waited longer than 10 s.
    flock -w 60 9 || { echo "xsession: no lock on $_xsession_counter within 60 s" >&2; exit 1; }
    local n i span=$((_xsession_last - _xsession_first + 1))
    n="$(cat "$_xsession_counter" 2>/dev/null)"
    [[ "$n" =~ ^[0-9]+$ ]] || n=$((_xsession_first - 1))
    for ((i = 0; i < span; i++)); do
      n=$((n + 1))
      ((n >= _xsession_first && n <= _xsession_last)) || n=$_xsession_first
      _xsession_display_taken "$n" && continue
      echo "$n" >"$_xsession_counter"
      echo "$n"
      exit 0
    done
    echo "xsession: every display from :$_xsession_first to :$_xsession_last is taken" >&2
    exit 1
  ) 9>>"$_xsession_counter"
}

# Starts Xvfb on display N and waits until it accepts clients: -displayfd makes it write
# the number once it does. Fails when it ends first (another server took the number).
_xsession_start_xvfb() {
  local n="$1" number_file="$XSESSION_DIR/display-$1"
  # -noreset: the server keeps its state when its last client leaves, instead of
  # starting over while the next one connects.
  Xvfb ":$n" -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset \
    3>"$number_file" >"$XSESSION_DIR/xvfb.log" 2>&1 &
  # Under eight desktop tests and other builds at once its start took over 20 s.
  local pid=$! deadline=$(($(_xsession_now_ms) + 60000))
  until grep -qx "$n" "$number_file" 2>/dev/null; do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 1; }
    if (($(_xsession_now_ms) >= deadline)); then
      kill -KILL "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
      return 2
    fi
    sleep 0.1
  done
  xsession_track "$pid"
}

_xsession_wm_check() {
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
  kill -0 "$_xsession_wm" 2>/dev/null || return 2
  return 1
}

# The windows the window manager lists as managed, one id a line.
_xsession_clients() {
  xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -o '0x[0-9a-fA-F]*'
}

# True once the window manager lists the probe among its clients; sets _xsession_probe.
_xsession_probe_managed() {
  local id
  for id in $(_xsession_clients); do
    if xprop -id "$id" WM_CLASS 2>/dev/null | grep -q '"quilm-wm-probe"'; then
      _xsession_probe="$id"
      return 0
    fi
  done
  return 1
}

# openbox keeps events it read during its start-up in a queue of its own, which its main
# loop looks at only when the next event arrives from the server: a window mapped then
# stays unmapped until something else happens. A property change on the root window is
# such an event, so each look at the probe that finds it unmanaged nudges openbox.
_xsession_probe_managed_or_nudge() {
  _xsession_probe_managed && return 0
  xprop -root -f _QUILM_WM_NUDGE 32c -set _QUILM_WM_NUDGE "$((++_xsession_nudges))" 2>/dev/null
  return 1
}

_xsession_probe_gone() {
  ! _xsession_clients | grep -qx "$_xsession_probe"
}

# Starts openbox and waits until it really manages windows: it has announced itself, and
# a probe window mapped after that shows up among its clients; the probe then closes, the
# manager lets go of it, and the active window it leaves naming the probe is cleared, so
# tests start on an empty desktop as after a fresh start of openbox.
_xsession_start_wm() {
  openbox --sm-disable >"$XSESSION_DIR/openbox.log" 2>&1 &
  _xsession_wm=$!
  xsession_track "$_xsession_wm"
  _xsession_wait_for 20 _xsession_wm_check
  case $? in
    0) ;;
    2) _xsession_fail "openbox on $DISPLAY ended before it set _NET_SUPPORTING_WM_CHECK"; return 1 ;;
    *) _xsession_fail "openbox set no _NET_SUPPORTING_WM_CHECK on $DISPLAY within 20 s"; return 1 ;;
  esac
  xmessage -name quilm-wm-probe -title quilm-wm-probe probe >"$XSESSION_DIR/probe.log" 2>&1 &
  local probe=$!
  _xsession_probe=""
  _xsession_nudges=0
  if ! _xsession_wait_for 20 _xsession_probe_managed_or_nudge; then
    kill -KILL "$probe" 2>/dev/null
    wait "$probe" 2>/dev/null
    _xsession_fail "openbox did not manage a probe window (_NET_CLIENT_LIST) within 20 s"
    return 1
  fi
  kill -TERM "$probe" 2>/dev/null
  wait "$probe" 2>/dev/null
  _xsession_wait_for 20 _xsession_probe_gone ||
    { _xsession_fail "openbox still listed the closed probe window after 20 s"; return 1; }
  xprop -root -remove _NET_ACTIVE_WINDOW
  ((_xsession_nudges == 0)) || xprop -root -remove _QUILM_WM_NUDGE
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

  # A server that ends at once lost its number to another one; the next number is tried.
  local attempt n started=1
  for attempt in 1 2 3 4 5; do
    n="$(_xsession_next_display)" || { _xsession_fail "no display number to use"; return 1; }
    _xsession_start_xvfb "$n"
    started=$?
    ((started == 1)) || break
  done
  case "$started" in
    0) ;;
    2) _xsession_fail "Xvfb :$n did not accept clients within 60 s"; return 1 ;;
    *) _xsession_fail "Xvfb ended at once on 5 display numbers, the last :$n"; return 1 ;;
  esac
  export DISPLAY=":$n"

  if ((wm)); then
    _xsession_start_wm || return 1
  fi
  return 0
}

xsession_hold() {
  echo "$DISPLAY"
  read -r _ || true
}
