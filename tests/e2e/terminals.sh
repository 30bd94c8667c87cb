#!/usr/bin/env bash
# Dictations into terminal emulators, with the built program used as a user uses it: Alt+M
# twice while a terminal is in front, and the text must reach the program running in the
# terminal. Ctrl+V does not paste there (the terminal hands it to the program as a control
# character), so a paste reported as done only counts when the text arrived.
#
# The desktop: Xvfb, openbox, an isolated PulseAudio server with a virtual microphone, the
# recogniser stand-in (tests/whisper/fake_whisper_cli), tests/e2e/key_holder to tell when
# the program holds Alt+M (a key the terminal got instead would be typed into it) and
# each terminal in turn running
# `cat` on a raw terminal line into a file, so the file holds exactly the bytes the
# terminal sent: the text, or a Ctrl+V (0x16) where the paste did not happen.
#
# Cases:
#   1. xterm (pastes the PRIMARY selection with Shift+Insert, has no Ctrl+Shift+V).
#   2. sakura, a VTE terminal (pastes the clipboard with Ctrl+Shift+V).
#
# Usage:
#   tests/e2e/terminals.sh [BUILD_DIR]      programs from a build folder (default
#                                           build/release)
#   tests/e2e/terminals.sh --quilm FILE --recogniser FILE --key-holder FILE [--fixtures DIR]
# Every process it starts ends with it; the exit status is 0 only when every check held.
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

source "$root/tests/support/desktop_test.sh"
desktop_test_args terminals.sh key-holder -- "$@"
desktop_test_tools Xvfb openbox xdotool xwininfo pulseaudio xterm sakura

desktop_test_world quilm-terminals
# The terminals' own settings stay in the test's folder.
terminal_home="$work/terminal-home"
mkdir -p "$terminal_home"

terminal_pid=""
stop_terminal() {
  [[ -n "$terminal_pid" ]] || return 0
  kill -TERM "$terminal_pid" 2>/dev/null
  wait "$terminal_pid" 2>/dev/null
  terminal_pid=""
}
cleanup() {
  local status=$?
  stop_terminal
  world_end "$status"
}
show_diagnostics() { world_tails; }

echo "== desktop"
desktop_test_desktop
desktop_test_sound
pass "Xvfb $DISPLAY, openbox and PulseAudio"

# Every setting at its default but the floating button, which is not needed here.
world_default_settings
log_mark="$(lines_of "$log_file")"
quilm_start
wait_until 60 new_log_has "[startup] Quilm" || abort "no \"[startup]\" line in $log_file"
wait_until 30 main_window_up || abort "the main window never appeared"
shortcut_held() { [[ "$("$key_holder" alt m </dev/null 2>&1)" == taken ]]; }
wait_until 60 shortcut_held || abort "the program never took Alt+M (key_holder: $("$key_holder" alt m </dev/null 2>&1))"
xdotool windowminimize --sync "$(main_window)" 2>/dev/null
pass "Quilm started and holds Alt+M; main window minimized"

dictation_done() { new_log_has "[Recording] paste outcome" || new_log_has "[Recording] transcribed: "; }
file_holds() { [[ "$(cat "$1" 2>/dev/null)" == "$2" ]]; }
# The bytes of FILE, control characters shown.
bytes_of() { od -An -c "$1" 2>/dev/null | tr -s ' \n' ' '; }

# start_terminal NAME SHELL_LINE: the terminal running the line.
start_terminal() {
  local command
  case "$1" in
    xterm) command=(xterm -e sh -c "$2") ;;
    sakura) command=(sakura -x "sh -c '$2'") ;;
  esac
  env HOME="$terminal_home" XDG_CONFIG_HOME="$terminal_home" "${command[@]}" \
    >"$work/$1.out" 2>&1 </dev/null &
  terminal_pid=$!
}
terminal_window() { x_search --onlyvisible --class "^$1\$" | head -n 1; }

# dictate_into NAME CLASS TEXT: starts the terminal, brings its window (of WM_CLASS class
# CLASS) to the front, dictates TEXT and checks that it arrived.
dictate_into() {
  local name="$1" class="$2" text="$3"
  local received="$work/$name.received"
  echo "== $name"
  start_terminal "$name" "stty raw -echo && : >$received && exec cat >>$received"
  terminal_up() { [[ -e "$received" ]] && [[ -n "$(terminal_window "$class")" ]]; }
  wait_until 30 terminal_up || abort "$name did not start: $(tail -c 300 "$work/$name.out")"
  local window
  window="$(terminal_window "$class")"
  activate "$window" || abort "$name's window could not be brought to the front"
  pass "$name runs cat on a raw line (window $window)"

  write_plan '{"default": {"text": " '"$text"'"}}'
  log_mark="$(lines_of "$log_file")"
  xdotool key alt+m
  wait_until 10 new_log_has "[Recording] started" || abort "Alt+M started no recording"
  sleep 1.5
  xdotool key alt+m
  wait_until 30 dictation_done || abort "the dictation into $name never ended"
  check "log: \"[Recording] paste outcome: pasted\"" new_log_has "[Recording] paste outcome: pasted"
  wait_until 10 file_holds "$received" "$text"
  check_eq "$name received the text" "$text" "$(cat "$received")"
  [[ "$(cat "$received")" == "$text" ]] || echo "  bytes received: $(bytes_of "$received")"
  stop_terminal
}
dictate_into xterm XTerm "Typed into xterm."
dictate_into sakura Sakura "Typed into sakura."

echo "== end"
desktop_test_end
