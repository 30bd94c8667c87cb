#!/usr/bin/env bash
# The update path of the installed program, as a user meets it: the program installed by
# scripts/install, a release made by scripts/package, an HTTPS update server with its own
# certificate authority. It runs in a private network and mount namespace where the
# update host's name resolves to the local server (a bind-mounted /etc/hosts) and the
# test authority is the system's trusted store (a bind-mounted /etc/ssl/certs); the
# program itself is unchanged and knows nothing of the test.
#
# Cases, each a fresh start of the installed program:
#   1. the same version offered: no notice; the three X-Quilm headers reach the server;
#   2. an older version offered: no notice;
#   3. the first endpoint failing, the second offering a newer release whose signature is
#      for other bytes: the notice shows, Install fails, the old program stays;
#   4. a correctly signed package with a member escaping the program folder: refused,
#      nothing written outside, the old program stays;
#   5. a correctly signed newer release: Install downloads and installs it and the
#      program comes back as the new version (its start-up line), from the new files;
#      the replaced folder is removed once it has started.
#
# Usage: update_desktop.sh --old DIR --next DIR --key SECRET --pubkey PUBLIC --probe FILE
#   DIR: program builds (quilm and a CMakeCache.txt naming version and key) of the
#   installed release and of the newer one, both trusting the test key pair.
# QUILM_UPDATE_KEEP=1 keeps the temporary folder (screenshots, logs).
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
old="" next="" key="" pubkey="" probe=""
args=("$@")
while (($#)); do
  case "$1" in
    --old) old="$2"; shift 2 ;;
    --next) next="$2"; shift 2 ;;
    --key) key="$2"; shift 2 ;;
    --pubkey) pubkey="$2"; shift 2 ;;
    --probe) probe="$2"; shift 2 ;;
    *) echo "update_desktop.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
for f in "$old/quilm" "$next/quilm" "$key" "$pubkey" "$probe"; do
  [[ -e "$f" ]] || { echo "update_desktop.sh: missing $f" >&2; exit 2; }
done

if [[ -z "${QUILM_UPDATE_TEST_NAMESPACE:-}" ]]; then
  exec unshare --net --mount env QUILM_UPDATE_TEST_NAMESPACE=1 bash "$0" "${args[@]}"
fi

source "$root/tests/support/checks.sh"
abort() { fail "$*"; exit 1; }

work="$(mktemp -d "${TMPDIR:-/tmp}/quilm-update-test.XXXXXX")"
server_pid=""
quilm_pid=""
stop_quilm() {
  [[ -n "$quilm_pid" ]] || return 0
  xsession_stop_group "$quilm_pid"
  quilm_pid=""
}
cleanup() {
  stop_quilm
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  xsession_cleanup
  if [[ -n "${QUILM_UPDATE_KEEP:-}" ]]; then echo "kept $work"; else rm -rf "$work"; fi
  echo "$((failures == 0 ? 1 : 0)) passed, $((failures == 0 ? 0 : 1)) failed"
  exit $((failures == 0 ? 0 : 1))
}
source "$root/tests/support/xsession.sh"

# --- the namespace: network, name, certificate authority --------------------------------
echo "== network namespace"
ip link set lo up || abort "cannot bring up the loopback device"
host="downloads.norvalstead.com"
cd "$work" || exit 1
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
  -subj "/CN=Quilm update test CA" >/dev/null 2>&1 || abort "cannot make the test CA"
openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "/CN=$host" \
  >/dev/null 2>&1 || abort "cannot make the server key"
printf 'subjectAltName=DNS:%s\n' "$host" >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem \
  -days 2 -extfile server.ext >/dev/null 2>&1 || abort "cannot sign the server certificate"
printf '127.0.0.1 localhost %s\n::1 localhost\n' "$host" >hosts
mkdir certs && cp ca.pem certs/ca-certificates.crt && openssl rehash certs >/dev/null 2>&1
mount --bind hosts /etc/hosts || abort "cannot bind /etc/hosts"
mount --bind certs /etc/ssl/certs || abort "cannot bind /etc/ssl/certs"
pass "$host is 127.0.0.1 here, and only the test CA is trusted"

docs="$work/docs"
mkdir -p "$docs/update/quilm-downloads" "$docs/quilm-downloads"
requests="$work/requests.jsonl"
: >"$requests"
python3 "$here/update_server.py" "$docs" server.pem server.key "$requests" >server.out 2>&1 &
server_pid=$!
trap cleanup EXIT
wait_until 60 grep -q ready server.out || abort "the update server did not start within 60 s: $(cat server.out)"
pass "update server on https://$host"

# --- the installed program --------------------------------------------------------------
echo "== install"
home="$work/home"
data="$home/.local/share"
prefix="$home/.local"
HOME="$home" XDG_DATA_HOME="$data" "$root/scripts/install" --build "$old" --prefix "$prefix" \
  >install.out 2>&1 || abort "scripts/install failed: $(cat install.out)"
program="$prefix/lib/quilm"
check "program folder $program with the executable" test -x "$program/quilm"
check "desktop entry starts the installed program" \
  grep -qx "Exec=\"$program/quilm\"" "$data/applications/com.norvalstead.quilm.desktop"
cmp -s "$program/quilm" "$old/quilm" || abort "the installed executable is not the old build"

xsession_start --wm || abort "no X session"
# xsession_start set its own EXIT trap; ours runs its clean-up too.
trap cleanup EXIT
log_file="$data/com.norvalstead.quilm/logs/quilm.log"
mkdir -p "$work/runtime" && chmod 0700 "$work/runtime"

start_quilm() {
  setsid env -i PATH="$PATH" LANG=C.UTF-8 DISPLAY="$DISPLAY" HOME="$home" \
    XDG_DATA_HOME="$data" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
    XDG_RUNTIME_DIR="$work/runtime" NO_AT_BRIDGE=1 \
    "$program/quilm" >>"$work/program.out" 2>&1 </dev/null &
  quilm_pid=$!
}
log_lines() { [[ -f "$log_file" ]] && wc -l <"$log_file" || echo 0; }
new_log_has() { tail -n "+$(($1 + 1))" "$log_file" 2>/dev/null | grep -qF -- "$2"; }
requested() { tail -n "+$(($1 + 1))" "$requests" | grep -q "\"path\": \"$2\""; }
request_lines() { wc -l <"$requests"; }
main_window() { x_search --onlyvisible --name '^Quilm$' | head -n 1; }
main_window_up() { [[ -n "$(main_window)" ]]; }
# The notice's corner of the main window, as toast_probe reports it.
toast_state() {
  local id geometry x y w h
  id="$(main_window)"
  [[ -n "$id" ]] || { echo "no-window"; return; }
  geometry="$(xwininfo -id "$id")"
  x="$(awk '/Absolute upper-left X/ {print $4}' <<<"$geometry")"
  y="$(awk '/Absolute upper-left Y/ {print $4}' <<<"$geometry")"
  w="$(awk '/Width:/ {print $2}' <<<"$geometry")"
  h="$(awk '/Height:/ {print $2}' <<<"$geometry")"
  "$probe" toast $((x + w - 560)) $((y + h - 110)) 560 110
}
toast_shown() { toast_state | grep -qx toast; }
no_toast() { ! toast_shown; }
install_button() { toast_state | awk '/^install/ {print $2, $3}'; }
has_install_button() { [[ -n "$(install_button)" ]]; }
no_install_button() { [[ -z "$(install_button)" ]]; }
shot() { "$probe" shot "$work/$1.png"; }

# release VERSION PACKAGE SIGNATURE: the description both endpoints serve.
describe() {
  node -e '
const [version, url, signature] = process.argv.slice(1);
process.stdout.write(JSON.stringify({ version, notes: "test release", pub_date: "2026-12-15T08:00:00Z",
  platforms: { "linux-x86_64": { url, signature } } }));
' "$1" "https://$host/quilm-downloads/$2" "$(base64 -w0 "$3")"
}
offer() {
  describe "$@" >"$docs/quilm-downloads/latest.json"
  cp "$docs/quilm-downloads/latest.json" "$docs/update/quilm-downloads/latest.json"
}

# Starts the program and waits for its start-up line and its update check.
run_case() {
  local name="$1"
  echo "== $name"
  log_mark="$(log_lines)"
  request_mark="$(request_lines)"
  start_quilm
  wait_until 60 new_log_has "$log_mark" "[startup] Quilm" || abort "no start-up line"
  wait_until 30 main_window_up || abort "no main window"
  wait_until 30 requested "$request_mark" "/update/quilm-downloads/latest.json" ||
    abort "the program never asked the first endpoint"
}

# --- 1. up to date ----------------------------------------------------------------------
: >"$work/nothing.tar.gz"
offer 4.7.67 nothing.tar.gz "$work/nothing.tar.gz"
run_case "the same version offered"
sleep 3
check "no notice for the running version" no_toast
shot up-to-date
install_id="$(cat "$data/com.norvalstead.quilm/install_id")"
first="$(tail -n "+$((request_mark + 1))" "$requests" | head -n 1)"
check "the X-Quilm headers reach the server" node -e '
const r = JSON.parse(process.argv[1]);
const want = { "x-quilm-install": process.argv[2], "x-quilm-version": "4.7.67", "x-quilm-platform": "linux" };
process.exit(JSON.stringify(r.headers, Object.keys(want).sort()) === JSON.stringify(want, Object.keys(want).sort()) ? 0 : 1);
' "$first" "$install_id"
second_not_asked() { ! requested "$request_mark" "/quilm-downloads/latest.json"; }
check "the second endpoint is not asked once the first answered" second_not_asked
stop_quilm

# --- 2. older release -------------------------------------------------------------------
offer 4.7.60 nothing.tar.gz "$work/nothing.tar.gz"
run_case "an older version offered"
sleep 3
check "no notice for an older version" no_toast
stop_quilm

# --- the newer release ------------------------------------------------------------------
mkdir -p "$work/release"
"$root/scripts/package" --key "$key" --pubkey "$pubkey" --build "$next" --out "$work/release" \
  --url "https://$host/quilm-downloads/quilm-4.7.68-linux-x86_64.tar.gz" --notes "test release" \
  >package.out 2>&1 || abort "scripts/package failed: $(cat package.out)"
package="quilm-4.7.68-linux-x86_64.tar.gz"
cp "$work/release/$package" "$docs/quilm-downloads/"
check "scripts/package wrote the description" grep -q '"version": "4.7.68"' "$work/release/latest.json"

# The Install button where it stands still: the notice slides in, and a click at where
# the button was a moment before can miss it. Its place is in install_at.
install_button_settled() {
  local before
  before="$(install_button)"
  [[ -n "$before" ]] || return 1
  sleep 0.2
  install_at="$(install_button)"
  [[ "$install_at" == "$before" ]]
}
# press_install NAME: clicks Install once the notice offers it and has settled; a click
# the button did not take (it is still there 5 s later) is made again, three times at most.
press_install() {
  wait_until 20 has_install_button || { shot "$1-no-notice"; return 1; }
  shot "$1-notice"
  local tries
  for tries in 1 2 3; do
    wait_until 10 install_button_settled || { shot "$1-unsettled"; return 1; }
    read -r bx by <<<"$install_at"
    xdotool mousemove "$bx" "$by" click 1
    wait_until 5 no_install_button && return 0
  done
  shot "$1-not-taken"
  return 1
}

# --- 3. first endpoint failing, bad signature -------------------------------------------
echo "/update/quilm-downloads/latest.json" >"$docs/.fail"
printf 'other bytes\n' >"$work/other"
minisign -S -s "$key" -m "$work/other" -x "$work/other.minisig" >/dev/null 2>&1
offer 4.7.68 "$package" "$work/other.minisig"
run_case "first endpoint failing, second offering a package with a bad signature"
check "the notice shows the release of the second endpoint" press_install bad-signature
check "the package was downloaded" wait_until 20 requested "$request_mark" "/quilm-downloads/$package"
check "the signature is refused" wait_until 20 new_log_has "$log_mark" \
  "refused: the package's signature does not match the package"
sleep 1
shot bad-signature-failed
check "the notice stays, showing the failure" toast_shown
check "Install is gone" no_install_button
check "the old program runs on" kill -0 "$quilm_pid"
check "the installed program is unchanged" cmp -s "$program/quilm" "$old/quilm"
stop_quilm
rm -f "$docs/.fail"

# --- 4. member escaping the folder ------------------------------------------------------
python3 - "$work/escaping.tar.gz" <<'PY'
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz") as t:
    for name, data, mode in (("./quilm", b"#!/bin/sh\n", 0o755), ("../escaped", b"x", 0o644)):
        info = tarfile.TarInfo(name)
        info.size, info.mode = len(data), mode
        t.addfile(info, io.BytesIO(data))
PY
cp "$work/escaping.tar.gz" "$docs/quilm-downloads/"
minisign -S -s "$key" -m "$work/escaping.tar.gz" -x "$work/escaping.minisig" >/dev/null 2>&1
offer 4.7.68 escaping.tar.gz "$work/escaping.minisig"
run_case "a package with a member escaping the program folder"
check "the notice offers the release" press_install escaping
check "the package is refused" wait_until 20 new_log_has "$log_mark" "would land outside the program folder"
check "nothing was written outside" test ! -e "$prefix/lib/escaped"
check "no staging folder is left" test ! -e "$program.staging"
check "the installed program is unchanged" cmp -s "$program/quilm" "$old/quilm"
stop_quilm

# --- 5. the update ----------------------------------------------------------------------
cp "$work/release/latest.json" "$docs/quilm-downloads/latest.json"
cp "$work/release/latest.json" "$docs/update/quilm-downloads/latest.json"
echo "/quilm-downloads/$package" >"$docs/.slow"
run_case "a newer, correctly signed release"
check "the notice offers 4.7.68" press_install update
first_pid="$quilm_pid"
downloading() { toast_shown && no_install_button; }
check "the notice shows the download, without Install" wait_until 10 downloading
shot update-progress
check "the package was downloaded" wait_until 20 requested "$request_mark" "/quilm-downloads/$package"
check "the program comes back as 4.7.68" wait_until 60 new_log_has "$log_mark" "[startup] Quilm 4.7.68"
check "the installed executable is the new build" cmp -s "$program/quilm" "$next/quilm"
runs_installed() { [[ "$(readlink "/proc/$first_pid/exe")" == "$program/quilm" ]]; }
check "the restart ran the new executable in place" runs_installed
check "the replaced program is removed once the new one started" \
  wait_until 20 test ! -e "$program.previous"
check "the installed mark is kept" test -f "$program/.quilm-installed"
wait_until 30 main_window_up
sleep 7
shot updated
check "the new version finds itself up to date" no_toast
# The About page, for whoever looks at the kept screenshots.
window_origin="$(xwininfo -id "$(main_window)" | awk '/Absolute upper-left/ {printf "%s ", $4}')"
read -r wx wy <<<"$window_origin"
xdotool mousemove $((wx + 138)) $((wy + 236)) click 1
sleep 1
shot about
stop_quilm
