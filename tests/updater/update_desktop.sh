#!/usr/bin/env bash
# The update path of the installed program, as a user meets it: the program installed by
# scripts/install, a release made by scripts/package, an HTTPS update server with its own
# certificate authority. It runs in a private network and mount namespace where the
# update host's name resolves to the local server (a bind-mounted /etc/hosts) and the
# test authority is the system's trusted store (a bind-mounted /etc/ssl/certs); the
# program itself is unchanged and knows nothing of the test.
#
# The notice and the pages are read as a screen reader reads them (tests/e2e/screen_reader.py
# over the accessibility bus of a session bus of the test's own), so a control is known by
# its role and name, never by a colour in a corner of the window: the first-run welcome's
# "Start using Quilm" button has the Install button's colour and sits where the notice
# appears, and a click meant for Install that found it ended the welcome instead.
#
# Cases, each a fresh start of the installed program:
#   1. the same version offered: no notice; the three X-Quilm headers reach the server;
#   2. an older version offered: no notice;
#   3. a build folder (no mark of scripts/install) with a newer release offered: nothing
#      is asked or offered, and one "[update]" line says why;
#   4. the first endpoint failing, the second offering a newer release whose signature is
#      for other bytes: the notice shows, Install fails, the old program stays;
#   5. a replay: the old release's correctly signed package offered as 4.7.99: refused
#      for its signed comment, the old program runs on and starts again as 4.7.67;
#   6. correctly signed packages that must not be unpacked: a member escaping the program
#      folder, a chain of links leading out, a member everyone may write, a size bomb, a
#      read-only folder: each refused, nothing written outside, no staging folder left,
#      the old program stays;
#   7. the first endpoint's description nesting 100,000 arrays deep (a valid entry of the
#      newer release in it), the second a correctly signed newer release: the first is
#      invalid, the program lives, Install downloads and installs the second's and the
#      program comes back as the new version (its start-up line), from the new files; the
#      replaced folder is removed once it has started; its About page shows 4.7.68.
#
# Usage: update_desktop.sh --old DIR --next DIR --key SECRET --pubkey PUBLIC --probe FILE
#   DIR: program builds (quilm and a CMakeCache.txt naming version and key) of the
#   installed release and of the newer one, both trusting the test key pair.
# QUILM_UPDATE_KEEP=1 keeps the temporary folder (screenshots, logs).
set -uo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"

source "$root/tests/support/desktop_test.sh"
desktop_test_args update_desktop.sh own-program old next key pubkey probe -- "$@"
desktop_test_tools Xvfb openbox dbus-run-session minisign openssl python3 node xdotool xwininfo
require_screen_reader update_desktop.sh

if [[ -z "${QUILM_UPDATE_TEST_NAMESPACE:-}" ]]; then
  exec unshare --net --mount env QUILM_UPDATE_TEST_NAMESPACE=1 \
    dbus-run-session -- bash "$0" "$@"
fi
# The pages are read through the accessibility bus of this run's session bus, which the
# desktop's start brings up.
source "$root/tests/e2e/screen.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/quilm-update-test.XXXXXX")"
server_pid="" log_file="" requests=""
# Where the run stopped (abort and desktop_test_end show it): the program's own lines and
# what the screen reader finds.
show_diagnostics() {
  echo "--- program log (last 60 lines)"
  tail -n 60 "$log_file" 2>/dev/null
  echo "--- program output (last 40 lines)"
  tail -n 40 "$work/program.out" 2>/dev/null
  echo "--- update server requests (last 10)"
  tail -n 10 "$requests" 2>/dev/null
  echo "--- what a screen reader finds"
  screen dump 2>/dev/null | head -n 60
}
cleanup() {
  local status=$?
  stop_quilm
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  xsession_cleanup
  if [[ -n "${QUILM_UPDATE_KEEP:-}" ]]; then echo "kept $work"; else rm -rf "$work"; fi
  exit "$status"
}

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
# Stopped with the X session too, should that fail to start.
xsession_track "$server_pid"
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

desktop_test_desktop
log_file="$data/com.norvalstead.quilm/logs/quilm.log"
mkdir -p "$work/runtime" && chmod 0700 "$work/runtime"

# start_quilm [EXECUTABLE]: the installed program unless another is given.
start_quilm() {
  setsid env -i PATH="$PATH" LANG=C.UTF-8 DISPLAY="$DISPLAY" HOME="$home" \
    XDG_DATA_HOME="$data" XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" \
    XDG_RUNTIME_DIR="$work/runtime" DBUS_SESSION_BUS_ADDRESS="$DBUS_SESSION_BUS_ADDRESS" \
    "${1:-$program/quilm}" >>"$work/program.out" 2>&1 </dev/null &
  quilm_pid=$!
}
log_lines() { [[ -f "$log_file" ]] && wc -l <"$log_file" || echo 0; }
new_log_has() { tail -n "+$(($1 + 1))" "$log_file" 2>/dev/null | grep -qF -- "$2"; }
requested() { tail -n "+$(($1 + 1))" "$requests" | grep -q "\"path\": \"$2\""; }
request_lines() { wc -l <"$requests"; }
# The main window by its name alone: an update restarts the program in place.
main_window() { x_search --onlyvisible --name '^Quilm$' | head -n 1; }
main_window_up() { [[ -n "$(main_window)" ]]; }
lacks() { screen lacks "$1"; }
# The notice is a notification node whose texts the accessibility bus does not carry; its
# state shows in its controls: Install, Not now and the close button while it offers a
# release, none while it downloads or installs, only the close button after a failure.
# Each state is read from one walk of the tree, so a probe stays short on a loaded machine.
tree() { screen dump 2>/dev/null; }
has_node() { grep -qF -- "$1" <<<"$2"; }
notice_shown() { has_node "[notification]" "$(tree)"; }
no_notice() { ! notice_shown; }
# The notice's Install button: "X Y" of its centre.
install_button() { screen find "push button" Install 0 | awk '{print $1, $2}'; }
no_install_button() { ! has_node "[push button] Install " "$(tree)"; }
notice_downloading() {
  local t
  t="$(tree)"
  has_node "[notification]" "$t" && ! has_node "[push button] Install " "$t" &&
    ! has_node "[push button] Dismiss update notification " "$t"
}
notice_failed() {
  local t
  t="$(tree)"
  has_node "[push button] Dismiss update notification " "$t" &&
    ! has_node "[push button] Install " "$t" && ! has_node "[push button] Not now " "$t"
}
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

# run_case NAME [EXECUTABLE]: starts the program and waits for its start-up line and its
# main window; start_case, then its update check of the first endpoint.
start_case() {
  echo "== $1"
  log_mark="$(log_lines)"
  request_mark="$(request_lines)"
  start_quilm "${2:-}"
  wait_until 60 new_log_has "$log_mark" "[startup] Quilm" || abort "no start-up line"
  wait_until 30 main_window_up || abort "no main window"
}
run_case() {
  start_case "$@"
  wait_until 30 requested "$request_mark" "/update/quilm-downloads/latest.json" ||
    abort "the program never asked the first endpoint"
}

# --- 1. up to date ----------------------------------------------------------------------
: >"$work/nothing.tar.gz"
offer 4.7.67 nothing.tar.gz "$work/nothing.tar.gz"
run_case "the same version offered"
# The check has ended once the program logs that it found nothing newer; a notice would
# show then.
check "the log says the running version is the newest" wait_until 30 new_log_has "$log_mark" \
  "[update] no newer release: https://$host/update/quilm-downloads/latest.json offers 4.7.67, and 4.7.67 runs"
check "no notice for the running version" no_notice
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
check "the log says the older version is not newer" wait_until 30 new_log_has "$log_mark" \
  "[update] no newer release: https://$host/update/quilm-downloads/latest.json offers 4.7.60, and 4.7.67 runs"
check "no notice for an older version" no_notice
stop_quilm

# --- the newer release ------------------------------------------------------------------
mkdir -p "$work/release"
"$root/scripts/package" --key "$key" --pubkey "$pubkey" --build "$next" --out "$work/release" \
  --url "https://$host/quilm-downloads/quilm-4.7.68-linux-x86_64.tar.gz" --notes "test release" \
  >package.out 2>&1 || abort "scripts/package failed: $(cat package.out)"
package="quilm-4.7.68-linux-x86_64.tar.gz"
cp "$work/release/$package" "$docs/quilm-downloads/"
check "scripts/package wrote the description" grep -q '"version": "4.7.68"' "$work/release/latest.json"
serve_release() {
  cp "$work/release/latest.json" "$docs/quilm-downloads/latest.json"
  cp "$work/release/latest.json" "$docs/update/quilm-downloads/latest.json"
}

# The Install button where it stands still (the notice slides in over 300 ms): its centre
# twice the same, kept in install_at.
install_button_settled() {
  local before
  before="$(install_button)"
  [[ -n "$before" ]] || return 1
  sleep 0.2
  install_at="$(install_button)"
  [[ "$install_at" == "$before" ]]
}
# press_install NAME: clicks Install once the notice offers it and stands still; the
# button goes once the page has taken the click.
press_install() {
  wait_until 30 install_button_settled || { shot "$1-no-notice"; return 1; }
  shot "$1-notice"
  read -r bx by <<<"$install_at"
  xdotool mousemove --sync "$bx" "$by" click 1
  wait_until 10 no_install_button || { shot "$1-not-taken"; return 1; }
}
program_unchanged() { cmp -s "$program/quilm" "$old/quilm"; }

# --- 3. a build folder ------------------------------------------------------------------
serve_release
start_case "a build folder with a newer release offered" "$old/quilm"
check "the build folder is offered nothing, and the log says why" wait_until 30 new_log_has \
  "$log_mark" "[update] no update is offered: $old was not installed by scripts/install"
check "no endpoint is asked" test "$(request_lines)" = "$request_mark"
check "no notice" no_notice
stop_quilm

# --- 4. first endpoint failing, bad signature -------------------------------------------
echo "/update/quilm-downloads/latest.json" >"$docs/.fail"
printf 'other bytes\n' >"$work/other"
minisign -S -s "$key" -m "$work/other" -x "$work/other.minisig" >/dev/null 2>&1
offer 4.7.68 "$package" "$work/other.minisig"
run_case "first endpoint failing, second offering a package with a bad signature"
check "the notice shows the release of the second endpoint" press_install bad-signature
check "the package was downloaded" wait_until 20 requested "$request_mark" "/quilm-downloads/$package"
check "the signature is refused" wait_until 20 new_log_has "$log_mark" \
  "refused: the package's signature does not match the package"
check "the notice shows the failure, with only its close button" wait_until 20 notice_failed
shot bad-signature-failed
check "the old program runs on" kill -0 "$quilm_pid"
check "the installed program is unchanged" program_unchanged
stop_quilm
rm -f "$docs/.fail"

# --- 5. the old release replayed as a newer one -----------------------------------------
mkdir -p "$work/replay"
old_package="quilm-4.7.67-linux-x86_64.tar.gz"
"$root/scripts/package" --key "$key" --pubkey "$pubkey" --build "$old" --out "$work/replay" \
  --url "https://$host/quilm-downloads/$old_package" >package-old.out 2>&1 ||
  abort "scripts/package failed for the old build: $(cat package-old.out)"
cp "$work/replay/$old_package" "$docs/quilm-downloads/"
offer 4.7.99 "$old_package" "$work/replay/$old_package.minisig"
run_case "the old release's signed package offered as 4.7.99"
check "the notice offers it, and Install is pressed" press_install replay
check "the package is refused for what was signed" wait_until 30 new_log_has "$log_mark" \
  "[update] 4.7.99 refused: the package is signed as \"quilm 4.7.67 linux-x86_64 $old_package\", but \"quilm 4.7.99 linux-x86_64 $old_package\" was offered"
check "the notice shows the failure" wait_until 20 notice_failed
shot replay-failed
check "the old program runs on" kill -0 "$quilm_pid"
check "the installed program is unchanged" program_unchanged
stop_quilm
start_case "the old program started again"
check "it is still 4.7.67" new_log_has "$log_mark" "[startup] Quilm 4.7.67"
stop_quilm

# --- 6. packages that must not be unpacked ----------------------------------------------
# Each is signed as scripts/package signs a 4.7.68 package of that name, so only what it
# holds refuses it.
python3 - "$work" <<'PY'
import io, sys, tarfile
work = sys.argv[1]
exe = ("./quilm", b"#!/bin/sh\n", 0o755)

class Zeros(io.RawIOBase):
    """1.1 GiB of zeros, read as they are packed: well past the unpacking bound."""
    def __init__(self, n):
        self.left = n
    def readable(self):
        return True
    def readinto(self, b):
        n = min(len(b), self.left)
        b[:n] = bytes(n)
        self.left -= n
        return n

def pack(name, members):
    with tarfile.open(f"{work}/{name}", "w:gz", compresslevel=1) as t:
        for m in members:
            info = tarfile.TarInfo(m[0])
            kind = m[1] if len(m) > 3 else "file"
            if kind == "dir":
                info.type, info.mode = tarfile.DIRTYPE, m[2]
                t.addfile(info)
            elif kind == "link":
                info.type, info.linkname, info.mode = tarfile.SYMTYPE, m[2], 0o777
                t.addfile(info)
            elif kind == "zeros":
                info.size, info.mode = m[2], 0o644
                t.addfile(info, Zeros(m[2]))
            else:
                info.size, info.mode = len(m[1]), m[2]
                t.addfile(info, io.BytesIO(m[1]))

pack("escaping.tar.gz", [exe, ("../escaped", b"x", 0o644)])
pack("chain.tar.gz", [exe, ("./d", "dir", 0o755, 0), ("./d/l", "link", "..", 0),
                      ("./up", "link", "d/l/../escaped", 0)])
pack("open.tar.gz", [exe, ("./tool", b"x", 0o1777)])
pack("bomb.tar.gz", [exe, ("./resources/zeros", "zeros", 1100 * 2**20, 0)])
pack("readonly.tar.gz", [exe, ("./resources", "dir", 0o555, 0), ("./resources/x", b"x", 0o644),
                         ("../escaped", b"x", 0o644)])
PY
refusals=(
  "escaping|a member escaping the program folder|the package member ../escaped would land outside the program folder"
  "chain|a chain of links leading out|links to d/l/../escaped outside the program folder"
  "open|a member everyone may write|the package member ./tool can be written by its group or by everyone"
  "bomb|a member of 1.1 GiB|the package unpacks to more than 1073741824 bytes"
  "readonly|a read-only folder|the package member ./resources/ is a folder its owner cannot change"
)
for refusal in "${refusals[@]}"; do
  IFS='|' read -r name what error <<<"$refusal"
  [[ -s "$work/$name.tar.gz" ]] || abort "the test package $name.tar.gz was not made"
  cp "$work/$name.tar.gz" "$docs/quilm-downloads/"
  minisign -S -s "$key" -m "$work/$name.tar.gz" -x "$work/$name.minisig" \
    -t "quilm 4.7.68 linux-x86_64 $name.tar.gz" >/dev/null 2>&1
  offer 4.7.68 "$name.tar.gz" "$work/$name.minisig"
  run_case "a package with $what"
  check "Install is pressed" press_install "$name"
  check "the package is refused: $error" wait_until 60 new_log_has "$log_mark" "$error"
  check "the notice shows the failure" wait_until 20 notice_failed
  check "nothing was written outside" test ! -e "$prefix/lib/escaped"
  check "no staging folder is left" test ! -e "$program.staging"
  check "the installed program is unchanged" program_unchanged
  stop_quilm
  rm -f "$docs/quilm-downloads/$name.tar.gz"
done

# --- 7. a description too deep, then the update -----------------------------------------
serve_release
node -e '
const fs = require("fs");
const d = JSON.parse(fs.readFileSync(process.argv[1], "utf8"));
const depth = 100000;
process.stdout.write(JSON.stringify(d).slice(0, -1) + `,"extra":${"[".repeat(depth)}${"]".repeat(depth)}}`);
' "$work/release/latest.json" >"$docs/update/quilm-downloads/latest.json"
echo "/quilm-downloads/$package" >"$docs/.slow"
run_case "a description 100,000 levels deep, then a newer, correctly signed release"
check "the deep description is not a valid one" wait_until 30 new_log_has "$log_mark" \
  "/update/quilm-downloads/latest.json: the release description nests deeper than 64 levels"
check "the second endpoint is asked" wait_until 30 requested "$request_mark" "/quilm-downloads/latest.json"
check "the program lives" kill -0 "$quilm_pid"
first_pid="$quilm_pid"
check "the notice offers the second's release, and Install is pressed" press_install update
check "the notice shows the download, without controls" wait_until 20 notice_downloading
shot update-progress
check "the package was downloaded" wait_until 20 requested "$request_mark" "/quilm-downloads/$package"
check "the program comes back as 4.7.68" wait_until 60 new_log_has "$log_mark" "[startup] Quilm 4.7.68"
check "the installed executable is the new build" cmp -s "$program/quilm" "$next/quilm"
runs_installed() { [[ "$(readlink "/proc/$first_pid/exe")" == "$program/quilm" ]]; }
check "the restart ran the new executable in place" runs_installed
check "the replaced program is removed once the new one started" \
  wait_until 20 test ! -e "$program.previous"
check "the installed mark is kept" test -f "$program/.quilm-installed"
check "the new program's main window is up" wait_until 30 main_window_up
# The new program's check: the deep description again, then the second endpoint's 4.7.68.
second_asked_again() {
  [[ "$(tail -n "+$((request_mark + 1))" "$requests" | grep -c '"path": "/quilm-downloads/latest.json"')" -ge 2 ]]
}
check "the new program asks the endpoints" wait_until 30 second_asked_again
check "the log says the new version is the newest" wait_until 30 new_log_has "$log_mark" \
  "[update] no newer release: https://$host/quilm-downloads/latest.json offers 4.7.68, and 4.7.68 runs"
check "the new version finds itself up to date" no_notice
shot updated
# The About page shows the version of the program that runs.
about_at="$(screen find link About 15)" || fail "no About link on the screen"
if [[ -n "$about_at" ]]; then
  read -r ax ay _ <<<"$about_at"
  xdotool mousemove --sync "$ax" "$ay" click 1
fi
check "the About page shows Version 4.7.68" shows "Version 4.7.68" 15
check "and no other version" lacks "4.7.67"
shot about
stop_quilm

echo "== end"
desktop_test_end
