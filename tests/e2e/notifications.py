#!/usr/bin/python3
"""Desktop notifications of the dictations that fail out of the user's sight, with the
built program on a private desktop and a notification server of this test's own
(the driver's notification_server) on the desktop's own session bus: it records every
notification the program sends.

  1. no sound server: Alt+M gives one notification that says no sound server runs;
  2. the speech model missing: one notification naming where Quilm looks for it;
  3. the recogniser failing on every chunk: one notification that the transcription
     failed, with the recogniser's reason;
  3b. a dictation that gives no text: one notification that no speech was heard;
  4. `allowNotifications` false: the same missing model gives none;
  5. no session bus at all: the failure is logged as before, the program goes on;
  6. a server that reads the body as markup (the driver's notification_server
     --body-markup): a recogniser's reason with tags and "&" arrives escaped, so it
     shows as the plain text it is; a second failure gives a second notification, and the
     server is asked for its capabilities once;
  7. the sound server dying during a dictation: the recording ends by itself, what was
     heard is transcribed, and one notification tells how many seconds that was.

Cases 1 to 6 (3b among them) are rows of one table: how the program is started, what fails, and what the
notification server and the log then hold.

Run by ctest (EndToEnd.Notifications), or by hand on build/release:
tests/e2e/notifications.py. QUILM_E2E_KEEP=1 keeps the temporary folder. The exit status
is 0 only when every check held.
"""
import json
import pathlib
import re
import shutil
import sys
from dataclasses import dataclass
from typing import Callable, Optional

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from quilm_desktop import file_lines, run  # noqa: E402

START_FAILED = "Quilm can't start dictating"
NOT_TRANSCRIBED = "Quilm couldn't transcribe your dictation"
MARKUP_REASON = '<b>bad</b> <a href="x">R&D</a>'
TRANSCRIPTION_FAILED = "[Recording] recording/transcription failed: Whisper transcription failed: "
NO_MODEL = ("the start failed for the missing model",
            "[Recording] start failed: Whisper model not found at: {model}")
MODEL_MISSING = "The speech model is missing. Quilm looks for it at {model};"
NO_SPEECH = "Quilm heard no speech"


@dataclass
class Case:
    title: str
    # How the case begins: a new start of the program (its settings written first), or the
    # program of the case before it going on.
    fresh: bool
    act: str                       # "press": Alt+M; "dictate": Alt+M, speech, Alt+M
    failure: tuple                 # (check, the log line of the failure; {model}: its path)
    label: str = ""                # the notification's checks begin with it
    allow: bool = True             # allowNotifications
    bus: bool = True               # on the desktop's session bus
    sound: bool = True             # a sound server runs
    model: bool = True             # the speech model in its place
    plan: Optional[dict] = None    # what the recogniser stand-in does (None: as before)
    markup: bool = False           # the notification server reads the body as markup
    summary: Optional[str] = None  # the notification's title; None: no notification
    body: tuple = ("", "")         # (check, a text its body holds)
    kept_back: tuple = ()          # without a notification: (check, the log line of why)
    extra: Optional[Callable] = None


def failing(reason):
    return {"default": {"exit": 1, "quiet": True, "stderr": reason}}


CASES = [
    Case("1. no sound server", fresh=True, act="press", sound=False,
         failure=("the start failed for lack of a device",
                  "[Recording] start failed: No default input device available"),
         label="no sound server", summary=START_FAILED,
         body=("its text names the missing sound server", "No sound server is running"),
         extra=lambda t, n: t.checks.eq("the notification comes from Quilm", "Quilm",
                                        t.note(n).get("app"))),
    Case("2. the speech model missing", fresh=True, act="press", model=False,
         failure=NO_MODEL, label="missing model", summary=START_FAILED,
         body=("its text says where Quilm looks for the model", MODEL_MISSING)),
    Case("3. the recogniser failing on every chunk", fresh=False, act="dictate",
         plan=failing("fake recogniser failure"),
         failure=("the transcription failed", TRANSCRIPTION_FAILED + "fake recogniser failure"),
         label="failed transcription", summary=NOT_TRANSCRIBED,
         body=("its text gives the recogniser's reason",
               "(fake recogniser failure), so nothing was pasted")),
    Case("3b. a dictation that gives no text", fresh=False, act="dictate",
         plan={"default": {"text": ""}},
         failure=("the transcription held no words", "[Recording] no speech detected"),
         label="no speech", summary=NO_SPEECH,
         body=("its text says no speech was heard and nothing was pasted",
               "No speech was heard in your dictation, so nothing was pasted.")),
    Case("4. notifications off", fresh=True, act="press", allow=False, model=False,
         failure=NO_MODEL, kept_back=("the notification is kept back",
                                      "[notification] not shown: notifications are off")),
    Case("5. no session bus", fresh=True, act="press", bus=False, model=False,
         failure=NO_MODEL, kept_back=("the notification could not be shown, and why",
                                      "[notification] not shown: no session bus"),
         extra=lambda t, n: t.checks.check("program still running", t.q.alive())),
    Case("6. a server that reads the body as markup", fresh=True, act="dictate", markup=True,
         plan=failing(MARKUP_REASON),
         failure=("the transcription failed, with the reason as the recogniser wrote it",
                  TRANSCRIPTION_FAILED + MARKUP_REASON),
         label="markup server", summary=NOT_TRANSCRIBED,
         body=("its text has the reason escaped",
               "(&lt;b&gt;bad&lt;/b&gt; &lt;a href=&quot;x&quot;&gt;R&amp;D&lt;/a&gt;), "
               "so nothing was pasted")),
    Case("6. a second failure on the markup server", fresh=False, act="press", markup=True,
         model=False, failure=NO_MODEL, label="a second failure", summary=START_FAILED,
         body=("its text says where Quilm looks for the model", MODEL_MISSING),
         extra=lambda t, n: t.checks.eq("the server was asked for its capabilities once", 1,
                                        t.capabilities())),
]


class Notes:
    """The notifications the server recorded, one JSON line each."""

    def __init__(self, file):
        self.file = file

    def lines(self):
        return file_lines(self.file)

    def count(self):
        return len(self.lines())

    def note(self, n):
        """The Nth notification (from 1) as a dict; {} when there is none."""
        lines = self.lines()
        return json.loads(lines[n - 1]) if len(lines) >= n else {}


class Test:
    """What the cases share: the desktop, the program, the server and the notifications."""

    def __init__(self, desk):
        self.desk, self.checks = desk, desk.checks
        self.q = desk.quilm()
        self.model = self.q.model_file
        self.spare_model = desk.work / "model.bin"
        shutil.copy(self.model, self.spare_model)
        self.speech = desk.speech(3)
        self.notes = Notes(desk.notes_file)
        self.markup = False
        self.cur = None
        desk.diagnostics.append(self.q.tails)
        desk.diagnostics.append(lambda: "--- notifications\n" + "\n".join(self.notes.lines()))

    def use_server(self, markup):
        """The notification server, one that reads the body as markup or one that does not
        (the one running is ended first)."""
        if markup != self.markup:
            self.desk.start_notification_server(*(["--body-markup"] if markup else []))
            self.markup = markup

    def capabilities(self):
        """How often the running server was asked for its capabilities."""
        out = self.desk.notifications_out.read_text(errors="replace")
        return out.splitlines().count("capabilities")

    def sound_server(self):
        """The sound server, started when none ran yet."""
        if self.desk.pulse is None:
            self.desk.start_pulse()

    def start(self, allow, bus, sound):
        """The program started anew with allowNotifications ALLOW, on the desktop's session
        bus or on none, with the sound server or without one; up once its start-up line came."""
        self.q.stop()
        self.q.write_settings(allowNotifications=allow)
        self.q.start(wait_main_window=False, bus=bus, sound=sound)

    def note(self, n):
        return self.notes.note(n)

    def place_model(self, present):
        if present:
            shutil.copy(self.spare_model, self.model)
        else:
            self.model.unlink(missing_ok=True)

    def toggle(self):
        """One Alt+M press that the page answered; the cursor at the log before it."""
        self.cur = self.q.log.cursor()
        self.q.toggle("alt+m")

    def dictate(self, stop=None):
        """Alt+M, the speech played into the microphone, Alt+M again (STOP=False: not
        stopped); what becomes of it the steps look at in the log."""
        self.cur = self.q.dictate(self.speech, stop=stop, until=None).cursor

    def logged(self, what, text, seconds=15):
        self.checks.holds_within(what, seconds, lambda: self.cur.has(text))

    def expect_shown(self, n, label, summary):
        """Exactly N notifications in all, N-1 before this step; once the program has logged
        that it showed the one titled SUMMARY (the last thing it does for the failure), the
        count is still N and the log names no other one."""
        checks = self.checks
        checks.holds_within(f"{label}: one notification", 15, lambda: self.notes.count() == n)
        self.logged(f"{label}: log: \"[notification] shown: {summary}\"",
                    f"[notification] shown: {summary}")
        checks.eq(f"{label}: no second notification", n, self.notes.count())
        checks.eq(f"{label}: the log names one shown", 1, self.cur.count("[notification] shown: "))


def walk_case(t, case, shown):
    """One row of the table; returns the number of notifications shown after it."""
    checks, q = t.checks, t.q
    t.use_server(markup=case.markup)
    if case.sound:
        t.sound_server()
    t.place_model(case.model)
    if case.plan is not None:
        q.write_plan(case.plan)
    if case.fresh:
        t.start(allow=case.allow, bus=case.bus, sound=case.sound)
    if case.act == "press":
        t.toggle()
    else:
        t.dictate()
    fill = {"model": t.model}
    what, line = case.failure
    t.logged(f"log: {what}", line.format(**fill), 60 if case.act == "dictate" else 15)
    if case.summary is None:
        what, line = case.kept_back
        t.logged(f"log: {what}", line)
        checks.eq("no notification", shown, t.notes.count())
    else:
        shown += 1
        t.expect_shown(shown, case.label, case.summary)
        note = t.note(shown)
        checks.eq("its title", case.summary, note.get("summary"))
        what, text = case.body
        checks.check(f"{what}: {note.get('body')}", text.format(**fill) in note.get("body", ""))
    if case.extra:
        case.extra(t, shown)
    return shown


def sound_server_dies(t, shown):
    """7: the sound server ends during a dictation."""
    checks, q = t.checks, t.q
    t.place_model(True)
    q.write_plan({"default": {"text": "what was heard"}})
    t.start(allow=True, bus=True, sound=True)
    t.dictate(stop=False)
    t.desk.pulse.kill()
    t.logged("log: the input ended, with the seconds heard", "[Recording] input ended after ")
    t.logged("log: the recording was stopped for it",
             "[Recording] stop requested: reason=input-ended state=recording")
    t.logged("log: what was heard was transcribed", "[Recording] transcribed: ", 60)
    shown += 1
    checks.holds_within("a notification for the input that ended", 15,
                  lambda: t.notes.count() == shown)
    note = t.note(shown)
    checks.eq("its title", "Quilm stopped hearing your dictation", note.get("summary"))
    heard = next((m.group(1) for m in (re.search(r"\[Recording\] input ended after ([0-9.]*)s: ", line)
                                       for line in t.cur.lines()) if m), "")
    checks.check(f"its text tells the seconds heard ({heard} s): {note.get('body')}",
                 f"so only its first {heard} s were heard and transcribed; the rest was not "
                 "recorded." in note.get("body", ""))
    t.toggle()
    t.logged("the recording ended: Alt+M starts a new one, which fails for want of a sound "
             "server", "[Recording] start failed: ")
    q.stop()


def main(desk):
    t = Test(desk)
    desk.checks.section("desktop")
    desk.checks.ok(desk.describe())
    shown = 0
    for case in CASES:
        desk.checks.section(case.title)
        shown = walk_case(t, case, shown)
    desk.checks.section("7. the sound server dies during a dictation")
    sound_server_dies(t, shown)


if __name__ == "__main__":
    # The sound server starts with the second case: the first has none.
    run(main, name="notify", notifications=True, sound=False,
        tools=("sox", "pulseaudio", "pactl", "paplay"))
