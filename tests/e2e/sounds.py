#!/usr/bin/python3
"""The dictation sounds as a user hears them: ten dictations by Alt+M with the built program,
each spoken into the microphone and pasted into another application, while the sound
server's monitor of the speakers is recorded; every start, stop and paste sound must be
heard, each whole (its peak and its length as in its file, quilm_desktop/sound.py).

The desktop: Xvfb and openbox, an isolated PulseAudio server with two sinks: the speakers,
the program's default output, whose monitor is recorded, and the virtual microphone, whose
monitor is the program's default input; the recogniser stand-in (tests/whisper/fake_whisper_cli)
answers each chunk once the test opens its gate, after the stop sound, so the paste sound
never sounds over it; the paste target (tests/paste/paste_target) takes the text. The pause
between dictations is a user's, long enough for the sound server to cork an idle stream.

QUILM_E2E_KEEP=1 keeps the temporary folder (the capture among it).
"""
import pathlib
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from quilm_desktop import Abort, paths, run, wait_until  # noqa: E402
from quilm_desktop.sound import Watcher, compare  # noqa: E402

RATE = 44100
SPEECH_SECONDS = 3
# A user's pause after a dictation, long enough for the sound server to cork the idle stream.
PAUSE_SECONDS = 3
SOUND_FILES = ("start", "stop", "paste")
# The dictations, one a row: what the recogniser stand-in answers, and the sounds the
# speakers sound for it, in order.
DICTATIONS = [
    {"number": n, "text": " Heard.", "sounds": ("start", "stop", "paste")} for n in range(1, 11)
]


def main(desk):
    c = desk.checks
    paths.require_files("sounds", *(f"{name}.wav" for name in SOUND_FILES))
    speech = desk.speech(SPEECH_SECONDS)
    gate = desk.work / "gate"

    c.section("desktop")
    desk.pulse.add_speakers(RATE)
    c.ok(f"Xvfb {desk.display}, openbox and PulseAudio at {RATE} Hz with speakers and a microphone")
    target = desk.target()
    c.ok(f"target application with a focused entry (window {target.window})")

    q = desk.quilm()
    desk.diagnostics.append(q.tails)
    q.start()
    c.ok("started")

    capture = desk.work / "capture.raw"
    recorder = desk.pulse.record_speakers(capture, RATE)
    # What the speakers have sounded: the sounds that have ended, counted while the capture grows.
    watcher = Watcher(capture, RATE)
    desk.at_end(watcher.stop)
    # The recording has begun once the monitor's quiet arrives, so the first start sound is
    # heard from its first sample.
    wait_until("a tenth of a second of the speakers' monitor recorded", 30,
               lambda: watcher.samples >= RATE // 10)

    def heard(count):
        return lambda: watcher.heard >= count

    c.section(f"{len(DICTATIONS)} dictations")
    expected = []
    for row in DICTATIONS:
        n = row["number"]
        try:
            gate.unlink(missing_ok=True)
            q.write_plan({"default": {"text": row["text"], "gate": str(gate)}})
            target.activate()
            before_paste = len(expected) + row["sounds"].index("paste")

            def let_go(d):
                # The stop sound is over before the text arrives, so the paste sound never
                # sounds over it.
                d.cursor.wait_line("[Recording] stop requested", 30)
                wait_until("the stop sound ending on the speakers", 30, heard(before_paste))
                gate.touch()

            d = q.dictate(speech, after_stop=let_go, until="outcome")
            if d.outcome != "pasted":
                raise Abort(f"the paste outcome was {d.outcome}, not pasted")
            expected += row["sounds"]
            wait_until("the paste sound ending on the speakers", 30, heard(len(expected)))
        except Abort as e:
            raise Abort(f"dictation {n}: {e}") from None
        time.sleep(PAUSE_SECONDS)
    c.ok(f"{len(DICTATIONS)} dictations pasted")
    desk.x.stop(recorder)
    watcher.stop()

    c.section("the sounds heard on the speakers' monitor")
    files = {name: paths.sounds / f"{name}.wav" for name in SOUND_FILES}
    found, lines = compare(capture, RATE, files)
    for line in lines:
        c.note(line)
    names = [name for name, _ in found]
    for name in files:
        c.note(f"{name}: heard {names.count(name)} of {expected.count(name)}, whole "
               f"{sum(1 for n, whole in found if n == name and whole)}")
    if names != expected:
        c.note(f"expected {','.join(expected)}, heard {','.join(names) or 'nothing'}")
    c.check("every start, stop and paste sound heard whole",
            names == expected and all(whole for _, whole in found))


# Ten dictations take several minutes on a busy machine (the ctest timeout is 600 s).
run(main, name="sounds", rate=RATE, programs=("sounds",),
    tools=("parecord", "pactl", "paplay", "sox"))
