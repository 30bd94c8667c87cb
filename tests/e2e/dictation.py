#!/usr/bin/python3
"""Whole dictations on a private desktop, with the built program used exactly as a user
uses it: a keyboard shortcut, speech into the microphone, the text in another
application. Nothing inside the program knows it is being tested; the harness only
looks at what a user or an administrator could look at: the target's text, the
clipboard, the tray icon's pixels, the history database, the recorder folder and the
log file.

The desktop: Xvfb, openbox, trayer as the tray host, an isolated PulseAudio server whose
default source is a virtual microphone, and a GTK application of another process with a
focused text entry (tests/paste/paste_target). The program runs from a copy in a
temporary folder, with resources/ beside it holding the recogniser stand-in
(tests/whisper/fake_whisper_cli, which prints the transcript this script chose for each
chunk) and the fixture model, and with fresh data, config and cache folders.

Dictations, each started and stopped with Alt+M (one press each, once the shortcut is
registered), the rows of DICTATIONS:
  1. 11 s of speech into the focused target: pasted.
  2. over 45 s of speech, cut into several chunks: the chunks' texts joined, pasted.
  3. the program's own main window in front: the text stays on the clipboard, nothing
     is pasted ("paste-target-is-quilm").
  4. the recogniser failing on every chunk: no paste, no history row, nothing left in
     the recorder folder, the failure logged;
  5. the bare desktop clicked, so no window is in front: the text stays on the clipboard,
     nothing is typed, and the outcome is told as copied ("paste-no-target").
The tray state is read from the icon's pixels in trayer (the driver's tray_watch): the
indigo application icon (idle), the red dot (recording) and the yellow dot
(transcribing). With the stand-in recogniser "transcribing" lasts a few tens of
milliseconds, so in dictations 3 to 5 the recogniser is held (its plan's gate file)
until the tray shows it; dictations 1 and 2 run free, since they are the timed ones:
the time from the second Alt+M to the text in the target is printed for both.

Run by ctest (EndToEnd.Dictation), or by hand after a release build:
  tests/support/private-network.sh /usr/bin/python3 tests/e2e/dictation.py
QUILM_E2E_KEEP=1 keeps the temporary folder (log, database, program output).
Every process it starts ends with it; the exit status is 0 only when every check held."""
import copy
import pathlib
import sys
import types
import wave

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from quilm_desktop import Abort, Timeout, paths, run, wav_seconds  # noqa: E402
from quilm_desktop.tray import TrayWatch  # noqa: E402

SHORTCUT = "alt+m"
FAILURE_TEXT = "Whisper transcription failed: fake recogniser failure"

# Each dictation: the speech ("short" 11 s, "long" five times that), the recogniser's plan,
# the chunks' texts as the program cleans them (chunk i's text at i, the last one for
# every later chunk), the window in front, whether the recogniser is held (its plan's gate)
# until the tray shows "transcribing", and what becomes of the text (OUTCOMES; for a copied
# one, the paste's refusal the log gives). NAME, for
# the timed ones, goes before the time printed.
DICTATIONS = [
    dict(title="1. 11 s of speech into the focused target", name="11 s recording",
         speech="short", front="target", held=False, outcome="pasted", min_chunks=1,
         plan={"default": {"text": " And so, my fellow Americans, ask not what your country can "
                                   "do for you."}},
         texts=["And so, my fellow Americans, ask not what your country can do for you."]),
    dict(title="2. {long} s of speech, cut into several chunks", name="{long} s recording",
         speech="long", front="target", held=False, outcome="pasted", min_chunks=2,
         plan={"default": {"text": " and the rest."},
               "chunks": {"0": {"text": " The first chunk [BLANK_AUDIO] of a long dictation,"},
                          "1": {"text": "  the second chunk\nover two lines,"},
                          "2": {"text": " the third chunk,"},
                          "3": {"text": " the fourth chunk,"}}},
         texts=["The first chunk of a long dictation,", "the second chunk over two lines,",
                "the third chunk,", "the fourth chunk,", "and the rest."]),
    dict(title="3. the program's own main window in front", name=None,
         speech="short", front="main", held=True, outcome="copied", refusal="paste-target-is-quilm",
         min_chunks=None,
         plan={"default": {"text": " Kept on the clipboard."}},
         texts=["Kept on the clipboard."]),
    dict(title="4. the recogniser failing on every chunk ({long} s of speech)", name=None,
         speech="long", front="target", held=True, outcome="failed", min_chunks=2,
         plan={"default": {"exit": 1, "quiet": True, "stderr": "fake recogniser failure"}},
         texts=[]),
    dict(title="5. the bare desktop clicked, no window in front", name=None,
         speech="short", front="desktop", held=True, outcome="copied", refusal="paste-no-target",
         min_chunks=None,
         plan={"default": {"text": " Left on the clipboard."}},
         texts=["Left on the clipboard."]),
]


def joined_text(texts, chunks):
    """The transcript of CHUNKS chunks: their cleaned texts joined by single spaces."""
    words = []
    for i in range(chunks):
        words += texts[min(i, len(texts) - 1)].split()
    return " ".join(words)


def repeated_wav(source, target, times):
    """TARGET: the speech of SOURCE TIMES over, one after another."""
    with wave.open(str(source)) as w:
        params, frames = w.getparams(), w.readframes(w.getnframes())
    with wave.open(str(target), "wb") as out:
        out.setparams(params)
        out.writeframes(frames * times)


# --- what becomes of a dictation's text: for each outcome, the line that ends it and its
# checks. D is the dictation (q.dictate): its log cursor, id, the target's text and the
# clipboard before and after, the time of the presses, and this test's row, chunks and
# expected transcript.

def pasted_checks(w, d):
    c = w.checks
    c.eq("target's entry holds the joined transcript", d.before + d.expected, d.text)
    c.eq("clipboard holds the transcript", d.expected, d.clipboard)
    history_checks(w, d)
    c.check("log: \"[Recording] paste outcome: pasted\"",
            d.cursor.has("[Recording] paste outcome: pasted"))
    c.check(f"log: \"[Recording] transcribed: ... chars={len(d.expected)}\"",
            d.cursor.has(f"s chars={len(d.expected)}"))


def copied_checks(w, d):
    c = w.checks
    line = f"[Recording] paste outcome: copied-only reason=paste-failed ({d.row['refusal']})"
    c.check(f"log: \"{line}\"", d.cursor.has(line))
    c.eq("clipboard holds the transcript", d.expected, d.clipboard)
    c.eq("target's entry unchanged", d.before, w.target.text())
    history_checks(w, d)


def failed_checks(w, d):
    c, log = w.checks, d.cursor
    for i in range(d.chunks):
        c.check(f"log: \"[recording] chunk {i} failed: {FAILURE_TEXT}\"",
                log.has(f"[recording] chunk {i} failed: {FAILURE_TEXT}"))
    c.check("log: \"[whisper] Transcription failed: fake recogniser failure\"",
            log.has("[whisper] Transcription failed: fake recogniser failure"))
    c.check(f"log: \"[Recording] recording/transcription failed: {FAILURE_TEXT}\"",
            log.has(f"[Recording] recording/transcription failed: {FAILURE_TEXT}"))
    c.check("log: no paste outcome", not log.has("[Recording] paste outcome"))
    # The failure's notification is the last thing the program does for this dictation
    # (here it finds no session bus, or no server on it): once its "[notification]" line
    # is logged, a paste would have reached the target.
    c.holds_within("log: the failure's notification was tried", 30, lambda: log.has("[notification] "))
    c.eq("target's entry unchanged", d.before, w.target.text())
    c.eq("clipboard unchanged", d.clipboard_before, w.desk.clipboard())
    c.eq(f"history: no row for {d.id}", None, w.q.history_row(d.id))
    c.eq("history: rows in all", w.history_rows, w.q.history_count())


def history_checks(w, d):
    """The dictation's history row, and one row more in all."""
    c = w.checks
    w.history_rows += 1
    row = w.q.history_row(d.id) or {}
    c.eq(f"history: row {d.id} holds the text", d.expected, row.get("text", ""))
    c.eq("history: model", "whisper-tiny-en", row.get("model", ""))
    c.eq("history: source", "microphone", row.get("source", ""))
    # At least the speech; at most the time from the first press of Alt+M to the end of
    # the last, which a loaded machine stretches well past the speech.
    duration = row.get("audio_duration")
    c.check(f"history: audio_duration {'?' if duration is None else duration} s for "
            f"{d.speech_seconds} s of speech, {d.span_ms} ms of presses",
            duration is not None and d.speech_seconds - 0.5 <= duration <= d.span_ms / 1000 + 0.5)
    c.eq("history: rows in all", w.history_rows, w.q.history_count())


# Each outcome: the line that ends the dictation (q.dictate's d.end) and the checks.
OUTCOMES = {"pasted": ("transcribed", pasted_checks), "copied": ("transcribed", copied_checks),
            "failed": ("failed", failed_checks)}


def common_checks(w, d):
    """What every dictation shows, however it ended."""
    c, log = w.checks, d.cursor
    c.check("log: \"[Recording] started\"", log.has("[Recording] started"))
    c.check("log: \"[Recording] stop requested: reason=shortcut state=recording\"",
            log.has("[Recording] stop requested: reason=shortcut state=recording elapsed="))
    c.check(f"log: \"[recording] {d.id} cut into {d.chunks} chunk(s)\"",
            log.has(f"[recording] {d.id} cut into {d.chunks} chunk(s)"))
    recorder = w.q.recorder_dir
    c.check("recorder folder empty again", not recorder.exists() or not any(recorder.iterdir()))
    # A free dictation may replace the yellow dot before the screen shows it (holding the
    # recogniser would add to the time measured).
    seen = w.tray.since(d.start_ms)
    if not d.row["held"] and seen == ["idle", "recording", "idle"]:
        c.ok("tray went recording, idle (transcribing too short for a frame)")
    else:
        c.eq("tray went recording, transcribing, idle", "idle recording transcribing idle",
             " ".join(seen))


def dictate(w, row, wav, speech_seconds):
    """One dictation (q.dictate): Alt+M, the speech into the microphone, Alt+M, each pressed
    once; with a held recogniser, the tray's "transcribing" is seen before it is let go;
    then its end. Returns the dictation D, with this test's row, chunks and transcript."""
    q = w.q

    def let_go(d):
        w.checks.holds_within("tray shows transcribing while the recogniser is held", 15,
                              lambda: w.tray.state() == "transcribing")
        w.gate.touch()

    calls = len(q.calls())
    # The pasted text is waited for over the speech's whole length (a long one is cut into
    # chunks transcribed one after another).
    d = q.dictate(wav, SHORTCUT, target=w.target, clipboard=True,
                  after_stop=let_go if row["held"] else None, seconds=60 + int(speech_seconds))
    if d.id is None:
        raise Abort("no \"[recording] started {id} at {rate} Hz\" line with a UUID")
    d.row, d.speech_seconds = row, speech_seconds
    if d.end != OUTCOMES[row["outcome"]][0]:
        w.checks.fail(f"the dictation ended {d.end}, not {OUTCOMES[row['outcome']][0]}")
    if row["outcome"] == "pasted":
        if d.text is None:
            raise Abort("no text in the target's entry")
        d.wall_ms = d.text_ms - d.stop_ms
    try:
        w.tray.wait_state("idle", 10)
    except Timeout:
        pass  # the tray's states are checked with the rest
    d.chunks = sum(1 for line in q.calls()[calls:] if line.startswith(f"{d.id}-"))
    d.expected = joined_text(row["texts"], d.chunks) if row["texts"] else ""
    return d


def main(desk):
    checks = desk.checks
    work = desk.work
    short_wav = paths.fixtures / "jfk.wav"
    long_wav = work / "jfk-x5.wav"
    repeated_wav(short_wav, long_wav, 5)
    speech = {"short": (short_wav, wav_seconds(short_wav)),
              "long": (long_wav, wav_seconds(long_wav))}
    long_whole = int(speech["long"][1])

    checks.section("desktop")
    tray = TrayWatch(desk, work / "tray.log")
    checks.ok(desk.describe())
    checks.ok(f"PulseAudio server with a virtual microphone ({desk.pulse.env['PULSE_SERVER']})")
    target = desk.target()
    checks.ok(f"target application with a focused entry (window {target.window})")

    checks.section("program")
    q = desk.quilm()
    q.start()
    checks.ok(f"started from {q.app_dir} with data in {q.data_root}")

    def streams():
        return "--- sound server: capture streams, then playback streams\n" + "".join(
            desk.pulse.client(["pactl", "list", "short", what]).stdout or ""
            for what in ("source-outputs", "sink-inputs"))
    desk.diagnostics += [q.tails, tray.tail, streams]

    tray.wait_state("idle", 20)
    checks.ok("tray icon embedded in trayer, idle")
    checks.ok(f"main window shown (window {q.main_window})")

    w = types.SimpleNamespace(desk=desk, checks=checks, q=q, target=target, tray=tray,
                              gate=work / "recogniser-gate", history_rows=0)
    times = []
    for row in DICTATIONS:
        checks.section(row["title"].format(long=long_whole))
        plan = copy.deepcopy(row["plan"])
        if row["held"]:
            w.gate.unlink(missing_ok=True)
            plan["default"]["gate"] = str(w.gate)
        q.write_plan(plan)
        if row["front"] == "main":
            desk.x.activate(q.main_window, "the main window")
            checks.ok("main window active")
        elif row["front"] == "desktop":
            desk.x.click_desktop()
            checks.ok("bare desktop clicked: no window active")
        else:
            target.activate()

        d = dictate(w, row, *speech[row["speech"]])
        if row["min_chunks"] is not None:
            checks.check(f"recogniser ran on {d.chunks} chunk(s) (at least {row['min_chunks']})",
                         d.chunks >= row["min_chunks"])
        OUTCOMES[row["outcome"]][1](w, d)
        common_checks(w, d)
        if row["name"]:
            times.append(f"{row['name'].format(long=long_whole)}: {d.wall_ms} ms from the second "
                         f"Alt+M to the text in the target")
            print(f"  time  {d.wall_ms} ms from the second Alt+M to "
                  f"\"{d.text[len(d.before):]}\" in the target", flush=True)

    checks.section("end")
    checks.check("program still running", q.alive())
    for line in times:
        print(f"  time  {line}", flush=True)


if __name__ == "__main__":
    run(main, name="dictation", wm=True, tray=True, sound=True, tools=("xclip",))
