#!/usr/bin/python3
"""The settings pages and the first-run welcome of the built program, used as a user uses
them: the pages are read the way a screen reader reads them (the accessibility bus, one
connection for the whole run), controls are clicked with the real pointer where the screen
reader says they are, keys are pressed with xdotool, and the program is restarted between
steps. Nothing inside the program knows it is being tested.

The desktop: Xvfb, openbox, a session bus with the accessibility bus, an isolated
PulseAudio server whose default source is a virtual microphone, the recogniser stand-in
(tests/whisper/fake_whisper_cli), a GTK application of another process with a focused
text entry (tests/paste/paste_target) and another X client that holds a key grab
(the driver's key_holder).

  1. First start: the welcome on the Permissions page; the microphone test's texts for
     speech and for silence, with nothing pasted or saved; still the welcome after a
     restart; "Start using Quilm" opens the history, also after the next restart.
  2. The floating-button switch shows and hides the 100 x 100 window at once, and the
     choice holds across a restart.
  3. A shortcut captured on the Keyboard page (Ctrl+Alt+D) runs a whole dictation into
     the other application while Alt+M does nothing, and still after a restart.
  4. A combination that another client holds: the page's failure message, keybinds.json
     unchanged, and the previous shortcut still dictates.
  5. Damaged files: a broken keybinds.json and a settings.json with wrong types give the
     defaults and stay as they were; unknown keys are ignored; an accelerator that
     cannot be registered gives way to Alt+M with one warning, stays in keybinds.json,
     and the Keyboard page can set a new one.

The recording shortcut is pressed once per toggle, after the program is seen to hold it;
that a key does nothing is known once a later press of the held shortcut was handled (the
program handles the presses it holds in the order they came).

QUILM_E2E_KEEP=1 keeps the temporary folder. The exit status is 0 only when every check
held."""
import json
import pathlib
import subprocess
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from quilm_desktop import Abort, Lines, paths, poll, run, spawn  # noqa: E402

SPEECH_SECONDS = 4
# Any toggle of a dictation, whatever started it: the shortcut, the record button.
TOGGLE = "[Recording] toggle via"

# The microphone test on the welcome page: what the recogniser says, whether speech is
# played into the microphone meanwhile, and the text the page then shows.
MIC_TESTS = [
    dict(what="the test shows what it heard", plan=" Testing the microphone.", speech=True,
         shows='Working. We heard: "Testing the microphone."'),
    dict(what="a silent test says so", plan="", speech=False,
         shows="No speech detected. Speak during the 3-second test and try again."),
]

# The floating-button switch on the Application page, clicked once per row, with a restart
# between the rows: the window at once, settings.json, and after the restart.
BUTTON_SWITCH = [
    dict(shown=True, what="the switch shows the window at once", saved="True",
         after_restart="after a restart the window is shown at start"),
    dict(shown=False, what="the switch hides it at once", saved="False", after_restart=None),
]

# Damaged files (section 5), written while the program does not run.
BROKEN_KEYBINDS = '{"quit": "CmdOrCtrl+Q", "micRecord": '
WRONG_TYPES = '{"allowSounds": "no", "showRecordButton": 1, "theme": "dark"}'
# Every setting (as the program's older records had them) and a key it does not know.
UNKNOWN_KEY = {
    "accentColor": "#6366f1", "allowAnalytics": True, "allowSounds": False,
    "allowAutoUpdate": True, "allowNotifications": True, "notificationType": "system",
    "showDockIcon": True, "showTrayIcon": True, "showRecordButton": True,
    "startMinimized": False, "quitOnWindowClose": False, "theme": "system",
    "liveTranscriptionEnabled": False, "unknownKey": {"nested": [1, 2]},
}
UNREGISTRABLE_KEYBINDS = ('{"quit": "CmdOrCtrl+Q", "reset": "CmdOrCtrl+R", '
                          '"micRecord": "Ctrl+Alt+", "extra": 5}')


def json_value(file, key):
    """The value of KEY in the JSON file as Python prints it ("True"), or None."""
    try:
        return str(json.loads(pathlib.Path(file).read_text())[key])
    except (OSError, ValueError, KeyError, TypeError):
        return None


class Pages:
    """The program, the other application and the screen of one run, and the steps the
    sections share."""

    def __init__(self, desk):
        self.desk, self.checks, self.s = desk, desk.checks, desk.screen
        self.speech = desk.speech(SPEECH_SECONDS)
        self.target = desk.target()
        self.q = desk.quilm()
        self.capture_mark = None  # the key grabs granted when the latest capture began
        desk.diagnostics += [self.q.tails, self.s.diagnostic]

    def setting_is(self, key, value):
        """settings.json holds KEY = VALUE; a switch saves a moment after its click."""
        return json_value(self.q.settings_file, key) == value

    def heading(self, what, text, seconds=20):
        self.checks.holds_within(what, seconds, lambda: self.s.heading_shown(text))

    def dictate(self, keys, text):
        """KEYS (once, when the program holds them), speech into the microphone, KEYS again;
        the recogniser says TEXT, which must reach the other application. False, with a FAIL
        line, when a step of it did not happen."""
        q, checks = self.q, self.checks
        q.write_plan({"default": {"text": f" {text}"}})
        self.target.activate()
        try:
            d = q.dictate(self.speech, keys, target=self.target)
        except Abort as e:
            checks.fail(f"{keys}: the dictation did not happen ({e})")
            return False
        if d.text is None:
            checks.fail(f"nothing reached the target after {keys}")
            print("--- the log since the first press\n" + "\n".join(d.cursor.lines()), flush=True)
            return False
        return checks.eq(f'{keys}: "{text}" dictated into the other application',
                         d.before + text, d.text)

    def handed_back(self, keys, seconds=30):
        """Waits until the recording shortcut KEYS is the record-button window's again after
        a capture on the Keyboard page: the page's own window takes the combination to try
        it out (or takes the previous one back), then the record-button window registers the
        stored one anew and from then on gets the presses: the second grab of KEYS since the
        capture began, as the X server granted it."""
        self.q.shortcut_ready(seconds=seconds, keys=keys, since=self.capture_mark, taken=2)

    def ignored(self, keys, what, shortcut, text):
        """A press of KEYS in the other application starts nothing, told by a dictation
        with the held SHORTCUT after it. The program handles the presses of the keys it holds
        one by one in the order they came (one X connection, one main loop, one channel to
        the page, whose log lines reach the file in that order), so once the text of that
        dictation arrived, a press of KEYS it held would have written its toggle line before
        the dictation's two: the lines since the press are then exactly those two. No wait
        of a length decides it."""
        self.target.activate()
        self.q.shortcut_ready(seconds=60, keys=shortcut)
        cursor = self.q.log.cursor()
        self.q.press(keys)
        if not self.dictate(shortcut, text):
            self.checks.fail(f"{what}: no dictation after the press to tell")
            return
        self.checks.eq(f"{what} (toggles since the press: only the dictation's two)", 2,
                       cursor.count(TOGGLE))

    def click(self, role, name):
        self.s.click(role, name)

    def open_page(self, name):
        self.s.open_page(self.q, name)

    def capture(self, button, keys):
        """The Keyboard page's shortcut button clicked; True once it asks for keys. The keys
        pressed then (KEYS, a list of presses) are the page's."""
        self.capture_mark = self.q.grab_mark()
        asked = self.s.press("push button", button, "Press keys...", 15)
        if asked:
            for press in keys:
                self.q.press(press)
        return asked


def main(desk):
    checks = desk.checks
    p = Pages(desk)
    q, s = p.q, p.s

    checks.section("desktop")
    checks.ok(desk.describe())
    checks.ok("PulseAudio server with a virtual microphone")

    checks.section("1. first start: the welcome, the microphone test, onboarding")
    q.start()
    checks.ok(f"started, main window {q.main_window}")
    p.heading("first start lands on the welcome", "Welcome to Quilm")
    checks.check("the microphone row: granted", s.shows("Granted", 30))
    checks.check("the footer's button is enabled",
                 s.has_state("push button", "Start using Quilm", "enabled"))
    checks.check('no "Allow the microphone to continue." once granted',
                 s.lacks("Allow the microphone to continue."))

    q.bring_to_front()
    for case in MIC_TESTS:
        q.write_plan({"default": {"text": case["plan"]}})
        p.click("push button", "Test Mic")
        player = desk.pulse.play(p.speech, wait=False) if case["speech"] else None
        checks.check(case["what"], s.shows(case["shows"], 30))
        if player is not None and not poll(30, lambda: player.poll() is not None):
            raise Abort("paplay did not finish playing the speech: not within 30 s")
    checks.eq("the tests saved no history row", 0, q.history_count())
    checks.check("the tests pasted nothing", not q.log.has("[Recording] paste outcome"))

    q.restart()
    p.heading("until onboarding ends, a restart lands on the welcome again", "Welcome to Quilm")
    q.bring_to_front()
    p.click("push button", "Start using Quilm")
    p.heading('"Start using Quilm" opens the history', "History")
    if not poll(30, lambda: q.page_stored("hasCompletedOnboarding") == "true"):
        checks.fail("the end of onboarding never reached the web view's storage on disk")
    q.restart()
    p.heading("after a restart the main window opens on the history", "History")
    checks.check("no welcome any more", s.lacks("Welcome to Quilm"))

    checks.section("2. the floating record button")
    checks.check("the record-button window starts hidden", not q.button_window_shown())
    p.open_page("Settings")
    p.heading("Settings opens the Application page", "Application", 15)
    for i, case in enumerate(BUTTON_SWITCH):
        if i:
            p.open_page("Settings")
        p.click("toggle button", "Show floating record button")
        checks.holds_within(case["what"], 30, lambda: q.button_window_shown() == case["shown"])
        checks.holds_within(f"settings.json: showRecordButton {case['saved']}", 30,
                      lambda: p.setting_is("showRecordButton", case["saved"]))
        if case["after_restart"]:
            q.restart()
            checks.holds_within(case["after_restart"], 20, q.button_window_shown)
    p.click("toggle button", "Enable sounds")
    checks.holds_within("settings.json: allowSounds False", 30, lambda: p.setting_is("allowSounds", "False"))

    checks.section("3. a captured shortcut")
    p.open_page("Keyboard")
    checks.check("the Keyboard page shows Alt+M", s.find("push button", "Alt+M", 15) is not None)
    checks.check("the button asks for keys", p.capture("Alt+M", ["ctrl+alt+d"]))
    checks.check("the page confirms the new shortcut",
                 s.shows("Recording shortcut set to Ctrl+Alt+D.", 30))
    checks.eq("keybinds.json: micRecord", "Ctrl+Alt+D", json_value(q.keybinds_file, "micRecord"))
    p.handed_back("ctrl+alt+d")
    p.ignored("alt+m", "Alt+M starts nothing any more", "ctrl+alt+d",
              "Dictated with the new shortcut.")
    q.restart()
    # The record-button page registers the shortcut a moment after the start; toggle()
    # waits for the grab.
    p.ignored("alt+m", "after a restart Alt+M still starts nothing", "ctrl+alt+d",
              "Still after a restart.")

    checks.section("4. a combination another application holds")
    holder = spawn([paths.key_holder, "ctrl+alt", "k"], stdin=subprocess.PIPE,
                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, ends_with=desk)
    said = (Lines(holder.stdout).next(30) or "").strip()
    if said != "ready":
        raise Abort(f"key_holder could not take Ctrl+Alt+K (it said {said!r} within 30 s)")
    p.open_page("Settings")
    p.click("link", "Keyboard")
    # With Num Lock on the press reaches the page past the other client's grab, which is
    # for Ctrl+Alt+K alone; taking every lock variant of it then fails.
    checks.check("the button asks for keys",
                 p.capture("Ctrl+Alt+D", ["Num_Lock", "ctrl+alt+k", "Num_Lock"]))
    checks.check("the page names the taken combination",
                 s.shows("Ctrl+Alt+K is already used by another app. Try a different combination.", 30))
    checks.eq("keybinds.json unchanged", "Ctrl+Alt+D", json_value(q.keybinds_file, "micRecord"))
    checks.check("the button shows the previous shortcut",
                 s.find("push button", "Ctrl+Alt+D", 15) is not None)
    p.handed_back("ctrl+alt+d")
    p.dictate("ctrl+alt+d", "The previous shortcut came back.")
    holder.stdin.close()  # key_holder gives the combination back and ends
    poll(10, lambda: holder.poll() is not None)
    desk.stop(holder)

    checks.section("5. damaged files")
    q.stop()
    q.write_keybinds_text(BROKEN_KEYBINDS)
    q.write_settings_text(WRONG_TYPES)
    settings_before, keybinds_before = q.settings_file.read_bytes(), q.keybinds_file.read_bytes()
    q.start()
    p.open_page("Settings")
    poll(15, lambda: s.heading_shown("Application"))
    checks.check("wrong types: sounds on", s.has_state("toggle button", "Enable sounds", "checked"))
    checks.check("wrong types: floating button off", not q.button_window_shown())
    p.click("link", "Keyboard")
    checks.check("a broken keybinds.json: Alt+M shown", s.find("push button", "Alt+M", 15) is not None)
    p.dictate("alt+m", "Defaults after damage.")
    checks.check("settings.json left as it was", q.settings_file.read_bytes() == settings_before)
    checks.check("keybinds.json left as it was", q.keybinds_file.read_bytes() == keybinds_before)

    q.stop()
    q.write_settings_text(json.dumps(UNKNOWN_KEY) + "\n")
    q.write_keybinds_text(UNREGISTRABLE_KEYBINDS)
    keybinds_before = q.keybinds_file.read_bytes()
    started = q.start()
    checks.holds_within("an unknown key changes nothing else: the floating button shown", 20,
                  q.button_window_shown)
    checks.check("log: one warning for the recording shortcut that cannot be registered",
                 started.poll_line('the recording shortcut "Ctrl+Alt+" in keybinds.json cannot be '
                                'registered', 10))
    p.dictate("alt+m", "Alt+M stands in.")
    checks.check("keybinds.json kept as it was", q.keybinds_file.read_bytes() == keybinds_before)
    p.open_page("Settings")
    p.click("link", "Keyboard")
    p.click("push button", "Alt+M")
    q.press("ctrl+alt+j")
    checks.check("a new shortcut can be set over it", s.shows("Recording shortcut set to Ctrl+Alt+J.", 30))
    checks.eq("keybinds.json: micRecord", "Ctrl+Alt+J", json_value(q.keybinds_file, "micRecord"))
    checks.eq("keybinds.json: quit kept", "CmdOrCtrl+Q", json_value(q.keybinds_file, "quit"))

    checks.section("end")
    checks.check("program still running", q.alive())


run(main, name="pages", screen_reader=True, tools=("sox",))
