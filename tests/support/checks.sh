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

# What a desktop test needs before it starts; each exits 2 (the test cannot run here) with
# the script's NAME and what is missing.
# require_programs NAME FILE...: built programs.
require_programs() {
  local name="$1" program
  shift
  for program in "$@"; do
    [[ -x "$program" ]] || { echo "$name: not built: $program" >&2; exit 2; }
  done
}
# require_files NAME DIR FILE...: files in DIR.
require_files() {
  local name="$1" dir="$2" file
  shift 2
  for file in "$@"; do
    [[ -f "$dir/$file" ]] || { echo "$name: missing $dir/$file" >&2; exit 2; }
  done
}
# require_tools NAME TOOL...: installed commands.
require_tools() {
  local name="$1" tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "$name: $tool is not installed" >&2; exit 2; }
  done
}
# require_screen_reader NAME: the accessibility bus and Python's bindings to it.
require_screen_reader() {
  require_tools "$1" /usr/libexec/at-spi-bus-launcher
  /usr/bin/python3 -c 'import gi; gi.require_version("Atspi", "2.0")' 2>/dev/null ||
    { echo "$1: python3-gi with gir1.2-atspi-2.0 is not installed" >&2; exit 2; }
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
