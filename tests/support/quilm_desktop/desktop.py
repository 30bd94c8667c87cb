"""The Desktop fixture: everything one desktop test file runs on, made once per file and
ended with it (newest first, also on an exception or on SIGTERM from ctest)."""
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import traceback

from .checks import Abort, Checks, poll
from .paths import driver_programs, paths, require_screen_reader, require_tools
from .processes import Lines, run as run_command, spawn
from .pulse import PulseServer
from .xsession import XSession


class Desktop:
    def __init__(self, name, checks=None, wm=True, compositor=False, tray=False, sound=True,
                 rate=16000, screen_reader=False, notifications=False, grabs=True):
        self.name = name
        self.want_grabs = grabs
        self.grabs = None
        self.checks = checks or Checks()
        self.options = dict(wm=wm, compositor=compositor, tray=tray)
        self.sound, self.rate = sound, rate
        self.screen_reader = screen_reader
        self.want_notifications = notifications
        self.work = None
        self.x = None
        self.display = None
        self.pulse = None
        self.bus = None
        self.bus_daemon = None
        self.notifications = None
        self.notes_file = None
        self.screen = None
        self.panel = None
        self.diagnostics = []
        self._ends = []  # what to end, oldest first
        self._quilm = None
        self._old_handlers = {}

    # --- the context -------------------------------------------------------------------
    def __enter__(self):
        for sig, status in ((signal.SIGTERM, 143), (signal.SIGHUP, 129)):
            self._old_handlers[sig] = signal.signal(sig, lambda *_a, s=status: sys.exit(s))
        try:
            self._start()
        except BaseException:
            self._end()
            raise
        return self

    def __exit__(self, *exc):
        self._end()
        return False

    def at_end(self, callable_):
        """CALLABLE runs when the desktop ends (newest first)."""
        self._ends.append(callable_)

    def _start(self):
        base = os.environ.get("TMPDIR") or "/tmp"
        self.work = pathlib.Path(tempfile.mkdtemp(prefix=f"quilm-{self.name}.", dir=base))
        self.at_end(self._remove_work)
        self.x = XSession()
        self.at_end(self.x.cleanup)
        self.x.start(**{k: v for k, v in self.options.items() if k != "tray"})
        self.display = self.x.display
        if self.want_grabs:
            from .grabs import Grabs

            self.grabs = Grabs(self)
        if self.options["tray"]:
            self.panel = self.x.start_tray()
        if self.screen_reader or self.want_notifications:
            self._start_bus()
        if self.screen_reader:
            spawn(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                  log=self.x.dir / "at-spi.log", ends_with=self)
            from .screen import Screen

            self.screen = Screen(self)
        if self.want_notifications:
            self.notes_file = self.work / "notifications.jsonl"
            self.start_notification_server()
        if self.sound:
            self.start_pulse(self.rate)

    def _remove_work(self):
        if self.work is None:
            return
        if os.environ.get("QUILM_E2E_KEEP") == "1":
            print(f"kept {self.work}", flush=True)
        else:
            shutil.rmtree(self.work, ignore_errors=True)

    def _end(self):
        ends, self._ends = self._ends[::-1], []
        for end in ends:
            try:
                end()
            except Exception:  # every part is ended even when one fails
                traceback.print_exc()
        for sig, handler in self._old_handlers.items():
            signal.signal(sig, handler)
        self._old_handlers = {}

    # --- parts ---------------------------------------------------------------------------
    def _start_bus(self):
        """A session bus of the desktop's own (dbus-daemon), in os.environ as
        DBUS_SESSION_BUS_ADDRESS, so the accessibility bus and the notification server live
        on it and the test's own clients find them."""
        daemon = spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                       log=self.x.dir / "dbus.log", stdout=subprocess.PIPE, ends_with=self)
        address = (Lines(daemon.stdout).next(30) or "").strip()
        if not address:
            raise Abort("dbus-daemon printed no bus address within 30 s")
        self.bus_daemon = daemon
        self.bus = address
        os.environ["DBUS_SESSION_BUS_ADDRESS"] = address

    def start_pulse(self, rate=16000):
        """The isolated PulseAudio server (desk.pulse), stopped with the desktop."""
        self.pulse = PulseServer(self.work / "pulse", rate).start()
        self.at_end(self.stop_pulse)
        return self.pulse

    def stop_pulse(self):
        if self.pulse is not None:
            self.pulse.stop()
            self.pulse = None

    def start_notification_server(self, *args):
        """The notification server (programs/notification_server.cpp) on the desktop's bus, recording to desk.notes_file;
        waited for (10 s) until it has taken its name. A server running already is ended
        first. ARGS go before the file (--body-markup)."""
        if self.notifications is not None:
            self.stop(self.notifications)
        suffix = "".join("-" + a.strip("-") for a in args)
        out = self.work / f"notification-server{suffix}.out"
        self.notifications_out = out
        with open(out, "wb") as o:
            self.notifications = spawn([paths.notification_server, *args, self.notes_file],
                                       log=out.with_suffix(".err"), stdout=o, ends_with=self)
        if not poll(10, lambda: "ready" in out.read_text().split("\n")):
            raise Abort("the notification server did not take its name on the bus: not within 10 s")
        return self.notifications

    def start_clipboard_manager(self):
        """The clipboard manager (programs/clipboard_manager.cpp), as a desktop runs one: it
        takes the clipboard's text when the program that owns it ends, so desk.clipboard()
        still reads it after that; waited for (10 s) until it said it is ready."""
        manager = spawn([paths.clipboard_manager], log=self.work / "clipboard-manager.err",
                        stdout=subprocess.PIPE, ends_with=self)
        said = Lines(manager.stdout).next(10)
        if said != "ready":
            raise Abort(f"the clipboard manager did not start: it said {said!r} within 10 s")
        return manager

    def speech(self, seconds):
        """The first SECONDS of the fixtures' speech (jfk.wav), to play into the microphone."""
        path = self.work / "speech.wav"
        r = run_command(["sox", paths.fixtures / "jfk.wav", path, "trim", "0", seconds], 60)
        if r.returncode != 0:
            raise Abort(f"sox could not cut the speech fixture (exit {r.returncode}): "
                        f"{r.stderr.strip()}")
        return path

    def track(self, popen):
        """POPEN stopped when the desktop ends (newest first): spawn(..., ends_with=desk)."""
        return self.x.track(popen)

    def stop(self, popen, grace=3.0):
        """Stops a process started with ends_with=desk now (TERM, KILL after GRACE s)."""
        return self.x.stop(popen, grace)

    def clipboard(self):
        """The clipboard's text ("" when it holds none or xclip does not answer in 5 s), as
        xclip reads it (a test that reads it names "xclip" among its tools)."""
        done = run_command(["xclip", "-o", "-selection", "clipboard"], 5)
        return done.stdout.rstrip("\n") if done.returncode == 0 else ""

    def quilm(self, settings=None, keybinds=None):
        """The program's world in desk.work (made once), stopped with the desktop."""
        from .quilm import Quilm

        if self._quilm is None:
            self._quilm = Quilm(self, settings=settings, keybinds=keybinds)
            self.at_end(self._quilm.stop)
        else:
            if settings is not None:
                self._quilm.write_settings(**settings)
            if keybinds is not None:
                self._quilm.write_keybinds(**keybinds)
        return self._quilm

    def target(self):
        """The paste target started (tests/paste/paste_target), stopped with the desktop."""
        from .target import Target

        t = Target(self).start()
        self.at_end(t.stop)
        return t

    def describe(self):
        """What runs: "Xvfb :N, openbox, xcompmgr, trayer and the accessibility bus"."""
        parts = [f"Xvfb {self.display}"]
        if self.options["wm"]:
            parts.append("openbox")
        if self.options["compositor"]:
            parts.append("xcompmgr")
        if self.options["tray"]:
            parts.append("trayer")
        if self.screen_reader:
            parts.append("the accessibility bus")
        if self.notifications is not None:
            parts.append("a notification server on the session bus")
        return ", ".join(parts[:-1]) + (" and " if len(parts) > 1 else "") + parts[-1]

    def show_diagnostics(self):
        for diagnostic in self.diagnostics:
            try:
                text = diagnostic()
            except Exception as e:  # a diagnostic never hides the verdict
                text = f"(a diagnostic failed: {e})"
            if text:
                print(text, flush=True)


def run(main, name, wm=True, compositor=False, tray=False, sound=True, rate=16000,
        screen_reader=False, notifications=False, tools=(), programs=(), program=True):
    """Runs MAIN(desk) on a Desktop made for it and exits with the verdict: 0 when every
    check held, 1 when one failed or a step the rest depends on did not happen (Abort),
    2 when the test cannot run here (a program not built, a tool not installed). Every test
    needs the driver's own programs (programs/); PROGRAM (the default) adds the program, the
    recogniser stand-in, the settings' defaults, the paste target and the fixtures (False: a
    test that installs program builds of its own). PROGRAMS: other names in the paths file
    the test needs. TOOLS: installed commands."""
    needed = driver_programs() + list(programs)
    if program:
        needed = ["quilm", "recogniser", "settings_defaults", "paste_target"] + needed
    paths.require(*needed)
    if program:
        paths.require_files("fixtures", "jfk.wav", "for-tests-ggml-tiny.en.bin")
    base_tools = ["Xvfb", "xdotool", "xprop", "xwininfo"]
    if wm:
        base_tools += ["openbox", "xmessage"]
    if compositor:
        base_tools.append("xcompmgr")
    if tray:
        base_tools.append("trayer")
    if sound:
        base_tools += ["pulseaudio", "pactl", "parec", "paplay"]
    if notifications:
        base_tools.append("dbus-daemon")
    require_tools(*base_tools, *tools)
    if screen_reader:
        require_screen_reader()

    checks = Checks()
    status = 1
    desk = None
    try:
        with Desktop(name, checks, wm=wm, compositor=compositor, tray=tray, sound=sound,
                     rate=rate, screen_reader=screen_reader, notifications=notifications,
                     grabs=program) as desk:
            try:
                main(desk)
                if checks.failures:
                    desk.show_diagnostics()
                status = checks.verdict()
            except Abort as e:
                checks.fail(str(e))
                desk.show_diagnostics()
                checks.verdict()
                status = 1
    except Abort as e:  # the desktop itself did not start
        checks.fail(str(e))
        checks.verdict()
        status = 1
    sys.exit(status)
