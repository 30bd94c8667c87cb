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
     the recorder folder, the failure logged.
The tray state is read from the icon's pixels in trayer (tests/e2e/tray_watch): the
indigo application icon (idle), the red dot (recording) and the yellow dot
(transcribing). With the stand-in recogniser "transcribing" lasts a few tens of
milliseconds, so in dictations 3 and 4 the recogniser is held (its plan's gate file)
until the tray shows it; dictations 1 and 2 run free, since they are the timed ones:
the time from the second Alt+M to the text in the target is printed for both.

Run by ctest (EndToEnd.Dictation), or by hand after a release build:
  tests/support/private-network.sh /usr/bin/python3 tests/e2e/dictation.py
QUILM_E2E_KEEP=1 keeps the temporary folder (log, database, program output).
Every process it starts ends with it; the exit status is 0 only when every check held."""
import pathlib
import subprocess
import sys
import wave

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from quilm_desktop import Abort, Timeout, paths, run, wait_until, wav_seconds  # noqa: E402
from quilm_desktop.tray import TrayWatch, now_ms  # noqa: E402

SHORTCUT = "alt+m"
FAILURE_TEXT = "Whisper transcription failed: fake recogniser failure"

# Each dictation: the speech ("short" 11 s, "long" five times that), the recogniser's plan
# (GATE stands for the gate file), the chunks' texts as the program cleans them (chunk i's
# text at i, the last one for every later chunk), the window in front, whether the
# recogniser is held until the tray shows "transcribing", and what becomes of the text.
DICTATIONS = [
    dict(title="1. 11 s of speech into the focused target", name="11 s recording",
         speech="short", front="target", held=False, outcome="pasted", min_chunks=1,
         plan={"default": {"text": " And so, my fellow Americans, ask not what your country can do for you."}},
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
    dict(title="3. the program's own main window in front", name="main window in front",
         speech="short", front="main", held=True, outcome="copied", min_chunks=None,
         plan={"default": {"text": " Kept on the clipboard.", "gate": "GATE"}},
         texts=["Kept on the clipboard."]),
    dict(title="4. the recogniser failing on every chunk ({long} s of speech)", name="failing",
         speech="long", front="target", held=True, outcome="failed", min_chunks=2,
         plan={"default": {"exit": 1, "quiet": True, "stderr": "fake recogniser failure",
                           "gate": "GATE"}},
         texts=[]),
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


def clipboard():
    """The clipboard's text ("" when it holds none), as xclip reads it."""
    try:
        done = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True,
                              text=True, timeout=5)
    except subprocess.TimeoutExpired:
        return ""
    return done.stdout.rstrip("\n") if done.returncode == 0 else ""


def main(desk):
    checks = desk.checks
    work = desk.work
    gate = work / "recogniser-gate"
    short_wav = paths.fixtures / "jfk.wav"
    long_wav = work / "jfk-x5.wav"
    repeated_wav(short_wav, long_wav, 5)
    seconds = {"short": wav_seconds(short_wav), "long": wav_seconds(long_wav)}
    wavs = {"short": short_wav, "long": long_wav}
    long_whole = str(int(seconds["long"]))

    # --- the desktop --------------------------------------------------------------------
    checks.section("desktop")
    tray = TrayWatch(desk, paths.tray_watch, desk.panel, work / "tray.log")
    checks.ok(desk.describe())
    checks.ok(f"PulseAudio server with a virtual microphone ({desk.pulse.env['PULSE_SERVER']})")
    target = desk.target()
    checks.ok(f"target application with a focused entry (window {target.window})")

    # --- the program --------------------------------------------------------------------
    checks.section("program")
    q = desk.quilm()
    q.start()
    checks.ok(f"started from {q.app_dir} with data in {work / 'data'}")

    def streams():
        return "--- sound server: capture streams, then playback streams\n" + "".join(
            desk.pulse.client(["pactl", "list", "short", what]).stdout or ""
            for what in ("source-outputs", "sink-inputs"))
    desk.diagnostics += [q.tails, tray.tail, streams]

    tray.wait_for("idle", 20)
    checks.ok("tray icon embedded in trayer, idle")
    checks.ok(f"main window shown (window {q.main_window})")
    target.activate()

    history_rows = 0
    wall_times = []
    for row in DICTATIONS:
        title = row["title"].format(long=long_whole)
        name = row["name"].format(long=long_whole)
        speech_seconds = seconds[row["speech"]]
        checks.section(title)
        plan = row["plan"]
        if row["held"]:
            gate.unlink(missing_ok=True)
            plan = {k: {kk: (str(gate) if vv == "GATE" else vv) for kk, vv in v.items()}
                    if k == "default" else v for k, v in plan.items()}
        q.write_plan(plan)
        if row["front"] == "main":
            desk.x.activate(q.main_window, "the main window")
            checks.ok("main window active")
        else:
            target.activate()

        # One dictation: Alt+M, the speech into the microphone, Alt+M; each a single press
        # once the program holds the shortcut (the first dictation waits for its grab).
        q.shortcut_ready(seconds=60, keys=SHORTCUT)
        log = q.log.cursor()
        calls_mark = len(q.calls())
        text_before = target.text()
        clipboard_before = clipboard()
        phase_start = now_ms()
        toggled = q.toggle(SHORTCUT)
        if "state=idle" not in toggled:
            raise Abort(f"Alt+M found no idle dictation to start: {toggled}")
        log.wait_for("[Recording] started", 15)
        started = wait_until("a \"[recording] started {id} at {rate} Hz\" line with a UUID", 15,
                             lambda: log.search(r"\[recording\] started ([0-9a-fA-F-]{36}) at [0-9]+ Hz"))
        rec_id = started.group(1)
        desk.pulse.play(wavs[row["speech"]])
        stop_ms = now_ms()
        q.toggle(SHORTCUT)
        span_ms = now_ms() - phase_start

        if row["held"]:
            checks.within("tray shows transcribing while the recogniser is held", 15,
                          lambda: tray.state() == "transcribing")
            gate.touch()

        if row["outcome"] == "pasted":
            pasted = wait_until("text in the target's entry", 60 + int(speech_seconds),
                                lambda: next((t for t in [target.text()] if t != text_before), None))
            wall_ms = now_ms() - stop_ms
            wall_times.append(f"{name}: {wall_ms} ms from the second Alt+M to the text in the target")
            try:
                log.wait_for("[Recording] transcribed:", 20)
            except Timeout:
                checks.fail("no \"[Recording] transcribed:\" line")
        elif row["outcome"] == "copied":
            log.wait_for("[Recording] transcribed:", 60)
        else:
            log.wait_for("[Recording] recording/transcription failed:", 60)
        try:
            tray.wait_for("idle", 10)
        except Timeout:
            pass  # the tray's states are checked below
        chunks = sum(1 for line in q.calls()[calls_mark:] if line.startswith(f"{rec_id}-"))
        expected = joined_text(row["texts"], chunks) if row["texts"] else ""

        if row["min_chunks"] is not None:
            checks.check(f"recogniser ran on {chunks} chunk(s) (at least {row['min_chunks']})",
                         chunks >= row["min_chunks"])

        if row["outcome"] == "pasted":
            checks.eq("target's entry holds the joined transcript", text_before + expected, pasted)
        elif row["outcome"] == "copied":
            checks.check("log: \"[Recording] paste outcome: copied-only reason=paste-failed "
                         "(paste-target-is-quilm)\"",
                         log.has("[Recording] paste outcome: copied-only reason=paste-failed "
                                 "(paste-target-is-quilm)"))
        if row["outcome"] in ("pasted", "copied"):
            checks.eq("clipboard holds the transcript", expected, clipboard())
        if row["outcome"] == "copied":
            checks.eq("target's entry unchanged", text_before, target.text())

        if row["outcome"] == "failed":
            for i in range(chunks):
                checks.check(f"log: \"[recording] chunk {i} failed: {FAILURE_TEXT}\"",
                             log.has(f"[recording] chunk {i} failed: {FAILURE_TEXT}"))
            checks.check("log: \"[whisper] Transcription failed: fake recogniser failure\"",
                         log.has("[whisper] Transcription failed: fake recogniser failure"))
            checks.check(f"log: \"[Recording] recording/transcription failed: {FAILURE_TEXT}\"",
                         log.has(f"[Recording] recording/transcription failed: {FAILURE_TEXT}"))
            checks.check("log: no paste outcome", not log.has("[Recording] paste outcome"))
            # The failure's notification is the last thing the program does for this
            # dictation (here it finds no session bus, or no server on it): once its
            # "[notification]" line is logged, a paste would have reached the target.
            checks.within("log: the failure's notification was tried", 30,
                          lambda: log.has("[notification] "))
            checks.eq("target's entry unchanged", text_before, target.text())
            checks.eq("clipboard unchanged", clipboard_before, clipboard())
            checks.eq(f"history: no row for {rec_id}", None, q.history_row(rec_id))
        else:
            history_rows += 1
            row_now = q.history_row(rec_id) or {}
            checks.eq(f"history: row {rec_id} holds the text", expected, row_now.get("text", ""))
            checks.eq("history: model", "whisper-tiny-en", row_now.get("model", ""))
            checks.eq("history: source", "microphone", row_now.get("source", ""))
            # At least the speech; at most the time from the first press of Alt+M to the end
            # of the last, which a loaded machine stretches well past the speech.
            duration = row_now.get("audio_duration")
            checks.check(f"history: audio_duration {duration if duration is not None else '?'} s for "
                         f"{speech_seconds} s of speech, {span_ms} ms of presses",
                         duration is not None
                         and speech_seconds - 0.5 <= float(duration) <= span_ms / 1000 + 0.5)
        checks.eq("history: rows in all", history_rows, q.history_count())

        if row["outcome"] == "pasted":
            checks.check("log: \"[Recording] paste outcome: pasted\"",
                         log.has("[Recording] paste outcome: pasted"))
            checks.check(f"log: \"[Recording] transcribed: ... chars={len(expected)}\"",
                         log.has(f"s chars={len(expected)}"))

        # What every dictation shows, however it ended.
        checks.check("log: \"[Recording] started\"", log.has("[Recording] started"))
        checks.check("log: \"[Recording] stop requested: reason=shortcut state=recording\"",
                     log.has("[Recording] stop requested: reason=shortcut state=recording elapsed="))
        checks.check(f"log: \"[recording] {rec_id} cut into {chunks} chunk(s)\"",
                     log.has(f"[recording] {rec_id} cut into {chunks} chunk(s)"))
        checks.check("recorder folder empty again",
                     not q.recorder_dir.exists() or not any(q.recorder_dir.iterdir()))
        # Free dictations may replace the yellow dot before the screen shows it (holding
        # the recogniser would add to the figure measured).
        seen = tray.since(phase_start)
        if not row["held"] and seen == ["idle", "recording", "idle"]:
            checks.ok("tray went recording, idle (transcribing too short for a frame)")
        else:
            checks.eq("tray went recording, transcribing, idle",
                      "idle recording transcribing idle", " ".join(seen))
        if row["outcome"] == "pasted":
            print(f"  time  {wall_ms} ms from the second Alt+M to \"{pasted[len(text_before):]}\" in the target")

    checks.section("end")
    checks.check("program still running", q.alive())
    for line in wall_times:
        print(f"  time  {line}")



if __name__ == "__main__":
    run(main, name="dictation", wm=True, tray=True, sound=True,
        tools=("xdotool", "xclip"), programs=("paste_target", "tray_watch"))
