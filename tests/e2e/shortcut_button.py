#!/usr/bin/python3
"""The floating record button after the recording shortcut was changed on the Keyboard
page, used as a user uses it: the pages and the button are read the way a screen reader
reads them (the accessibility bus, the driver's Screen), controls are clicked with the
real pointer where the screen reader says they are, keys are pressed with xdotool.
Nothing inside the program knows it is being tested.

The desktop: Xvfb, openbox, xcompmgr (so the transparent button window shows as a user
sees it), a session bus with the accessibility bus, an isolated PulseAudio server whose
default source is a virtual microphone, the recogniser stand-in
(tests/whisper/fake_whisper_cli) and a GTK application of another process with a
focused text entry (tests/paste/paste_target). Screenshots go to the temporary folder
(QUILM_E2E_KEEP=1 keeps it).

The cases, the rows of CASES:
  1. With the button shown, Ctrl+Alt+D is set on the Keyboard page. A press of it starts
     a dictation that the button shows: it reads "Stop recording", and a click on it ends
     the dictation with the text pasted into the other application; no start fails.
  2. With the button hidden, Ctrl+Alt+J is set on the page and still dictates (press,
     press again). The button shown again then shows the next dictation of Ctrl+Alt+J,
     and a click on it ends that one with its text pasted.
Each press of a shortcut is one press: the first waits until the program has registered
the combination, and a press is never repeated.

Run by ctest (EndToEnd.ShortcutButton), or by hand after a release build:
  tests/support/private-network.sh /usr/bin/python3 tests/e2e/shortcut_button.py
Every process it starts ends with it; the exit status is 0 only when every check held."""
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from quilm_desktop import Abort, run, wait_until  # noqa: E402
from quilm_desktop.processes import run as command  # noqa: E402

# Each case: whether the button is hidden first, the shortcut the Keyboard page shows
# before, the keys pressed for the new one and the text the page confirms, then its
# dictations: each ended by the button ("button": it must read "Stop recording", a click
# ends it, shown again first when hidden; SHOT names its screenshot) or by a second press
# of the keys ("keys").
CASES = [
    dict(title="1. a shortcut set on the Keyboard page, with the button shown", hide=False,
         was="Alt+M", keys="ctrl+alt+d", label="Ctrl+Alt+D",
         dictations=[dict(stop="button", text="Shown on the button.", shot="stop-recording")]),
    dict(title="2. a shortcut set while the button is hidden", hide=True,
         was="Ctrl+Alt+D", keys="ctrl+alt+j", label="Ctrl+Alt+J",
         dictations=[dict(stop="keys", text="Dictated with the button hidden."),
                     dict(stop="button", text="Shown again on the button.",
                          shot="stop-recording-after-hidden")]),
]


def main(desk):
    checks, screen = desk.checks, desk.screen
    checks.section("desktop")
    checks.ok(desk.describe())
    checks.ok("PulseAudio server with a virtual microphone")
    shots = desk.work / "shots"
    shots.mkdir()
    speech = desk.speech(4)
    target = desk.target()
    q = desk.quilm(settings={"showRecordButton": True})
    desk.diagnostics += [q.tails, screen.diagnostic]

    def button_named(name, seconds=15):
        return screen.find("push button", name, seconds) is not None

    def shot(name):
        if command(["import", "-window", "root", shots / f"{name}.png"], 30).returncode is None:
            checks.note(f"(no screenshot {name}: import took over 30 s)")

    def set_shortcut(shown, keys, text):
        """On the Keyboard page, the button that shows SHOWN is clicked and KEYS pressed; the
        page confirms the combination as TEXT. Returns the mark of the key grabs before: the
        first press of the new shortcut waits until it was taken twice since (the page's own
        window tries it out, then the record-button window takes it again)."""
        mark = q.grab_mark()
        screen.open_page(q, "Settings")
        screen.click("link", "Keyboard")
        checks.check("the button asks for keys",
                     screen.press("push button", shown, "Press keys...", 15))
        q.press(keys)
        checks.check(f"the page confirms {text}",
                     screen.shows(f"Recording shortcut set to {text}.", 30))
        checks.eq("keybinds.json: micRecord", text, (q.keybinds() or {}).get("micRecord"))
        return mark

    def dictate(keys, text, since=None, button_shot=None):
        """A dictation with KEYS (pressed once the program holds them: taken twice since the
        mark SINCE when the Keyboard page just set them) into the target, where TEXT must be
        pasted. The recogniser says TEXT for the first chunk and nothing for any later one:
        how long the dictation lasts (the screen reader's look-ups and the screenshot between
        the start and the click, slow on a loaded machine) decides whether the chunker cuts
        it in two, never what is pasted. With BUTTON_SHOT the button must read "Stop
        recording" (screenshot BUTTON_SHOT), and a click on it ends the dictation; when it
        does not show the recording, KEYS end it instead. Returns the dictation, or None
        after a FAIL line."""
        q.write_plan({"default": {"text": ""}, "chunks": {"0": {"text": f" {text}"}}})
        target.activate()

        def click_stop():
            began = time.monotonic()
            if button_named("Stop recording", 20):
                checks.ok(f"the button reads \"Stop recording\" after {keys}")
                shot(button_shot)
                screen.click("push button", "Stop recording")
                checks.note(f"(clicked {int(time.monotonic() - began)} s after the speech had played)")
            else:
                named = "\"Start recording\"" if button_named("Start recording", 0) else "another name"
                checks.fail(f"the button reads \"Stop recording\" after {keys} (it reads {named})")
                q.toggle(keys)

        try:
            d = q.dictate(speech, keys, target=target, since=since, taken=2,
                          stop=click_stop if button_shot else None)
        except Abort as e:
            checks.fail(f"{keys}: the dictation did not happen ({e})")
            return None
        if d.text is None:
            checks.fail("nothing reached the target")
            print("--- the log since the press\n" + "\n".join(d.cursor.lines()), flush=True)
        else:
            checks.eq(f"\"{text}\" pasted into the other application", d.before + text, d.text)
        return d

    def dictate_with_button(keys, text, name, since=None):
        """A dictation with KEYS that a click on the button ends (dictate)."""
        d = dictate(keys, text, since, button_shot=name)
        if d is None:
            return
        checks.check("log: the button's click stopped the recording",
                     d.cursor.has("[Recording] stop requested: reason=button state=recording"))
        checks.check("the button reads \"Start recording\" once the dictation ended",
                     button_named("Start recording", 30))
        checks.check("no start failed", not q.log.has("[Recording] start failed"))

    checks.section("start")
    q.start()
    checks.ok(f"started, main window {q.main_window}")
    checks.holds_within("the record-button window shows", 30, q.button_window_shown)
    checks.check("the button reads \"Start recording\"", button_named("Start recording", 30))
    # The first start shows the welcome; its button leads to the pages.
    wait_until("the welcome at the first start", 20,
               lambda: screen.heading_shown("Welcome to Quilm"))
    if not screen.shows("Granted", 30):
        raise Abort("the microphone row never read \"Granted\"")
    desk.x.activate(q.main_window, "the main window")
    screen.click("push button", "Start using Quilm")
    wait_until("\"Start using Quilm\" opening the history", 20,
               lambda: screen.heading_shown("History"))

    def switch_button(show, what):
        """The Settings page's switch of the floating button flipped; the button's window
        then shows (SHOW) or not."""
        screen.open_page(q, "Settings")
        screen.click("toggle button", "Show floating record button")
        checks.holds_within(what, 30, lambda: q.button_window_shown() == show)

    shown = True
    for case in CASES:
        checks.section(case["title"])
        if case["hide"]:
            switch_button(False, "the switch hides the button")
            shown = False
        since = set_shortcut(case["was"], case["keys"], case["label"])
        for dictation in case["dictations"]:
            if dictation["stop"] == "keys":
                dictate(case["keys"], dictation["text"], since)
                since = None
                continue
            if not shown:
                switch_button(True, "the switch shows the button again")
                shown = True
            dictate_with_button(case["keys"], dictation["text"], dictation["shot"], since)

    checks.section("end")
    checks.check("program still running", q.alive())


if __name__ == "__main__":
    run(main, name="shortcut-button", wm=True, compositor=True, sound=True, screen_reader=True,
        tools=("sox", "import"))
