# The built program in a temporary world of its own, for the desktop tests that use it as
# a user does. Source it from bash (after xsession.sh and pulse.sh):
#
#   world_prepare WORK QUILM RECOGNISER FIXTURES
#       lays out WORK: the program copied to WORK/app with resources/ beside it (the
#       recogniser stand-in as whisper-cli, the fixture model), fresh home, data, config,
#       cache and runtime folders; sets app_dir, bin_dir, data_dir, log_file, db_file,
#       recorder_dir, calls_file, plan_file and program_out.
#   world_settings JSON          writes the program's settings file before it starts
#   world_default_settings [KEY=JSON...]  the same, every setting at its default but those given
#   quilm_start [NAME=VALUE...]  starts the program (its own process group, an empty
#                                environment but for the desktop, the sound server and the
#                                given variables); sets quilm_pid. With world_screen_reader=1
#                                it joins this run's session bus, where the accessibility
#                                bus reads it; otherwise it stays off the accessibility bus
#   stop_quilm                   ends it and its web processes
#   second_start [NAME=VALUE...] starts it again in the same world; sets second_status
#                                (exit status, or "still running" after 20 s), second_out
#   main_window / main_window_up the program's visible main window ("Quilm")
#   main_window_found            main_window_up, keeping its id in main_window_id
#   activate WINDOW              brings WINDOW to the front and waits until it is there
#   world_end STATUS             ends everything started here (program, paste target, sound
#                                server, X session) and exits with STATUS; the world's
#                                folder goes unless QUILM_E2E_KEEP=1
#   world_tails                  the last lines of the log file and the program's output
#   target_start PROGRAM         starts the paste target (tests/paste/paste_target) on the
#                                pipes 7 and 8 and waits up to 60 s for its window; sets
#                                target_pid and target_window;
#                                read_target sets TARGET_TEXT; target_stop ends it
#   wait_until SECONDS CMD...    polls CMD every 20 ms until it succeeds, at most SECONDS
#   pass / fail / check / check_eq / abort   report lines; failures counts the failed ones;
#                                abort calls show_diagnostics when the caller defines it
#   log_has TEXT / new_log_has TEXT (after log_mark=$(lines_of "$log_file"))
#   write_plan JSON              what the recogniser stand-in prints for each chunk
#   page_stored KEY VALUE        the web views' local storage on disk holds KEY = VALUE

source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
# Stops the run: a step the rest depends on did not happen.
abort() {
  echo "  FAIL  $*"
  failures=$((failures + 1))
  declare -F show_diagnostics >/dev/null && show_diagnostics
  exit 1
}

world_prepare() {
  local work="$1" quilm="$2" recogniser="$3" fixtures="$4"
  world_dir="$work"
  app_dir="$work/app"
  bin_dir="$app_dir/resources/whisper/bin/linux-x64"
  data_dir="$work/data/com.norvalstead.quilm"
  log_file="$data_dir/logs/quilm.log"
  db_file="$data_dir/quilm.db"
  recorder_dir="$data_dir/mic-recorder"
  calls_file="$bin_dir/fake-whisper-calls.log"
  plan_file="$bin_dir/fake-whisper.json"
  program_out="$work/quilm.out"
  mkdir -p "$bin_dir" "$app_dir/resources/whisper/models" "$work/home" "$data_dir" \
    "$work/config" "$work/cache" "$work/runtime" || return 1
  chmod 700 "$work/runtime"
  cp "$quilm" "$app_dir/quilm" &&
    cp "$recogniser" "$bin_dir/whisper-cli" &&
    cp "$fixtures/for-tests-ggml-tiny.en.bin" "$app_dir/resources/whisper/models/ggml-tiny.en-q5_0.bin"
}

world_settings() {
  printf '%s\n' "$1" >"$data_dir/settings.json"
}

# world_default_settings [KEY=JSON...]: the settings file the tests start from, every
# setting at the program's default but the floating button (hidden) and those given,
# each as a JSON value (showRecordButton=true).
world_default_settings() {
  /usr/bin/python3 - "$data_dir/settings.json" "$@" <<'PY' || abort "cannot write the settings file"
import json, sys
settings = {"accentColor": "#6366f1", "allowAnalytics": True, "allowSounds": True,
            "allowAutoUpdate": True, "allowNotifications": True, "notificationType": "system",
            "showDockIcon": True, "showTrayIcon": True, "showRecordButton": False,
            "startMinimized": False, "quitOnWindowClose": False, "theme": "system",
            "liveTranscriptionEnabled": False}
for given in sys.argv[2:]:
    key, value = given.split("=", 1)
    settings[key] = json.loads(value)
with open(sys.argv[1], "w") as f:
    f.write(json.dumps(settings) + "\n")
PY
}
# world_environment: the program's whole environment in the array world_env: the desktop,
# the world's own folders and, of the caller's, only PATH.
world_environment() {
  world_env=(PATH="$PATH" LANG=C.UTF-8 DISPLAY="$DISPLAY" HOME="$world_dir/home"
    XDG_DATA_HOME="$world_dir/data" XDG_CONFIG_HOME="$world_dir/config"
    XDG_CACHE_HOME="$world_dir/cache" XDG_RUNTIME_DIR="$world_dir/runtime")
}

quilm_pid=""
quilm_start() {
  local bus=(NO_AT_BRIDGE=1)
  [[ "${world_screen_reader:-}" == 1 ]] && bus=(DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS")
  world_environment
  setsid env -i "${world_env[@]}" "${bus[@]}" "${pulse_vars[@]}" "$@" "$app_dir/quilm" \
    >>"$program_out" 2>&1 </dev/null &
  quilm_pid=$!
}

# second_start [NAME=VALUE...]: the program started again with the first one's world;
# sets second_status (its exit status, or "still running" after 20 s) and second_out.
second_start() {
  second_out="$world_dir/second.out"
  world_environment
  setsid env -i "${world_env[@]}" NO_AT_BRIDGE=1 "$@" "$app_dir/quilm" >"$second_out" 2>&1 </dev/null &
  local pid=$!
  second_gone() { ! kill -0 "$pid" 2>/dev/null; }
  if wait_until 20 second_gone; then
    wait "$pid"
    second_status=$?
  else
    kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    second_status="still running"
  fi
}
quilm_alive() { [[ -n "$quilm_pid" ]] && kill -0 "$quilm_pid" 2>/dev/null; }

stop_quilm() {
  [[ -n "$quilm_pid" ]] || return 0
  # The program leads its own process group, which its web processes join.
  xsession_stop_group "$quilm_pid"
  quilm_pid=""
}

main_window() { x_search --onlyvisible --pid "$quilm_pid" --name '^Quilm$' | head -n 1; }
main_window_up() { [[ -n "$(main_window)" ]]; }
# main_window_up that also keeps the window's id in main_window_id.
main_window_found() {
  main_window_id="$(main_window)"
  [[ -n "$main_window_id" ]]
}
is_active() { [[ "$(xdotool getactivewindow 2>/dev/null)" == "$1" ]]; }
activate() {
  timeout 10 xdotool windowactivate --sync "$1" >/dev/null 2>&1
  wait_until 5 is_active "$1"
}

target_pid=""
target_start() {
  mkfifo "$world_dir/target.in" "$world_dir/target.out" || return 1
  "$1" <"$world_dir/target.in" >"$world_dir/target.out" 2>"$world_dir/target.err" &
  target_pid=$!
  xsession_track "$target_pid"
  exec 7>"$world_dir/target.in" 8<"$world_dir/target.out"
  local ready
  # A GTK start on a machine busy with builds and other desktop tests took over 20 s; the
  # program itself is given 60 s for its start-up line.
  IFS=' ' read -r -t 60 ready target_window <&8 && [[ "$ready" == ready ]] ||
    { echo "target_start: no \"ready\" line from $1 within 60 s" >&2; return 1; }
}
target_stop() {
  [[ -n "$target_pid" ]] || return 0
  exec 7>&- 8<&-
  kill -TERM "$target_pid" 2>/dev/null
  wait "$target_pid" 2>/dev/null
  target_pid=""
}
# The target's entry text, in TARGET_TEXT.
read_target() { printf '\n' >&7 && IFS= read -r -t 5 TARGET_TEXT <&8; }
target_text_differs() { read_target && [[ "$TARGET_TEXT" != "$1" ]]; }

history_count() { sqlite3 -readonly "$db_file" "SELECT count(*) FROM transcriptions"; }
json_value() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2" 2>/dev/null; }

log_has() { grep -qF -- "$1" "$log_file" 2>/dev/null; }
# Lines of FILE after line MARK.
since() { tail -n "+$(($2 + 1))" "$1" 2>/dev/null; }
lines_of() { [[ -f "$1" ]] && wc -l <"$1" || echo 0; }
new_log_has() { since "$log_file" "$log_mark" | grep -qF -- "$1"; }

world_end() {
  stop_quilm
  target_stop
  pulse_stop "$world_dir/pulse" 2>/dev/null
  xsession_cleanup
  if [[ "${QUILM_E2E_KEEP:-}" == 1 ]]; then echo "kept $world_dir"; else rm -rf "$world_dir"; fi
  exit "$1"
}
world_tails() {
  echo "--- last lines of the log file"
  tail -n 30 "$log_file" 2>/dev/null
  echo "--- last lines of the program's output"
  tail -n 30 "$program_out" 2>/dev/null
}

write_plan() { printf '%s\n' "$1" >"$plan_file"; }

# WebKit writes a page's local storage to its SQLite file a moment after the page set it
# (each value UTF-16 text); a restart before then starts without it.
page_stored() {
  local file
  for file in "$data_dir"/*/localstorage/*.localstorage; do
    /usr/bin/python3 - "$file" "$1" "$2" 2>/dev/null <<'PY' && return 0
import sqlite3, sys
db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
row = db.execute("SELECT value FROM ItemTable WHERE key = ?", (sys.argv[2],)).fetchone()
sys.exit(0 if row and bytes(row[0]).decode("utf-16-le") == sys.argv[3] else 1)
PY
  done
  return 1
}
