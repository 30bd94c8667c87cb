#!/usr/bin/python3
"""The update path of the installed program, as a user meets it: the program installed by
scripts/install, a release made by scripts/package, an HTTPS update server with its own
certificate authority. It runs in a private network and mount namespace where the update
host's name resolves to the local server (a bind-mounted /etc/hosts) and the test
authority is the system's trusted store (a bind-mounted /etc/ssl/certs); the program
itself is unchanged and knows nothing of the test.

The notice and the pages are read as a screen reader reads them (the driver's Screen over
the accessibility bus of the desktop's own session bus), so a control is known by its
role and name, never by a colour in a corner of the window: the first-run welcome's
"Start using Quilm" button has the Install button's colour and sits where the notice
appears, and a click meant for Install that found it ended the welcome instead.

Cases, each a fresh start of the installed program:
  1. the same version offered: no notice; the three X-Quilm headers reach the server;
  2. an older version offered: no notice;
  3. a build folder (no mark of scripts/install) with a newer release offered: nothing is
     asked or offered, and one "[update]" line says why;
  4. the first endpoint failing, the second offering a newer release whose signature is
     for other bytes: the notice shows, Install fails, the old program stays;
  5. a replay: the old release's correctly signed package offered as 4.7.99: refused for
     its signed comment, the old program runs on and starts again as 4.7.67;
  6. correctly signed packages that must not be unpacked: a member escaping the program
     folder, a chain of links leading out, a member everyone may write, a size bomb, a
     read-only folder: each refused, nothing written outside, no staging folder left, the
     old program stays;
  7. the first endpoint's description nesting 100,000 arrays deep (a valid entry of the
     newer release in it), the second a correctly signed newer release: the first is
     invalid, the program lives, Install downloads and installs the second's and the
     program comes back as the new version (its start-up line), from the new files; the
     replaced folder is removed once it has started; its About page shows 4.7.68.

The builds (update_old, update_next: quilm and a CMakeCache.txt naming version and key,
both trusting the test key pair update_key, update_pubkey) and the screenshot probe
(toast_probe) come from the build's desktop paths (tests/updater/CMakeLists.txt). It runs
itself again in a network and mount namespace of its own (unshare) before anything starts.
QUILM_E2E_KEEP=1 keeps the temporary folder (screenshots, logs).
"""
import base64
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tarfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from quilm_desktop import Abort, Log, cannot_run, file_lines, paths, poll, require_tools, run, spawn, wait_until  # noqa: E402
from quilm_desktop.processes import run as command  # noqa: E402

HOST = "downloads.norvalstead.com"
FIRST = "/update/quilm-downloads/latest.json"
SECOND = "/quilm-downloads/latest.json"
PACKAGE = "quilm-4.7.68-linux-x86_64.tar.gz"
OLD_PACKAGE = "quilm-4.7.67-linux-x86_64.tar.gz"
# Besides the desktop's own: the key pair's and the certificates' tools, scripts/package's
# node, and what makes and fills the namespaces.
TOOLS = ("minisign", "openssl", "node", "unshare", "ip", "mount")


class Builds:
    """What the build made for this test (the desktop paths): the installed release and the
    newer one (program builds with a CMakeCache.txt naming version and key, both trusting
    the test key pair), the key pair, and the screenshot probe."""

    def __init__(self):
        paths.require("update_old", "update_next", "update_key", "update_pubkey", "toast_probe")
        self.old, self.next = paths.update_old, paths.update_next
        self.key, self.pubkey = paths.update_key, paths.update_pubkey
        self.probe = paths.toast_probe
        for build in (self.old, self.next):
            if not os.access(build / "quilm", os.X_OK):
                cannot_run(f"not built: {build / 'quilm'}")


def quiet(argv, **kw):
    """Runs a set-up command (60 s); True when it succeeded."""
    return command(argv, 60, **kw).returncode == 0


class Requests:
    """The update server's request log: one JSON line per request (path and X-Quilm headers)."""

    def __init__(self, file):
        self.file = file
        file.write_text("")

    def all(self):
        return [json.loads(line) for line in self.file.read_text().splitlines() if line.strip()]

    def mark(self):
        return len(self.all())

    def since(self, mark):
        return self.all()[mark:]

    def asked(self, mark, path):
        return any(r["path"] == path for r in self.since(mark))

    def count(self, mark, path):
        return sum(r["path"] == path for r in self.since(mark))


class Installed:
    """The program installed by scripts/install in a home of the test's own, started as a
    user starts it: its own session, an empty environment but the desktop and its folders."""

    def __init__(self, desk, home, program, work):
        self.desk = desk
        self.home = home
        self.data = home / ".local/share"
        self.program = program
        self.runtime = work / "runtime"
        self.runtime.mkdir(mode=0o700)
        self.out = work / "program.out"
        self.log = Log(self.data / "com.norvalstead.quilm/logs/quilm.log")
        self.process = None

    @property
    def pid(self):
        return self.process.pid

    def start(self, executable=None):
        env = {"PATH": os.environ["PATH"], "LANG": "C.UTF-8", "DISPLAY": self.desk.display,
               "HOME": str(self.home), "XDG_DATA_HOME": str(self.data),
               "XDG_CONFIG_HOME": str(self.home / ".config"),
               "XDG_CACHE_HOME": str(self.home / ".cache"),
               "XDG_RUNTIME_DIR": str(self.runtime), "DBUS_SESSION_BUS_ADDRESS": self.desk.bus}
        self.process = spawn([executable or self.program / "quilm"], log=self.out, env=env,
                             start_new_session=True, ends_with=self.desk)

    def alive(self):
        return self.process is not None and self.process.poll() is None

    def stop(self):
        if self.process is not None:
            # The program leads its own process group, which its web processes join.
            self.desk.x.stop_group(self.process)
            self.process = None


def make_bad_packages(work):
    """Correctly signable packages that must not be unpacked, one file each."""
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
        with tarfile.open(work / name, "w:gz", compresslevel=1) as t:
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


# Packages that must not be unpacked: the file, what it holds, the refusal the log names.
REFUSALS = [
    ("escaping", "a member escaping the program folder",
     "the package member ../escaped would land outside the program folder"),
    ("chain", "a chain of links leading out", "links to d/l/../escaped outside the program folder"),
    ("open", "a member everyone may write",
     "the package member ./tool can be written by its group or by everyone"),
    ("bomb", "a member of 1.1 GiB", "the package unpacks to more than 1073741824 bytes"),
    ("readonly", "a read-only folder",
     "the package member ./resources/ is a folder its owner cannot change"),
]

# The releases no newer than the running 4.7.67: the version offered and the case's words.
NOT_NEWER = [
    ("4.7.67", "the same version offered", "the log says the running version is the newest",
     "no notice for the running version"),
    ("4.7.60", "an older version offered", "the log says the older version is not newer",
     "no notice for an older version"),
]


def main(desk, builds):
    checks, work = desk.checks, desk.work
    root = paths.source
    probe = builds.probe

    # --- the namespace: network, name, certificate authority ---------------------------
    checks.section("network namespace")
    if not own_namespaces():
        raise Abort("not in network and mount namespaces of the test's own: /etc/hosts stays untouched")
    if not quiet(["ip", "link", "set", "lo", "up"]):
        raise Abort("cannot bring up the loopback device")
    if not quiet(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
                  "-out", "ca.pem", "-days", "2", "-subj", "/CN=Quilm update test CA"], cwd=work):
        raise Abort("cannot make the test CA")
    if not quiet(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key",
                  "-out", "server.csr", "-subj", f"/CN={HOST}"], cwd=work):
        raise Abort("cannot make the server key")
    (work / "server.ext").write_text(f"subjectAltName=DNS:{HOST}\n")
    if not quiet(["openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                  "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext"],
                 cwd=work):
        raise Abort("cannot sign the server certificate")
    (work / "hosts").write_text(f"127.0.0.1 localhost {HOST}\n::1 localhost\n")
    (work / "certs").mkdir()
    shutil.copy(work / "ca.pem", work / "certs/ca-certificates.crt")
    quiet(["openssl", "rehash", str(work / "certs")])
    if not quiet(["mount", "--bind", str(work / "hosts"), "/etc/hosts"]):
        raise Abort("cannot bind /etc/hosts")
    if not quiet(["mount", "--bind", str(work / "certs"), "/etc/ssl/certs"]):
        raise Abort("cannot bind /etc/ssl/certs")
    checks.ok(f"{HOST} is 127.0.0.1 here, and only the test CA is trusted")

    docs = work / "docs"
    (docs / "update/quilm-downloads").mkdir(parents=True)
    (docs / "quilm-downloads").mkdir(parents=True)
    requests = Requests(work / "requests.jsonl")
    server_out = work / "server.out"
    server_out.write_bytes(b"")
    spawn(["/usr/bin/python3", pathlib.Path(__file__).with_name("update_server.py"), docs,
           work / "server.pem", work / "server.key", requests.file], log=server_out, ends_with=desk)
    if not poll(60, lambda: "ready" in server_out.read_text()):
        raise Abort(f"the update server did not start within 60 s: {server_out.read_text()}")
    checks.ok(f"update server on https://{HOST}")

    # --- the installed program ----------------------------------------------------------
    checks.section("install")
    home = work / "home"
    prefix = home / ".local"
    program = prefix / "lib/quilm"
    done = command([root / "scripts/install", "--build", builds.old, "--prefix", prefix], 600,
                   env=dict(os.environ, HOME=str(home), XDG_DATA_HOME=str(home / ".local/share")),
                   capture_output=False, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        raise Abort(f"scripts/install failed: {done.stdout}")
    checks.check(f"program folder {program} with the executable", os.access(program / "quilm", os.X_OK))
    entry = home / ".local/share/applications/com.norvalstead.quilm.desktop"
    checks.check("desktop entry starts the installed program",
                 entry.is_file() and f'Exec="{program}/quilm"' in entry.read_text().splitlines())
    if not same_file(program / "quilm", builds.old / "quilm"):
        raise Abort("the installed executable is not the old build")

    quilm = Installed(desk, home, program, work)

    def show_diagnostics():
        print("--- program log (last 60 lines)")
        print("\n".join(file_lines(quilm.log.path)[-60:]))
        print("--- program output (last 40 lines)")
        print("\n".join(file_lines(quilm.out)[-40:]))
        print("--- update server requests (last 10)")
        print("\n".join(file_lines(requests.file)[-10:]))
        print("--- what a screen reader finds")
        print(desk.screen.dump(lines=60))

    desk.diagnostics.append(show_diagnostics)

    def shot(name):
        command([probe, "shot", work / f"{name}.png"], 30)

    def main_window_up():
        # The main window by its name alone: an update restarts the program in place.
        return bool(desk.x.search(name="^Quilm$", visible=True))

    # The notice is a notification node whose texts the accessibility bus does not carry;
    # its state shows in its controls: Install, Not now and the close button while it
    # offers a release, none while it downloads or installs, only the close button after a
    # failure. Each state is read from one walk of the tree, so a probe stays short on a
    # loaded machine.
    def tree():
        return controls(desk.screen)

    def notice_shown():
        return any(role == "notification" for role, _ in tree())

    def no_install_button():
        return ("push button", "Install") not in tree()

    def notice_downloading():
        t = tree()
        return (any(role == "notification" for role, _ in t) and ("push button", "Install") not in t
                and ("push button", "Dismiss update notification") not in t)

    def notice_failed():
        t = tree()
        return (("push button", "Dismiss update notification") in t
                and ("push button", "Install") not in t and ("push button", "Not now") not in t)

    def install_button():
        node = desk.screen.find("push button", "Install", 0)
        return None if node is None else (node.x, node.y)

    def press_install(name):
        """Clicks Install once the notice offers it and stands still (it slides in over
        300 ms: its centre twice the same); the button goes once the page took the click."""
        def settled():
            before = install_button()
            if before is None:
                return None
            time.sleep(0.2)
            return before if install_button() == before else None
        try:
            x, y = wait_until("the notice's Install button, standing still", 30, settled)
        except Abort:
            shot(f"{name}-no-notice")
            return False
        shot(f"{name}-notice")
        desk.screen.click_at(x, y)
        try:
            wait_until("the Install button gone after the click", 10, no_install_button)
        except Abort:
            shot(f"{name}-not-taken")
            return False
        return True

    def program_unchanged():
        return same_file(program / "quilm", builds.old / "quilm")

    def describe(version, package, signature):
        """The release description both endpoints serve."""
        return json.dumps({"version": version, "notes": "test release", "pub_date": "2026-12-15T08:00:00Z",
                           "platforms": {"linux-x86_64": {
                               "url": f"https://{HOST}/quilm-downloads/{package}",
                               "signature": base64.b64encode(signature.read_bytes()).decode()}}})

    def offer(version, package, signature):
        text = describe(version, package, signature)
        (docs / "quilm-downloads/latest.json").write_text(text)
        (docs / "update/quilm-downloads/latest.json").write_text(text)

    case = {}

    def start_case(title, executable=None):
        """Starts the program, waits for its start-up line and its main window."""
        checks.section(title)
        case["log"] = quilm.log.cursor()
        case["requests"] = requests.mark()
        quilm.start(executable)
        case["log"].wait_line("[startup] Quilm", 60)
        wait_until("the main window", 30, main_window_up)

    def run_case(title, executable=None):
        """start_case, then its update check of the first endpoint."""
        start_case(title, executable)
        wait_until(f"a request of the first endpoint {FIRST}", 30,
                   lambda: requests.asked(case["requests"], FIRST))

    def logged(text):
        return lambda: case["log"].has(text)

    # --- 1, 2. the same and an older version ---------------------------------------------
    nothing = work / "nothing.tar.gz"
    nothing.write_bytes(b"")
    for version, title, says, no_notice in NOT_NEWER:
        offer(version, "nothing.tar.gz", nothing)
        run_case(title)
        # The check has ended once the program logs that it found nothing newer; a notice
        # would show then.
        checks.holds_within(says, 30, logged(
            f"[update] no newer release: https://{HOST}{FIRST} offers {version}, and 4.7.67 runs"))
        checks.check(no_notice, not notice_shown())
        if version == "4.7.67":
            shot("up-to-date")
            install_id = (home / ".local/share/com.norvalstead.quilm/install_id").read_text().strip()
            first = requests.since(case["requests"])[0]
            checks.eq("the X-Quilm headers reach the server",
                      {"x-quilm-install": install_id, "x-quilm-version": "4.7.67", "x-quilm-platform": "linux"},
                      first["headers"])
            checks.check("the second endpoint is not asked once the first answered",
                         not requests.asked(case["requests"], SECOND))
        quilm.stop()

    # --- the newer release ---------------------------------------------------------------
    release = work / "release"
    release.mkdir()
    done = command([root / "scripts/package", "--key", builds.key, "--pubkey", builds.pubkey,
                    "--build", builds.next, "--out", release,
                    "--url", f"https://{HOST}/quilm-downloads/{PACKAGE}", "--notes", "test release"],
                   600, capture_output=False, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        raise Abort(f"scripts/package failed: {done.stdout}")
    shutil.copy(release / PACKAGE, docs / "quilm-downloads")
    checks.check("scripts/package wrote the description",
                 '"version": "4.7.68"' in (release / "latest.json").read_text())

    def serve_release():
        shutil.copy(release / "latest.json", docs / "quilm-downloads/latest.json")
        shutil.copy(release / "latest.json", docs / "update/quilm-downloads/latest.json")

    # --- 3. a build folder ---------------------------------------------------------------
    serve_release()
    start_case("a build folder with a newer release offered", builds.old / "quilm")
    checks.holds_within("the build folder is offered nothing, and the log says why", 30, logged(
        f"[update] no update is offered: {builds.old} was not installed by scripts/install"))
    checks.eq("no endpoint is asked", case["requests"], requests.mark())
    checks.check("no notice", not notice_shown())
    quilm.stop()

    # --- 4. first endpoint failing, bad signature ----------------------------------------
    (docs / ".fail").write_text(FIRST + "\n")
    (work / "other").write_text("other bytes\n")
    quiet(["minisign", "-S", "-s", str(builds.key), "-m", str(work / "other"), "-x", str(work / "other.minisig")])
    offer("4.7.68", PACKAGE, work / "other.minisig")
    run_case("first endpoint failing, second offering a package with a bad signature")
    checks.check("the notice shows the release of the second endpoint", press_install("bad-signature"))
    checks.holds_within("the package was downloaded", 20,
                  lambda: requests.asked(case["requests"], f"/quilm-downloads/{PACKAGE}"))
    checks.holds_within("the signature is refused", 20,
                  logged("refused: the package's signature does not match the package"))
    checks.holds_within("the notice shows the failure, with only its close button", 20, notice_failed)
    shot("bad-signature-failed")
    checks.check("the old program runs on", quilm.alive())
    checks.check("the installed program is unchanged", program_unchanged())
    quilm.stop()
    (docs / ".fail").unlink()

    # --- 5. the old release replayed as a newer one --------------------------------------
    replay = work / "replay"
    replay.mkdir()
    done = command([root / "scripts/package", "--key", builds.key, "--pubkey", builds.pubkey,
                    "--build", builds.old, "--out", replay,
                    "--url", f"https://{HOST}/quilm-downloads/{OLD_PACKAGE}"],
                   600, capture_output=False, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if done.returncode != 0:
        raise Abort(f"scripts/package failed for the old build: {done.stdout}")
    shutil.copy(replay / OLD_PACKAGE, docs / "quilm-downloads")
    offer("4.7.99", OLD_PACKAGE, replay / f"{OLD_PACKAGE}.minisig")
    run_case("the old release's signed package offered as 4.7.99")
    checks.check("the notice offers it, and Install is pressed", press_install("replay"))
    checks.holds_within("the package is refused for what was signed", 30, logged(
        f'[update] 4.7.99 refused: the package is signed as "quilm 4.7.67 linux-x86_64 {OLD_PACKAGE}", '
        f'but "quilm 4.7.99 linux-x86_64 {OLD_PACKAGE}" was offered'))
    checks.holds_within("the notice shows the failure", 20, notice_failed)
    shot("replay-failed")
    checks.check("the old program runs on", quilm.alive())
    checks.check("the installed program is unchanged", program_unchanged())
    quilm.stop()
    start_case("the old program started again")
    checks.check("it is still 4.7.67", case["log"].has("[startup] Quilm 4.7.67"))
    quilm.stop()

    # --- 6. packages that must not be unpacked -------------------------------------------
    # Each is signed as scripts/package signs a 4.7.68 package of that name, so only what
    # it holds refuses it.
    make_bad_packages(work)
    for name, what, error in REFUSALS:
        package = work / f"{name}.tar.gz"
        if not package.is_file() or package.stat().st_size == 0:
            raise Abort(f"the test package {name}.tar.gz was not made")
        shutil.copy(package, docs / "quilm-downloads")
        quiet(["minisign", "-S", "-s", str(builds.key), "-m", str(package), "-x", str(work / f"{name}.minisig"),
               "-t", f"quilm 4.7.68 linux-x86_64 {name}.tar.gz"])
        offer("4.7.68", f"{name}.tar.gz", work / f"{name}.minisig")
        run_case(f"a package with {what}")
        checks.check("Install is pressed", press_install(name))
        checks.holds_within(f"the package is refused: {error}", 60, logged(error))
        checks.holds_within("the notice shows the failure", 20, notice_failed)
        checks.check("nothing was written outside", not (prefix / "lib/escaped").exists())
        checks.check("no staging folder is left", not pathlib.Path(f"{program}.staging").exists())
        checks.check("the installed program is unchanged", program_unchanged())
        quilm.stop()
        (docs / "quilm-downloads" / f"{name}.tar.gz").unlink()

    # --- 7. a description too deep, then the update --------------------------------------
    serve_release()
    depth = 100000
    description = json.dumps(json.loads((release / "latest.json").read_text()), separators=(",", ":"))
    (docs / "update/quilm-downloads/latest.json").write_text(
        description[:-1] + ',"extra":' + "[" * depth + "]" * depth + "}")
    (docs / ".slow").write_text(f"/quilm-downloads/{PACKAGE}\n")
    run_case("a description 100,000 levels deep, then a newer, correctly signed release")
    checks.holds_within("the deep description is not a valid one", 30, logged(
        f"{FIRST}: the release description nests deeper than 64 levels"))
    checks.holds_within("the second endpoint is asked", 30, lambda: requests.asked(case["requests"], SECOND))
    checks.check("the program lives", quilm.alive())
    first_pid = quilm.pid
    checks.check("the notice offers the second's release, and Install is pressed", press_install("update"))
    checks.holds_within("the notice shows the download, without controls", 20, notice_downloading)
    shot("update-progress")
    checks.holds_within("the package was downloaded", 20,
                  lambda: requests.asked(case["requests"], f"/quilm-downloads/{PACKAGE}"))
    checks.holds_within("the program comes back as 4.7.68", 60, logged("[startup] Quilm 4.7.68"))
    checks.check("the installed executable is the new build", same_file(program / "quilm", builds.next / "quilm"))
    checks.check("the restart ran the new executable in place",
                 exe_of(first_pid) == str(program / "quilm"))
    checks.holds_within("the replaced program is removed once the new one started", 20,
                  lambda: not pathlib.Path(f"{program}.previous").exists())
    checks.check("the installed mark is kept", (program / ".quilm-installed").is_file())
    checks.holds_within("the new program's main window is up", 30, main_window_up)
    # The new program's check: the deep description again, then the second endpoint's 4.7.68.
    checks.holds_within("the new program asks the endpoints", 30,
                  lambda: requests.count(case["requests"], SECOND) >= 2)
    checks.holds_within("the log says the new version is the newest", 30, logged(
        f"[update] no newer release: https://{HOST}{SECOND} offers 4.7.68, and 4.7.68 runs"))
    checks.check("the new version finds itself up to date", not notice_shown())
    shot("updated")
    # The About page shows the version of the program that runs.
    about = desk.screen.find("link", "About", 15)
    if about is None:
        checks.fail("no About link on the screen")
    else:
        desk.screen.click_at(about.x, about.y)
    checks.check("the About page shows Version 4.7.68", desk.screen.shows("Version 4.7.68", 15))
    checks.check("and no other version", desk.screen.lacks("4.7.67"))
    shot("about")
    quilm.stop()


def controls(screen):
    """(role, name) of every node of the program's windows, from one walk of the tree."""
    from gi.repository import GLib  # loaded with the screen reader's bindings

    found = set()
    for node, _ in screen.nodes():
        try:
            found.add((node.get_role_name(), node.get_name()))
        except GLib.GError:
            pass
    return found


def own_namespaces():
    """True when this process's network and mount namespaces are not its parent's: the
    unshare of the start made them."""
    try:
        return all(os.readlink(f"/proc/self/ns/{ns}") != os.readlink(f"/proc/{os.getppid()}/ns/{ns}")
                   for ns in ("net", "mnt"))
    except OSError:
        return False


def same_file(a, b):
    try:
        return a.read_bytes() == b.read_bytes()
    except OSError:
        return False


def exe_of(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:
        return None


if __name__ == "__main__":
    builds = Builds()
    if not os.environ.get("QUILM_UPDATE_TEST_NAMESPACE"):
        # The bind mounts of /etc/hosts and /etc/ssl/certs, and the server on port 443,
        # stay in namespaces of the test's own.
        require_tools(*TOOLS)
        os.execvp("unshare", ["unshare", "--net", "--mount", "env", "QUILM_UPDATE_TEST_NAMESPACE=1",
                              sys.executable, str(pathlib.Path(__file__).resolve()), *sys.argv[1:]])
    run(lambda desk: main(desk, builds), name="update-test", wm=True, sound=False, screen_reader=True,
        tools=TOOLS, programs=("toast_probe", "update_key", "update_pubkey"), program=False)
