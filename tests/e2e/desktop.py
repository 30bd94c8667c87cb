#!/usr/bin/python3
"""The desktop as a user meets it, with the built program used as a user uses it: the floating
record button over a composited desktop, clicks on it, closing and reopening the main window,
a second start, a dark desktop, the countdown strip and the paste notice. Nothing inside the
program knows it is being tested: the harness looks at the screen's pixels, the window
manager's windows, the other application's text, exit codes and the log file.

The desktop: Xvfb, openbox, xcompmgr (a compositor, so the transparent window shows what lies
beneath it), trayer as the tray host while the cases need one, an isolated PulseAudio server
with a virtual microphone, a GTK application of another process with a focused text entry
(tests/paste/paste_target) and the recogniser stand-in (tests/whisper/fake_whisper_cli).
Screenshots (the driver's screen_probe) go to the temporary folder (QUILM_E2E_KEEP=1 keeps it).

Cases:
  1. The record button's window shows only the page's pixels: its area in idle after a
     recording and a transcription equals its area in idle before.
  2. A dictation started and ended by clicks on the button pastes into the application
     that had the focus; the button never takes the focus (the active window is watched
     throughout the recording, not looked at once).
  3. Closing the main window hides it while a tray host runs; a second start brings it
     back and ends with exit 0; a click on the tray icon brings it back where it was.
  4. With no tray host, closing the main window ends the program with exit 0.
  5. With GTK_THEME=Adwaita:dark the main window is never light and shows the page's
     dark background from its first frame (not GTK's grey, not the light theme).
  6. The countdown strip of the last 20 seconds of a recording fits in the window (the
     wall clock of the program moved on by libfaketime, the timers untouched).
  7. The paste notice (the program runs as an unprivileged user, the target as root, so
     the paste is blocked) does not make the settings column scroll.
  And over all the starts: the program printed no GDK or GTK critical (its output read).
"""
import glob
import pathlib
import pwd
import re
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from quilm_desktop import Abort, cannot_run, paths, poll, run, wait_until  # noqa: E402
from quilm_desktop.pixels import Probe, ProbeError  # noqa: E402
from quilm_desktop.processes import run as run_command  # noqa: E402

# The floating button: 100 x 100 at the bottom centre of the 1280 x 800 screen; the pill's
# centre where it is idle and, higher, where it records.
BUTTON = (590, 620, 100, 100)
PILL_IDLE = (640, 670)
PILL_RECORDING = (640, 658)
# The countdown strip's rows below the reach of the pill's halo (which pulses while it
# records, down to row 65), and the button window's left and right edges.
STRIP = (0, 66, 100, 12)
LEFT_EDGE = (0, 0, 2, 100)
RIGHT_EDGE = (98, 0, 2, 100)
DARK_BACKGROUND = "#111827"
# What xcompmgr paints where no window is and no wallpaper is set.
BARE_ROOT = "#808080"
LIGHT_PERCENT = 25  # a frame with more light pixels than this is a light one
# The pill's look from the colour of its face left of the icon (the idle pill sits lower
# than the others, so the spot lies inside all three).
PILL_SPOT = (31, 50)


def pill_look_of(colour):
    """"idle" (dark grey), "recording" (red), "transcribing" (yellow), or the colour itself
    when it is none of them, as before the page paints and the window shows what lies
    beneath."""
    r, g, b = (int(colour[i : i + 2], 16) for i in (1, 3, 5))
    if r < 80 and g < 80 and b < 80:
        return "idle"
    if r > 180 and g < 110 and b < 110:
        return "recording"
    if r > 150 and g > 120 and b < 80:
        return "transcribing"
    return colour


class Pictures:
    """The test's looks at the screen: the button's area, the main window, the pill."""

    def __init__(self, desk):
        self.probe = Probe(paths.screen_probe, desk.work / "shots")
        self.desk = desk

    def differing(self, a, b, rect=None):
        """The number of pixels that differ between two grabs (or that part of them)."""
        return self.probe.diff(a, b, rect).pixels

    def box(self, a, b):
        """"X Y W H" of the box around the pixels that differ, for the messages."""
        try:
            return " ".join(map(str, self.probe.diff(a, b).box))
        except ProbeError as e:
            return str(e)

    def grab_button(self, name):
        return self.probe.grab(name, BUTTON)

    def pill_look(self, name):
        try:
            return pill_look_of(self.probe.colour(name, *PILL_SPOT))
        except ProbeError as e:
            return f"no look ({e})"

    def button_shows(self, name, look):
        """Grabs the button's area as NAME; true when the pill has LOOK."""
        try:
            self.grab_button(name)
        except ProbeError:
            return False
        return self.pill_look(name) == look

    def unchanged(self, name, grab, pause=0.2, rect=None):
        """GRAB(NAME-again) PAUSE seconds after the grab NAME shows the same pixels (in
        RECT), so a frame the page is still painting or scrolling is not taken for its end.
        ProbeError when a grab fails."""
        time.sleep(pause)
        grab(f"{name}-again")
        return self.differing(name, f"{name}-again", rect) == 0

    def button_settled(self, name, look):
        """button_shows, and the button's area unchanged a moment later."""
        if not self.button_shows(name, look):
            return False
        try:
            return self.unchanged(name, self.grab_button)
        except ProbeError:
            return False

    def button_matches(self, name, reference):
        """Grabs the button's area as NAME; true when it differs from REFERENCE in at most 4
        pixels."""
        try:
            self.grab_button(name)
            return self.differing(reference, name) <= 4
        except ProbeError:
            return False

    def strip_settled(self, name, look, other):
        """Grabs the button's area as NAME; true when the pill has LOOK, its strip differs
        from OTHER's in more than 20 pixels and is unchanged a moment later (a strip still
        fading in is not its end)."""
        if not self.button_shows(name, look):
            return False
        try:
            if self.differing(other, name, STRIP) <= 20:
                return False
            return self.unchanged(name, self.grab_button, rect=STRIP)
        except ProbeError:
            return False

    def still(self, name, rect):
        """Grabs RECT as NAME; true when it is unchanged half a second later."""
        grab = lambda n: self.probe.grab(n, rect)  # noqa: E731
        try:
            grab(name)
            return self.unchanged(name, grab, 0.5)
        except ProbeError:
            return False


def xdotool(*args):
    return run_command(["xdotool", *args], 10).returncode == 0


def pointer_away():
    xdotool("mousemove", "20", "20")


def faketime_library():
    found = sorted(glob.glob("/usr/lib/*/faketime/libfaketime.so.1"))
    if not found:
        cannot_run("libfaketime is not installed")
    return found[0]


def main(desk):
    faketime = faketime_library()
    c = desk.checks
    x = desk.x
    # The program runs as another user in the last case: it passes through the folder.
    desk.work.chmod(0o711)
    pictures = Pictures(desk)
    gate = desk.work / "recogniser-gate"

    c.section("desktop")
    c.ok(desk.describe())
    target = desk.target()
    c.ok(f"target application with a focused entry (window {target.window})")

    q = desk.quilm(settings={"showRecordButton": True})
    desk.diagnostics.append(q.tails)

    def main_window():
        return q.find_main_window()

    seen = {}

    def main_window_at(rect):
        """The main window shows with its client area at RECT; the last geometry read is
        kept in seen["geometry"]."""
        window = main_window()
        seen["geometry"] = x.geometry(window) if window else None
        return seen["geometry"] == rect

    def plan_text(text, hold=False):
        """The recogniser stand-in prints TEXT; with HOLD it waits for the gate."""
        gate.unlink(missing_ok=True)
        plan = {"text": f" {text}"}
        if hold:
            plan["gate"] = str(gate)
        q.write_plan({"default": plan})

    def dictation_done(cursor):
        return cursor.has("[Recording] paste outcome") or cursor.has("[Recording] transcribed: ")

    def to_the_button():
        """The main window minimised, the target in front, the pointer off the button.
        openbox unmaps the window at once (all that --sync waits for) but keeps its frame on
        the screen for the iconify animation, which slides the title bar down to the
        screen's bottom edge at the window's centre, through the button's area: shown
        behind the button's transparent pixels, it would end up in a picture of the button.
        The frame is waited for until it is gone."""
        window = q.main_window or main_window()
        xdotool("windowminimize", "--sync", str(window))
        wait_until("openbox to take the minimised main window's frame off the screen", 10,
                   lambda: not x.frame_shown(window))
        target.activate()
        pointer_away()

    # --- 1 and 2: the floating button -----------------------------------------------------
    c.section("program with the floating button")
    q.start()
    main_id = q.main_window
    c.ok(f"started; main window {main_id}")

    c.section("1. the button's window shows only the page's pixels")
    to_the_button()
    # The button's window shows a few seconds after the main window, later still on a busy
    # machine: the area is read until it shows the idle pill and holds still, the picture
    # the one after the dictation is compared with.
    if not poll(30, lambda: pictures.button_settled("idle-before", "idle")):
        raise Abort(f"the button never showed its idle look ({pictures.pill_look('idle-before')})")
    plan_text("Held for the picture.", hold=True)

    def transcribing(d):
        d.cursor.wait_line("[Recording] stop requested", 10)
        poll(10, lambda: pictures.button_shows("transcribing", "transcribing"))
        gate.touch()

    # Three seconds of the microphone, so the recording is not one without speech. The pill
    # turns idle once the text is pasted, saved and announced: the last of these logs the
    # dictation's end. Its look then takes a short transition, and on a busy machine the
    # web view paints it later still, so the area is read until it shows idle again or the
    # deadline passes.
    q.dictate(3, during=lambda d: poll(10, lambda: pictures.button_shows("recording", "recording")),
              after_stop=transcribing)
    poll(10, lambda: pictures.button_matches("idle-after", "idle-before"))
    # What each look differs from, and how: more than this many pixels, or at most.
    looks = [
        ("the recording shows on the button", "idle-before", "recording", "more", 500, ""),
        ("the transcribing look shows", "recording", "transcribing", "more", 200,
         " from recording"),
        ("idle again equals idle before", "idle-before", "idle-after", "at most", 4, None),
    ]
    for what, before, after, how, pixels, said in looks:
        try:
            differ = pictures.differing(before, after)
        except ProbeError as e:
            c.fail(f"{what}: {e}")
            continue
        if said is None:
            said = (f", within {pictures.box(before, after)}; the pill: "
                    f"{pictures.pill_look(after)}")
        held = differ > pixels if how == "more" else differ <= pixels
        c.check(f"{what} ({differ} pixels differ{said})", held)

    c.section("2. a dictation by clicks pastes into the application in front")
    target.activate()
    plan_text("Clicked into place.")

    def stop_click():
        xdotool("mousemove", *map(str, PILL_RECORDING), "click", "1")
        pointer_away()

    # Three seconds of recording, the active window watched all along: a focus taken by the
    # button at any moment of it fails, not only one taken before a single look.
    try:
        d = q.dictate(start=lambda: xdotool("mousemove", *map(str, PILL_IDLE), "click", "1"),
                      stop=stop_click, target=target,
                      during=lambda d: c.holds_throughout(
                          "the target keeps the focus after the click", 3,
                          lambda: x.is_active(target.window)))
    except Abort as e:
        raise Abort(f"the dictation by clicks on the button did not happen ({e})") from None
    c.check("log: \"[Recording] paste outcome: pasted\"", d.outcome == "pasted")
    c.eq("the target's entry holds the text", f"{d.before}Clicked into place.", d.text or d.before)
    c.check("the target still has the focus", x.is_active(target.window))

    # --- 3: closing, a second start, the tray ---------------------------------------------
    c.section("3. closing the main window with a tray host, a second start, the tray icon")
    xdotool("windowactivate", "--sync", str(main_id))
    xdotool("windowmove", "--sync", str(main_id), "240", "130")
    # The window manager has placed it once two reads half a second apart agree.
    placed = wait_until("the main window's place after the move", 10,
                        lambda: steady(lambda: x.geometry(main_id)))

    def second_start():
        """A second start, while the first copy runs on with its window hidden."""
        c.check("the program goes on running", q.alive())
        first = q.popen
        status, out = q.second_start()
        c.eq(f"a second start ends with exit 0 ({out[:300]})", 0, status)
        return lambda: c.check("the first copy goes on running", first.poll() is None)

    def tray_click():
        panel = x.panel_window()
        tray_icon = tray_icon_of(panel) if panel else None
        if not tray_icon:
            raise Abort("no tray icon in trayer")
        xdotool("mousemove", "--window", tray_icon, "8", "8", "click", "1")
        return None

    # The ways back to a closed main window: what brings it back (and returns a check for
    # once it shows, or None), and what each step is called.
    ways_back = [
        {"closed": "closing hides the main window", "bring": second_start,
         "shown": "the second start brings the main window back",
         "where": "it comes back where it was"},
        {"closed": "closing hides the main window again", "bring": tray_click,
         "shown": "a click on the tray icon shows the main window",
         "where": "the tray shows it where it was"},
    ]
    for way in ways_back:
        window = main_window()
        if window:
            pictures.probe.close(window)
        c.holds_within(way["closed"], 10, lambda: main_window() is None)
        after_shown = way["bring"]()
        c.holds_within(way["shown"], 10, main_window)
        if after_shown:
            after_shown()
        poll(5, lambda: main_window_at(placed))
        c.eq(way["where"], placed, seen.get("geometry"))

    # --- 4: no tray host ------------------------------------------------------------------
    c.section("4. closing the main window with no tray host")
    x.stop_tray()
    window = main_window()
    if window:
        pictures.probe.close(window)
    status = q.poll_exit(15)
    if status is not None:
        c.eq("the program ends with exit 0", 0, status)
    else:
        c.fail("the program still runs after its main window was closed with no tray host")
        q.stop()

    # --- 5: a dark desktop ----------------------------------------------------------------
    c.section("5. a dark desktop: GTK_THEME=Adwaita:dark")
    q.write_settings(showRecordButton=False)
    q.start(env={"GTK_THEME": "Adwaita:dark"}, wait_main_window=False)
    dark = x.geometry(q.wait_main_window(60))
    # The window is mapped before the compositor first draws it; until then the screen there
    # shows the compositor's bare root (xcompmgr's grey, no wallpaper being set). The frames
    # start with the first one the compositor shows of the window.
    corner = (dark[2] - 6, dark[3] - 6)

    def composited():
        return pictures.probe.colour(pictures.probe.grab("dark-map", dark), *corner) != BARE_ROOT

    frames = []
    try:
        wait_until("the compositor to show the main window", 30, composited, 0.02)
        frames = pictures.probe.frames("dark", dark, 6000, 50)
    except ProbeError as e:
        c.fail(f"the main window could not be watched: {e}")
    light = [f"{ms} ms {share} %; " for ms, share, _ in frames if share > LIGHT_PERCENT]
    c.check(f"no light frame among {len(frames)} from the first ({''.join(light)[:200]})",
            not light)
    # A corner that the page leaves to its background: the window's own colour before the
    # page paints, then the skeleton's and the dark theme's, all the same.
    other = []
    for _, _, picture in frames:
        try:
            colour = pictures.probe.colour(picture, *corner)
        except ProbeError as e:
            colour = f"(none: {e})"
        if colour != DARK_BACKGROUND:
            other.append(f"{picture.name} {colour} ")
    c.eq("every frame shows the page's dark background from the first", "", "".join(other[:5]))
    last_light = pictures.probe.light(frames[-1][2]) if frames else 100.0
    c.check(f"the page ends dark ({last_light} % light)", last_light < LIGHT_PERCENT)
    q.stop()

    # --- 6: the countdown strip -----------------------------------------------------------
    c.section("6. the countdown strip fits in the window")
    q.write_settings(showRecordButton=True)
    clock = desk.work / "clock-offset"
    clock.write_text("+0\n")
    q.start(env={"LD_PRELOAD": faketime, "FAKETIME_TIMESTAMP_FILE": clock,
                 "FAKETIME_DONT_FAKE_MONOTONIC": "1", "FAKETIME_NO_CACHE": "1"})
    to_the_button()
    if not poll(30, lambda: pictures.button_shows("countdown-idle", "idle")):
        raise Abort("countdown: the button never showed its idle look")
    plan_text("Counted down.")

    def countdown(d):
        # The recording's look with its strip faded in ("Recording" where the idle pill has
        # none) and holding still (the halo above it pulses): the picture the countdown is
        # compared with.
        if not poll(10, lambda: pictures.strip_settled("countdown-none", "recording", "countdown-idle")):
            raise Abort("countdown: the button never showed the recording")
        # The program's wall clock 3585 s on: the last 15 seconds of the hour. The strip
        # (below the pill's halo) shows the seconds at the next tick of the countdown, read
        # once it has faded in.
        clock.write_text("+3585\n")
        poll(10, lambda: pictures.strip_settled("countdown", "recording", "countdown-none"))
        strip = [
            ("the strip shows the seconds left", "countdown-none", STRIP, "more", 20),
            ("its left end lies inside the window", "countdown-idle", LEFT_EDGE, "none", 0),
            ("its right end lies inside the window", "countdown-idle", RIGHT_EDGE, "none", 0),
        ]
        for what, reference, rect, how, pixels in strip:
            try:
                differ = pictures.differing(reference, "countdown", rect)
            except ProbeError as e:
                c.fail(f"{what}: {e}")
                continue
            if how == "more":
                c.check(f"{what} ({differ} pixels differ)", differ > pixels)
            else:
                c.check(what, differ == pixels)

    # Its end is only waited for so that the program stops after it.
    d = q.dictate(during=countdown, until=None)
    poll(30, lambda: dictation_done(d.cursor))
    q.stop()

    # --- 7: the paste notice --------------------------------------------------------------
    c.section("7. the paste notice does not make the settings column scroll")
    # The program as an unprivileged user and the target as root: the paste is blocked.
    nobody = pwd.getpwnam("nobody")
    desk.pulse.dir.chmod(0o755)
    q.write_settings(showRecordButton=False)
    q.give_to(nobody.pw_uid)
    q.start_as(nobody.pw_uid, nobody.pw_gid)
    main_rect = x.geometry(q.main_window)
    if not poll(20, lambda: pictures.still("notice-none", main_rect)):
        raise Abort("notice: the main window never held still")
    target.activate()
    plan_text("Blocked on purpose.")
    # Three seconds, long enough for the capture's first buffers to arrive on a loaded
    # machine: a recording that got none is "no speech" and never pastes.
    d = q.dictate(3)
    c.check("log: \"[Recording] paste outcome: copied-only reason=paste-blocked\"",
            d.cursor.has("[Recording] paste outcome: copied-only reason=paste-blocked"))
    xdotool("windowactivate", "--sync", str(q.main_window))
    mx, my, mw, mh = main_rect
    if not poll(20, lambda: pictures.still("notice", main_rect)):
        raise Abort("notice: the main window never held still")
    differ = pictures.differing("notice-none", "notice")
    c.check(f"the notice shows ({differ} pixels differ)", differ > 500)
    # The wheel over the notice, then over the settings navigation.
    for spot in ((mx + mw // 2, my + 20), (mx + 150, my + mh // 2)):
        xdotool("mousemove", *map(str, spot))
        for _ in range(5):
            xdotool("click", "5")
            time.sleep(0.05)
    pointer_away()
    if not poll(20, lambda: pictures.still("notice-wheeled", main_rect)):
        raise Abort("notice: the main window never held still after the wheel")
    differ = pictures.differing("notice", "notice-wheeled")
    c.check(f"nothing scrolled under the wheel ({differ} pixels differ)", differ == 0)
    q.stop()

    c.section("every start")
    output = q.out_file.read_text(errors="replace") if q.out_file.exists() else ""
    criticals = [line for line in output.splitlines() if "-CRITICAL" in line]
    for line in criticals[:10]:
        c.note(line)
    c.check("the program printed no GDK or GTK critical", not criticals)


def steady(read, pause=0.5):
    """READ's value when a second read PAUSE seconds later gives the same, else None."""
    first = read()
    time.sleep(pause)
    return first if first and read() == first else None


def tray_icon_of(panel):
    """The first child of trayer's panel with a geometry: the tray icon's window."""
    out = run_command(["xwininfo", "-children", "-id", str(panel)], 10).stdout or ""
    for line in out.splitlines():
        words = line.split()
        if line.startswith(" ") and words and words[0].startswith("0x") and re.search(
                r"\d+x\d+\+", line):
            return words[0]
    return None


run(main, name="desktop", compositor=True, tray=True,
    tools=("setpriv",))
