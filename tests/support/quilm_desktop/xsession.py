#!/usr/bin/python3
"""A private X session for desktop tests: Xvfb on a display number of its own, and as asked
openbox (waited for until it really manages windows), xcompmgr as compositor, trayer as the
system-tray host.

Display numbers come from one counter for the whole machine (every checkout, every network
namespace: X's lock files and sockets live in the one /tmp), handed out under flock and going
round 100..899, so a number freed by one test is not taken again by the next one while the
first one's clients or its shutdown are still about. QUILM_DISPLAYS=FIRST-LAST (for example
QUILM_DISPLAYS=300-399) keeps a run to the numbers FIRST to LAST, away from the X servers of
other work on the machine; the counter is the same one, so runs of different ranges still
never take a number one of them holds. Every wait has a deadline and says what
it waited for. The logs of Xvfb, openbox, trayer and xcompmgr go to files in the session's
folder, shown on a failed start.

As a command, for a program in another language (tests/support/x_session.hpp):

    python3 tests/support/quilm_desktop/xsession.py hold [--wm] [--tray] [--screen WxH]

starts a session, prints its DISPLAY on standard output and holds it until standard input
closes or a line arrives (also when the process holding the pipe dies), then ends everything
it started. --screen: the screen's size (1280x800 unless given). Exit 1 when the session
did not start (the reason on standard error).

    python3 tests/support/quilm_desktop/xsession.py run [--wm] [--tray] [--screen WxH] -- CMD [ARG]

runs CMD in a session of its own (DISPLAY set) and exits with its status; the session ends
with it (the tray tests: tests/tray/CMakeLists.txt). CMD runs in a process group of its own:
SIGTERM, SIGINT or SIGHUP to this command (ctest's time limit) ends that group (TERM, KILL
after 5 s) and then the session.
"""
import fcntl
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

if __package__ in (None, ""):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
    __package__ = "quilm_desktop"

from quilm_desktop.checks import Abort, poll  # noqa: E402
from quilm_desktop.processes import alive, run, spawn, stop, stop_group  # noqa: E402

COUNTER = "/tmp/quilm-xsession-display"
FIRST_DISPLAY, LAST_DISPLAY = 100, 899
RANGE_VARIABLE = "QUILM_DISPLAYS"
DEFAULT_SCREEN = "1280x800"
TRAYER = ["trayer", "--edge", "bottom", "--align", "left", "--widthtype", "pixel",
          "--width", "120", "--height", "32", "--transparent", "false"]


class XSessionError(Abort):
    """The session did not start; the text says which step, the logs went to stderr."""


def display_taken(n):
    """True when display N is held by a running X server (its lock file names a live
    process)."""
    try:
        with open(f"/tmp/.X{n}-lock", encoding="ascii", errors="replace") as f:
            text = f.read().strip()
    except OSError:
        return False
    if not text.isdigit():
        return False
    try:
        os.kill(int(text), 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def display_range():
    """(first, last): the display numbers a session may take, QUILM_DISPLAYS=FIRST-LAST or
    100-899 when it is not set; XSessionError for a value that is no such range."""
    text = os.environ.get(RANGE_VARIABLE, "").strip()
    if not text:
        return FIRST_DISPLAY, LAST_DISPLAY
    m = re.fullmatch(r"(\d+)-(\d+)", text)
    if not m or not 1 <= int(m.group(1)) <= int(m.group(2)) <= 65535:
        raise XSessionError(f"{RANGE_VARIABLE}={text!r} is no range FIRST-LAST of display "
                            "numbers (1 to 65535)")
    return int(m.group(1)), int(m.group(2))


def next_display():
    """The next display number of display_range() no running server holds; moves the
    machine's counter on."""
    first, last = display_range()
    fd = os.open(COUNTER, os.O_RDWR | os.O_CREAT, 0o644)
    try:
        # Eight tests starting at once on a machine busy with builds waited longer than 10 s.
        deadline = time.monotonic() + 60
        while True:
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() >= deadline:
                    raise XSessionError(f"no lock on {COUNTER} within 60 s") from None
                time.sleep(0.05)
        text = os.pread(fd, 64, 0).decode("ascii", "replace").strip()
        n = int(text) if text.isdigit() else first - 1
        for _ in range(last - first + 1):
            n += 1
            if not first <= n <= last:
                n = first
            if display_taken(n):
                continue
            os.ftruncate(fd, 0)
            os.pwrite(fd, f"{n}\n".encode(), 0)
            return n
        raise XSessionError(f"every display from :{first} to :{last} is taken")
    finally:
        os.close(fd)  # also gives up the lock


class XSession:
    """A private X session. start() exports DISPLAY in os.environ; cleanup() ends everything
    started or tracked, newest first (TERM, KILL after 3 s) and removes the session folder."""

    def __init__(self):
        base = os.environ.get("TMPDIR") or "/tmp"
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="quilm-xsession.", dir=base))
        self.display = None
        self.number = None
        self.xvfb = None
        self.wm = None
        self.compositor = None
        self.tray = None
        self._tracked = []

    # --- processes -------------------------------------------------------------------
    def track(self, popen):
        """Also stopped at clean-up (newest first). Returns it."""
        self._tracked.append(popen)
        return popen

    def untrack(self, popen):
        if popen in self._tracked:
            self._tracked.remove(popen)

    def stop_group(self, popen, grace=5.0):
        """Stops the process group POPEN (a Popen or a pid) leads: TERM, KILL after GRACE s;
        reaps it."""
        if not isinstance(popen, int):
            self.untrack(popen)
        return stop_group(popen, grace)

    def stop(self, popen, grace=3.0):
        self.untrack(popen)
        return stop(popen, grace)

    def cleanup(self):
        tracked, self._tracked = self._tracked[::-1], []
        for popen in tracked:
            if popen.poll() is None:
                try:
                    popen.terminate()
                except ProcessLookupError:
                    pass
        for popen in tracked:
            stop(popen, 3.0)
        if self.dir is not None:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def fail(self, message):
        """Prints MESSAGE and the tails of the session's logs on stderr, ends the session and
        raises XSessionError."""
        lines = [f"xsession: {message}"]
        if self.dir is not None:
            for log in sorted(self.dir.glob("*.log")):
                try:
                    text = log.read_text(errors="replace")
                except OSError:
                    continue
                if text:
                    lines.append(f"--- {log}")
                    lines.extend(text.splitlines()[-20:])
        print("\n".join(lines), file=sys.stderr, flush=True)
        self.cleanup()
        raise XSessionError(message)

    # --- the start -------------------------------------------------------------------
    def start(self, wm=True, compositor=False, tray=False, screen=DEFAULT_SCREEN):
        """SCREEN: the screen's size, "WIDTHxHEIGHT"."""
        # A server that ends at once lost its number to another one; the next one is tried.
        outcome, n = "ended", None
        for _ in range(5):
            try:
                n = next_display()
            except XSessionError as e:
                self.fail(f"no display number to use ({e})")
            outcome = self._start_xvfb(n, screen)
            if outcome != "ended":
                break
        if outcome == "slow":
            self.fail(f"Xvfb :{n} did not accept clients within 60 s")
        if outcome == "ended":
            self.fail(f"Xvfb ended at once on 5 display numbers, the last :{n}")
        self.number = n
        self.display = f":{n}"
        os.environ["DISPLAY"] = self.display
        if wm:
            self._start_wm()
        if compositor:
            self.compositor = spawn(["xcompmgr"], log=self.dir / "xcompmgr.log", ends_with=self)
        if tray:
            self.start_tray()
        return self

    def _start_xvfb(self, n, screen):
        """Xvfb on display N, waited for until it accepts clients: -displayfd makes it write
        the number once it does. "ended" when it ends first (another server took the
        number), "slow" when the deadline passed, "up" otherwise."""
        number_file = self.dir / f"display-{n}"
        with open(number_file, "wb") as numbers:
            # -noreset: the server keeps its state when its last client leaves, instead of
            # starting over while the next one connects.
            popen = spawn(["Xvfb", f":{n}", "-displayfd", str(numbers.fileno()), "-screen", "0",
                           f"{screen}x24", "-nolisten", "tcp", "-noreset"],
                          log=self.dir / "xvfb.log", pass_fds=(numbers.fileno(),))
        # Under eight desktop tests and other builds at once its start took over 20 s.
        deadline = time.monotonic() + 60
        while True:
            try:
                if number_file.read_text().strip() == str(n):
                    break
            except OSError:
                pass
            if popen.poll() is not None:
                return "ended"
            if time.monotonic() >= deadline:
                popen.kill()
                popen.wait()
                return "slow"
            time.sleep(0.1)
        self.xvfb = self.track(popen)
        return "up"

    def _root_property(self, name):
        return run(["xprop", "-root", name], 10).stdout or ""

    def clients(self):
        """The window ids ("0x...") the window manager lists as managed."""
        return re.findall(r"0x[0-9a-fA-F]+", self._root_property("_NET_CLIENT_LIST"))

    def _start_wm(self):
        """openbox, waited for until it really manages windows: it has announced itself, and
        a probe window mapped after that shows up among its clients; the probe then closes,
        the manager lets go of it, and the active window it leaves naming the probe is
        cleared, so tests start on an empty desktop as after a fresh start of openbox."""
        self.wm = spawn(["openbox", "--sm-disable"], log=self.dir / "openbox.log", ends_with=self)

        def announced():
            if "window id" in self._root_property("_NET_SUPPORTING_WM_CHECK"):
                return "up"
            return None if self.wm.poll() is None else "ended"

        state = poll(20, announced, 0.1)
        if state == "ended":
            self.fail(f"openbox on {self.display} ended before it set _NET_SUPPORTING_WM_CHECK")
        if state is None:
            self.fail(f"openbox set no _NET_SUPPORTING_WM_CHECK on {self.display} within 20 s")

        probe = spawn(["xmessage", "-name", "quilm-wm-probe", "-title", "quilm-wm-probe", "probe"],
                      log=self.dir / "probe.log")
        nudges = 0

        # openbox keeps events it read during its start-up in a queue of its own, which its
        # main loop looks at only when the next event arrives from the server: a window
        # mapped then stays unmapped until something else happens. A property change on the
        # root window is such an event, so each look that finds the probe unmanaged nudges.
        def managed_or_nudge():
            nonlocal nudges
            for window in self.clients():
                if '"quilm-wm-probe"' in (run(["xprop", "-id", window, "WM_CLASS"], 10).stdout or ""):
                    return window
            nudges += 1
            run(["xprop", "-root", "-f", "_QUILM_WM_NUDGE", "32c", "-set", "_QUILM_WM_NUDGE",
                 str(nudges)], 10)
            return None

        window = poll(20, managed_or_nudge, 0.1)
        if window is None:
            stop(probe, 0)
            self.fail("openbox did not manage a probe window (_NET_CLIENT_LIST) within 20 s")
        stop(probe, 3.0)
        if not poll(20, lambda: window not in self.clients(), 0.1):
            self.fail("openbox still listed the closed probe window after 20 s")
        run(["xprop", "-root", "-remove", "_NET_ACTIVE_WINDOW"], 10)
        if nudges:
            run(["xprop", "-root", "-remove", "_QUILM_WM_NUDGE"], 10)

    # --- the tray host ---------------------------------------------------------------
    def panel_window(self):
        """trayer's panel window (an int), or None."""
        out = run(["xwininfo", "-root", "-tree"], 10).stdout or ""
        for line in out.splitlines():
            if '"panel": ("panel" "trayer")' in line:
                return int(line.split()[0], 16)
        return None

    def start_tray(self):
        """trayer as the system-tray host, waited for until its panel window exists (20 s);
        returns the panel window."""
        self.tray = spawn(TRAYER, log=self.dir / "trayer.log", ends_with=self)
        panel = poll(20, self.panel_window, 0.1)
        if panel is None:
            self.fail(f"trayer showed no \"panel\" window on {self.display} within 20 s")
        return panel

    def stop_tray(self):
        """Ends trayer and waits (10 s) until its panel is gone: the X server gives up the
        tray's selection with the tray's windows."""
        if self.tray is not None:
            self.stop(self.tray)
            self.tray = None
        if not poll(10, lambda: self.panel_window() is None, 0.1):
            raise Abort("trayer's panel stayed on the screen: not gone within 10 s")

    # --- windows ---------------------------------------------------------------------
    def search(self, name=None, pid=None, cls=None, visible=True):
        """xdotool search: the window ids (ints). A window that went away while xdotool read
        it ends the search with an X error; the search is then made again, so it never comes
        back empty only because another window closed meanwhile."""
        argv = ["xdotool", "search"]
        if visible:
            argv.append("--onlyvisible")
        if pid is not None:
            argv += ["--pid", str(pid)]
        if cls is not None:
            argv += ["--class", cls]
        if name is not None:
            argv += ["--name", name]
        for _ in range(10):
            r = run(argv, 10, stderr=subprocess.STDOUT, capture_output=False, stdout=subprocess.PIPE)
            out = r.stdout or ""
            if "X Error" not in out:
                return [int(line) for line in out.splitlines() if line.strip().isdigit()]
            time.sleep(0.02)
        return []

    def active_window(self):
        """The active window (an int), or None."""
        out = (run(["xdotool", "getactivewindow"], 10).stdout or "").strip()
        return int(out) if out.isdigit() else None

    def is_active(self, window):
        return self.active_window() == int(window)

    def activate(self, window, what=None):
        """Brings WINDOW to the front and waits (5 s) until it is the active window; Abort
        naming WHAT (or the window) otherwise."""
        run(["xdotool", "windowactivate", "--sync", str(window)], 10)
        if not poll(5, lambda: self.is_active(window)):
            raise Abort(f"{what or f'the window {window}'} could not be brought to the front "
                        f"(not active within 5 s)")

    def click_desktop(self):
        """A click on the bare desktop, at the screen's bottom right corner (trayer sits at
        the bottom left, the program's windows away from the corner), waited for until the
        window manager names no active window (_NET_ACTIVE_WINDOW None, 5 s); Abort otherwise."""
        run(["xdotool", "mousemove", "--sync", "1275", "795", "click", "1"], 10)
        none = re.compile(r"window id # 0x0$", re.M)
        if not poll(5, lambda: none.search(self._root_property("_NET_ACTIVE_WINDOW"))):
            raise Abort("a click on the bare desktop left a window active: _NET_ACTIVE_WINDOW "
                        f"still names one after 5 s ({self._root_property('_NET_ACTIVE_WINDOW').strip()})")

    def geometry(self, window):
        """The window's client area on the screen: (x, y, width, height), or None."""
        out = run(["xwininfo", "-id", str(window)], 10).stdout or ""
        values = {}
        for key, label in (("x", "Absolute upper-left X"), ("y", "Absolute upper-left Y"),
                           ("w", "Width"), ("h", "Height")):
            m = re.search(rf"^\s*{label}:\s*(-?\d+)", out, re.M)
            if not m:
                return None
            values[key] = int(m.group(1))
        return values["x"], values["y"], values["w"], values["h"]

    def frame_shown(self, window):
        """Whether the window manager's frame around WINDOW (its parent) is still on the
        screen: openbox keeps it up for its iconify animation after the window itself is
        unmapped. False for a window with no frame."""
        tree = run(["xwininfo", "-children", "-id", str(window)], 10).stdout or ""
        parent = re.search(r"Parent window id: (0x[0-9a-fA-F]+)(.*)", tree)
        if parent is None or "the root window" in parent.group(2):
            return False
        info = run(["xwininfo", "-id", parent.group(1)], 10).stdout or ""
        return "Map State: IsViewable" in info

    def frame(self, window):
        """The window with the window manager's frame around it (_NET_FRAME_EXTENTS): (x, y,
        width, height), or None."""
        geometry = self.geometry(window)
        out = run(["xprop", "-id", str(window), "_NET_FRAME_EXTENTS"], 10).stdout or ""
        m = re.search(r"=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)", out)
        if geometry is None or not m:
            return None
        left, right, top, bottom = (int(v) for v in m.groups())
        x, y, w, h = geometry
        return x - left, y - top, w + left + right, h + top + bottom

    def work_area(self):
        """The work area the window manager sets (_NET_WORKAREA, the first desktop's): (x, y,
        width, height), or None."""
        m = re.search(r"=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)",
                      self._root_property("_NET_WORKAREA"))
        return tuple(int(v) for v in m.groups()) if m else None

    def transient_for(self, window):
        """The window WINDOW is transient for (WM_TRANSIENT_FOR, an int), or None."""
        out = run(["xprop", "-id", str(window), "WM_TRANSIENT_FOR"], 10).stdout or ""
        m = re.search(r"window id # (0x[0-9a-fA-F]+)", out)
        return int(m.group(1), 16) if m else None

    def key(self, *keys):
        """xdotool key KEYS... (10 s); True when xdotool succeeded."""
        return run(["xdotool", "key", *keys], 10).returncode == 0


def _command(command, argv):
    options, rest = argv, []
    if command == "run":
        if "--" not in argv or argv.index("--") == len(argv) - 1:
            print("xsession.py run: no command after --", file=sys.stderr)
            return 2
        options, rest = argv[: argv.index("--")], argv[argv.index("--") + 1 :]
    wm = "--wm" in options
    tray = "--tray" in options
    screen = DEFAULT_SCREEN
    if "--screen" in options:
        at = options.index("--screen")
        if at + 1 == len(options) or not re.fullmatch(r"\d+x\d+", options[at + 1]):
            print(f"xsession.py {command}: --screen needs a size WIDTHxHEIGHT", file=sys.stderr)
            return 2
        screen = options[at + 1]
        options = options[:at] + options[at + 2 :]
    unknown = [a for a in options if a not in ("--wm", "--tray")]
    if unknown:
        print(f"xsession.py {command}: unknown option {unknown[0]}", file=sys.stderr)
        return 2
    session = XSession()
    command_pid = None

    def end(signum, _frame):
        # By its pid: the Popen of the command may be inside its own wait right now.
        if command_pid is not None:
            stop_group(command_pid)
        session.cleanup()
        os._exit(128 + signum)

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, end)
    try:
        session.start(wm=wm, tray=tray, screen=screen)
    except Abort as e:
        if session.dir is not None:
            print(f"xsession: {e}", file=sys.stderr, flush=True)
        session.cleanup()
        return 1
    try:
        if command == "run":
            # Its own process group, so that an end by a signal ends its children too; and
            # the parent-death signal for a signal that comes before its pid is known here.
            try:
                popen = spawn(rest, stdin=None, process_group=0)
            except OSError as e:
                print(f"xsession.py run: {rest[0]}: {e.strerror}", file=sys.stderr)
                return 127
            command_pid = popen.pid
            status = popen.wait()
            return 128 - status if status < 0 else status
        print(session.display, flush=True)
        sys.stdin.readline()
    finally:
        session.cleanup()
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] in ("hold", "run"):
        sys.exit(_command(sys.argv[1], sys.argv[2:]))
    print(__doc__, file=sys.stderr)
    sys.exit(2)
