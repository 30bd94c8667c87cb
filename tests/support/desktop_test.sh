# The start that the desktop test scripts (tests/e2e/*.sh) share: their command line, the
# checks of what they need before anything starts, and their temporary world. Source it
# from bash, after setting root (the repository); it brings checks.sh, xsession.sh,
# pulse.sh and quilm_world.sh with it.
#
#   desktop_test_args NAME [OPTION...] -- ARG...
#       reads the script's command line ARG...: a build folder (default build/release),
#       whose programs are the defaults, or the programs one by one: --quilm FILE,
#       --recogniser FILE, --fixtures DIR (default tests/fixtures) and the OPTIONs this
#       script takes besides (each sets the variable named after it):
#         target      --target FILE      target_app  the paste target (tests/paste)
#         tray-watch  --tray-watch FILE  tray_watch  (tests/e2e)
#         key-holder  --key-holder FILE  key_holder  (tests/e2e)
#         probe       --probe FILE       probe       screen_probe (tests/e2e)
#         sounds      --sounds DIR       sounds      the sound files (frontend/public/sounds)
#         server      --server FILE      server      notification_server (tests/e2e)
#         old, next   --old DIR, --next DIR  old, next  program builds (quilm in each)
#         key, pubkey --key FILE, --pubkey FILE  key, pubkey  a minisign key pair
#       -h or --help prints the script's opening comment. It then checks that each program
#       is built and each fixture there, and exits 2 naming the one missing. NAME goes
#       before every such message (test_name).
#       The OPTION own-program says that the script installs program builds of its own
#       (old and next): it runs neither the built program nor the recogniser stand-in,
#       and needs no fixtures.
#       The OPTION screen-reader runs the script again on a session bus of its own, where
#       the accessibility bus lives, once the accessibility bus and Python's bindings to it
#       are known to be installed.
#   desktop_test_tools TOOL...   installed commands the test needs (exit 2 as above)
#   desktop_test_world PREFIX    a fresh temporary folder work (TMPDIR/PREFIX.XXXXXX) laid
#                                out by world_prepare; exits 1 when that fails

source "$root/tests/support/checks.sh"
source "$root/tests/support/xsession.sh"
source "$root/tests/support/pulse.sh"
source "$root/tests/support/quilm_world.sh"

desktop_test_args() {
  test_name="$1"
  shift
  local -A takes=([quilm]=1 [recogniser]=1 [fixtures]=1)
  while (($#)) && [[ "$1" != -- ]]; do
    takes[$1]=1
    shift
  done
  shift
  local args=("$@")
  build_dir="" quilm="" recogniser="" target_app="" tray_watch="" key_holder="" probe=""
  server="" sounds="" old="" next="" key="" pubkey="" fixtures="$root/tests/fixtures"
  local option variable
  while (($#)); do
    case "$1" in
      -h | --help) sed -n '2,/^set -uo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
      --*)
        option="${1#--}"
        [[ -n "${takes[$option]:-}" && "$option" != screen-reader && "$option" != own-program ]] ||
          { echo "$test_name: unknown option $1" >&2; exit 2; }
        (($# >= 2)) || { echo "$test_name: $1 needs a value" >&2; exit 2; }
        variable="${option//-/_}"
        [[ "$option" == target ]] && variable=target_app
        printf -v "$variable" '%s' "$2"
        shift 2
        ;;
      -*) echo "$test_name: unknown option $1" >&2; exit 2 ;;
      *) build_dir="$1"; shift ;;
    esac
  done
  build_dir="${build_dir:-$root/build/release}"
  : "${quilm:=$build_dir/quilm}"
  : "${recogniser:=$(find "$build_dir/tests" -name fake_whisper_cli -type f 2>/dev/null | head -n 1)}"
  : "${target_app:=$build_dir/tests/paste/paste_target}"
  : "${tray_watch:=$build_dir/tests/e2e/tray_watch}"
  : "${key_holder:=$build_dir/tests/e2e/key_holder}"
  : "${probe:=$build_dir/tests/e2e/screen_probe}"
  : "${server:=$build_dir/tests/e2e/notification_server}"
  : "${sounds:=$root/frontend/public/sounds}"

  local programs=("$quilm" "$recogniser") file
  [[ -n "${takes[own-program]:-}" ]] && programs=()
  [[ -n "${takes[old]:-}" ]] && programs+=("$old/quilm")
  [[ -n "${takes[next]:-}" ]] && programs+=("$next/quilm")
  [[ -n "${takes[target]:-}" ]] && programs+=("$target_app")
  [[ -n "${takes[tray-watch]:-}" ]] && programs+=("$tray_watch")
  [[ -n "${takes[key-holder]:-}" ]] && programs+=("$key_holder")
  [[ -n "${takes[probe]:-}" ]] && programs+=("$probe")
  [[ -n "${takes[server]:-}" ]] && programs+=("$server")
  require_programs "$test_name" "${programs[@]}"
  for file in ${takes[key]:+"$key"} ${takes[pubkey]:+"$pubkey"}; do
    [[ -f "$file" ]] || { echo "$test_name: missing $file" >&2; exit 2; }
  done
  [[ -n "${takes[own-program]:-}" ]] ||
    require_files "$test_name" "$fixtures" jfk.wav for-tests-ggml-tiny.en.bin
  [[ -n "${takes[sounds]:-}" ]] && require_files "$test_name" "$sounds" start.wav stop.wav paste.wav
  if [[ -n "${takes[screen-reader]:-}" ]]; then
    require_screen_reader "$test_name"
    if [[ -z "${QUILM_DESKTOP_TEST_BUS:-}" ]]; then
      QUILM_DESKTOP_TEST_BUS=1 exec dbus-run-session -- "$0" "${args[@]}"
    fi
  fi
  return 0
}

desktop_test_tools() { require_tools "$test_name" "$@"; }

desktop_test_world() {
  work="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")" || exit 1
  world_prepare "$work" "$quilm" "$recogniser" "$fixtures" || { rm -rf "$work"; exit 1; }
}

# desktop_test_speech SECONDS  the first SECONDS of the fixtures' speech as $speech, a file
#                              in the world to play into the virtual microphone
desktop_test_speech() {
  speech="$work/speech.wav"
  sox "$fixtures/jfk.wav" "$speech" trim 0 "$1" || abort "sox could not cut the speech fixture"
}

# The exit trap's cleanup: the world ends with the script's status. A script that has more
# to stop (a helper process) defines its own cleanup, which ends with world_end too.
cleanup() {
  local status=$?
  world_end "$status"
}

# desktop_test_desktop     the X session (Xvfb and openbox), and the accessibility bus on it
#                          where the script reads the screen (tests/e2e/screen.sh); from
#                          then on cleanup (the one above, or the script's own) runs at
#                          its exit
desktop_test_desktop() {
  xsession_start --wm || { rm -rf "$work"; exit 1; }
  trap cleanup EXIT
  [[ "${world_screen_reader:-}" != 1 ]] || screen_bus_start
}

# desktop_test_sound [RATE]  an isolated PulseAudio server at RATE Hz (default 16000) whose
#                            default source is a virtual microphone; sets pulse_vars
desktop_test_sound() {
  mapfile -t pulse_vars < <(pulse_start "$work/pulse" "${1:-16000}" 1 s16le $$)
  ((${#pulse_vars[@]})) || abort "the PulseAudio server did not start"
}

# desktop_test_end         the verdict once every case ran: the diagnostics and the count
#                          of failed checks (exit 1), or "every check held"
desktop_test_end() {
  if ((failures)); then
    declare -F show_diagnostics >/dev/null && show_diagnostics
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "every check held"
}
