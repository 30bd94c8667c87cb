# The pages as a screen reader finds them (screen_reader.py over the accessibility bus),
# for the desktop tests that read and click the program's pages. Source it from bash
# after quilm_world.sh.
#
#   screen COMMAND ARGS...        screen_reader.py on the program's windows
#   shows TEXT [SECONDS]          a text is on the screen (waits 15 s by default)
#   click ROLE NAME               the pointer's left button where that control is, once
#                                 two reads of its place agree
#   click_to ROLE NAME NEW        click, then wait until that control is named NEW
#   has_state ROLE NAME STATE     the control shows that state ("checked", "enabled")
#   heading_shown TEXT            a heading of that text is showing now
#   open_page NAME                the main window's navigation link NAME clicked
#   button_window_shown           the 100 x 100 record-button window is mapped
world_screen_reader=1
screen() { /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/screen_reader.py" quilm "$@"; }
shows() { screen has "$1" "${2:-15}" >/dev/null; }
# The control's centre "X Y" read twice alike, in CONTROL_AT: a page still laying out (a
# card whose figures arrive above the control) moves it between two reads.
control_still() {
  local first
  first="$(screen find "$1" "$2" 0 | cut -d' ' -f1,2)" && [[ -n "$first" ]] || return 1
  CONTROL_AT="$(screen find "$1" "$2" 0 | cut -d' ' -f1,2)"
  [[ "$CONTROL_AT" == "$first" ]]
}
click() {
  screen find "$1" "$2" 15 >/dev/null || abort "no $1 \"$2\" on the screen"
  wait_until 15 control_still "$1" "$2" || abort "$1 \"$2\" kept moving on the screen"
  read -r x y <<<"$CONTROL_AT"
  xdotool mousemove --sync "$x" "$y" click 1
}
# A state that lasts a few seconds (the Keyboard page's key capture) is seen on the clicked
# control itself, without a walk through the screen that takes longer on a busy machine.
click_to() { screen press "$1" "$2" "$3" 15 >/dev/null; }
has_state() { [[ " $(screen find "$1" "$2" 15 | cut -d' ' -f3-) " == *" $3 "* ]]; }
heading_shown() { screen find heading "$1" 0 >/dev/null; }
# open_page NAME: the main window in front, then a click on its navigation link NAME.
open_page() {
  activate "$main_window_id" || abort "the main window could not be brought to the front"
  click link "$1"
}
# The 100 x 100 record-button window is mapped.
button_window_shown() {
  local w
  for w in $(x_search --onlyvisible --pid "$quilm_pid"); do
    xdotool getwindowgeometry "$w" 2>/dev/null | grep -q 'Geometry: 100x100' && return 0
  done
  return 1
}
button_window_hidden() { ! button_window_shown; }

# start_quilm: starts the program and brings its main window (main_window_id) to the front.
start_quilm() {
  log_mark="$(lines_of "$log_file")"
  quilm_start
  wait_until 60 new_log_has "[startup] Quilm" || abort "no \"[startup]\" line in $log_file"
  wait_until 30 main_window_found || abort "the main window never appeared"
  activate "$main_window_id" || abort "the main window could not be brought to the front"
}
restart_quilm() {
  stop_quilm
  start_quilm
}

# The accessibility bus of this run's own session bus, on the private display.
screen_bus_start() {
  /usr/libexec/at-spi-bus-launcher --launch-immediately >"$XSESSION_DIR/at-spi.log" 2>&1 &
  xsession_track "$!"
}

# screen_diagnostics [LINES]  what a failed test of the pages prints: the tails of the world's
#                             logs and the first LINES (default 80) lines of what a screen
#                             reader finds, each cut at 160 characters
screen_diagnostics() {
  world_tails
  echo "--- what a screen reader finds"
  screen dump 2>/dev/null | cut -c1-160 | head -n "${1:-80}"
}
