#!/usr/bin/env bash
# An isolated PulseAudio server for tests, with a virtual microphone: a null sink whose
# monitor is the default source, so whatever is played into the sink is what a capture of
# the default source hears. The server lives in a folder of its own (runtime, state,
# socket, cookie, client config), never touches the user's own server or home, and ends
# when its owner process ends even if nobody stops it.
#
# As a command:
#   pulse.sh start DIR [RATE] [CHANNELS] [FORMAT] [OWNER_PID]
#       Starts a server in DIR (an existing empty folder, or created), the sink in the given
#       spec (defaults 16000 1 s16le; FORMAT as PulseAudio names it: s16le, float32le, s32le,
#       u8, s24le, ...). Prints the client environment, one NAME=VALUE a line.
#       OWNER_PID defaults to the parent of this script.
#   pulse.sh env DIR               prints the client environment again
#   pulse.sh play DIR FILE.wav     plays the file into the virtual microphone and waits (at most
#                                  its length and 30 s more)
#   pulse.sh kill DIR              ends the server abruptly (a server that dies)
#   pulse.sh pause DIR             stops the server (SIGSTOP): alive, but it answers nothing
#   pulse.sh resume DIR            lets a paused server go on (SIGCONT)
#   pulse.sh stop DIR              ends the server and removes DIR
# Sourced, the same operations are the functions pulse_start, pulse_env, pulse_play,
# pulse_kill, pulse_pause, pulse_resume and pulse_stop.

pulse_env() {
  local dir="$1"
  echo "PULSE_SERVER=unix:$dir/native"
  echo "PULSE_COOKIE=$dir/cookie"
  echo "PULSE_CLIENTCONFIG=$dir/client.conf"
}

# Runs a PulseAudio client tool against the server in DIR only.
pulse_client() {
  local dir="$1"
  shift
  env HOME="$dir" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir" \
    PULSE_SERVER="unix:$dir/native" PULSE_COOKIE="$dir/cookie" \
    PULSE_CLIENTCONFIG="$dir/client.conf" "$@"
}

pulse_start() {
  local dir="$1" rate="${2:-16000}" channels="${3:-1}" format="${4:-s16le}"
  local owner="${5:-$PPID}"
  mkdir -p "$dir" || return 1
  dir="$(cd "$dir" && pwd)"
  chmod 700 "$dir"
  touch "$dir/.quilm-pulse"
  mkdir -p "$dir/runtime" "$dir/state" "$dir/config"
  echo "autospawn = no" >"$dir/client.conf"
  cat >"$dir/server.pa" <<PA
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=quilm_mic rate=$rate channels=$channels format=$format
set-default-sink quilm_mic
set-default-source quilm_mic.monitor
PA
  env -i PATH="$PATH" HOME="$dir" XDG_CONFIG_HOME="$dir/config" XDG_RUNTIME_DIR="$dir" \
    PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" \
    PULSE_COOKIE="$dir/cookie" PULSE_CLIENTCONFIG="$dir/client.conf" \
    pulseaudio -n -F "$dir/server.pa" --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --disable-shm=yes --realtime=no --high-priority=no \
    --log-target="file:$dir/server.log" </dev/null >/dev/null 2>&1 &
  local server=$!
  echo "$server" >"$dir/server.pid"
  # Ends the server when the owner goes, so a test that dies leaves nothing behind.
  (
    trap '' HUP
    while pulse_alive "$owner" && pulse_alive "$server"; do sleep 0.5; done
    kill "$server" 2>/dev/null
  ) </dev/null >/dev/null 2>&1 &
  echo "$!" >"$dir/watchdog.pid"

  local tries=0
  until [[ -S "$dir/native" ]] && pulse_client "$dir" pactl info >/dev/null 2>&1; do
    tries=$((tries + 1))
    if ((tries > 100)) || ! pulse_alive "$server"; then
      echo "pulse.sh: the server did not start; its log:" >&2
      cat "$dir/server.log" >&2 2>/dev/null
      pulse_stop "$dir"
      return 1
    fi
    sleep 0.1
  done

  # A null sink that no client asks for a short latency renders in blocks of two seconds,
  # and its monitor hands a new record stream nothing until the current block ends: a
  # recording could hear nothing for up to two seconds, where a real microphone delivers
  # at once. A reader of the monitor asking for 10 ms keeps the sink rendering in short
  # blocks for the server's whole life; the server counts as started once that reader
  # has had its first bytes. The reader ends with the server.
  (
    pulse_client "$dir" parec --latency-msec=10 --device=quilm_mic.monitor </dev/null 2>/dev/null |
      { head -c 1 >"$dir/keeper.ready" && exec cat; }
  ) </dev/null >/dev/null 2>&1 &
  tries=0
  until [[ -s "$dir/keeper.ready" ]]; do
    tries=$((tries + 1))
    if ((tries > 100)); then
      echo "pulse.sh: the monitor of the virtual microphone gave nothing within 10 s" >&2
      pulse_stop "$dir"
      return 1
    fi
    sleep 0.1
  done
  pulse_env "$dir"
}

# Plays FILE, waiting at most its length and 30 s more.
pulse_play() {
  local dir="$1" file="$2" seconds limit status
  seconds="$(soxi -D "$file" 2>/dev/null)"
  limit=$((${seconds%.*} + 30))
  pulse_client "$dir" timeout "$limit" paplay --device=quilm_mic "$file"
  status=$?
  ((status != 124)) || echo "pulse.sh: paplay did not finish playing $file within $limit s" >&2
  return "$status"
}

# True while the process runs; a zombie that its new parent has not reaped yet counts as
# ended.
pulse_alive() {
  local state
  state="$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" || return 1
  [[ -n "$state" && "$state" != Z ]]
}

# Waits up to TENTHS tenths of a second for the process to end.
pulse_wait_gone() {
  local pid="$1" tenths="${2:-50}" i
  for i in $(seq "$tenths"); do
    pulse_alive "$pid" || return 0
    sleep 0.1
  done
  return 1
}

pulse_kill() {
  local dir="$1" pid
  pid="$(cat "$dir/server.pid" 2>/dev/null)" || return 0
  [[ -n "$pid" ]] || return 0
  kill -KILL "$pid" 2>/dev/null
  pulse_wait_gone "$pid"
}

pulse_pause() {
  local pid
  pid="$(cat "$1/server.pid" 2>/dev/null)" && [[ -n "$pid" ]] && kill -STOP "$pid"
}

pulse_resume() {
  local pid
  pid="$(cat "$1/server.pid" 2>/dev/null)" && [[ -n "$pid" ]] && kill -CONT "$pid"
}

pulse_stop() {
  local dir="$1" pid
  [[ -f "$dir/.quilm-pulse" ]] || return 0
  pulse_resume "$dir" 2>/dev/null
  pid="$(cat "$dir/watchdog.pid" 2>/dev/null)"
  [[ -n "$pid" ]] && kill "$pid" 2>/dev/null
  pid="$(cat "$dir/server.pid" 2>/dev/null)"
  if [[ -n "$pid" ]] && pulse_alive "$pid"; then
    # The server takes over a second to shut down cleanly; its state is thrown away
    # anyway, so it gets a short grace period.
    kill -TERM "$pid" 2>/dev/null
    pulse_wait_gone "$pid" 3 || { kill -KILL "$pid" 2>/dev/null; pulse_wait_gone "$pid"; }
  fi
  rm -rf "$dir"
}

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
  command="${1:-}"
  shift || true
  case "$command" in
    start) pulse_start "$@" ;;
    env) pulse_env "$@" ;;
    play) pulse_play "$@" ;;
    kill) pulse_kill "$@" ;;
    pause) pulse_pause "$@" ;;
    resume) pulse_resume "$@" ;;
    stop) pulse_stop "$@" ;;
    *)
      echo "usage: pulse.sh start|env|play|kill|pause|resume|stop DIR ..." >&2
      exit 2
      ;;
  esac
fi
