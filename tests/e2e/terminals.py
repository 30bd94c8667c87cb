#!/usr/bin/python3
"""Dictations into terminal emulators, with the built program used as a user uses it: Alt+M
twice while a terminal is in front, and the text must reach the program running in the
terminal. Ctrl+V does not paste there (the terminal hands it to the program as a control
character), so a paste reported as done only counts when the text arrived.

The desktop: Xvfb, openbox, an isolated PulseAudio server with a virtual microphone, the
recogniser stand-in (tests/whisper/fake_whisper_cli), the driver's key_holder to tell when the
program holds Alt+M (a key the terminal got instead would be typed into it) and each
terminal in turn running `cat` on a raw terminal line into a file, so the file holds
exactly the bytes the terminal sent: the text, or a Ctrl+V (0x16) where the paste did not
happen.

Cases (rows of TERMINALS):
  1. xterm (pastes the PRIMARY selection with Shift+Insert, has no Ctrl+Shift+V).
  2. sakura, a VTE terminal (pastes the clipboard with Ctrl+Shift+V).

Every process it starts ends with it; the exit status is 0 only when every check held."""
import os
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from quilm_desktop import Abort, paths, poll, run, spawn  # noqa: E402
from quilm_desktop.processes import run as command  # noqa: E402

# Each terminal: its WM_CLASS, how it runs a shell line, the text dictated into it.
TERMINALS = [
    dict(name="xterm", wm_class="XTerm", argv=lambda line: ["xterm", "-e", "sh", "-c", line],
         text="Typed into xterm."),
    dict(name="sakura", wm_class="Sakura", argv=lambda line: ["sakura", "-x", f"sh -c '{line}'"],
         text="Typed into sakura."),
]
# What the microphone hears between the two presses.
SPEECH_SECONDS = 1.5


def read_bytes(file):
    try:
        return pathlib.Path(file).read_bytes()
    except OSError:
        return b""


def another_client_refused(keys_holder_args):
    """What key_holder says when it asks for the combination itself: "taken" while another
    client (the program) holds it."""
    r = command([paths.key_holder, *keys_holder_args], 10)
    if r.returncode is None:
        return "no answer within 10 s"
    return (r.stdout + r.stderr).strip()


def main(desk):
    checks = desk.checks
    speech = desk.speech(SPEECH_SECONDS)
    # The terminals' own settings stay in the test's folder.
    terminal_home = desk.work / "terminal-home"
    terminal_home.mkdir()

    checks.section("desktop")
    checks.ok(f"Xvfb {desk.display}, openbox and PulseAudio")

    # Every setting at its default.
    q = desk.quilm()
    desk.diagnostics.append(q.tails)
    q.start()
    q.shortcut_ready(seconds=60, keys="alt+m")
    said = another_client_refused(["alt", "m"])
    if said != "taken":
        raise Abort(f"the program does not hold Alt+M (key_holder: {said})")
    command(["xdotool", "windowminimize", "--sync", q.main_window], 10)
    checks.ok("Quilm started and holds Alt+M; main window minimized")

    for term in TERMINALS:
        name, text = term["name"], term["text"]
        received = desk.work / f"{name}.received"
        out_file = desk.work / f"{name}.out"
        checks.section(name)
        line = f"stty raw -echo && : >{received} && exec cat >>{received}"
        env = dict(os.environ, HOME=str(terminal_home), XDG_CONFIG_HOME=str(terminal_home))
        terminal = spawn(term["argv"](line), log=out_file, env=env, ends_with=desk)

        def window():
            if not received.exists():
                return None
            found = desk.x.search(cls=f"^{term['wm_class']}$")
            return found[0] if found else None

        win = poll(30, window)
        if win is None:
            tail = read_bytes(out_file)[-300:].decode(errors="replace")
            raise Abort(f"{name} did not start (no window of class {term['wm_class']} running "
                        f"cat within 30 s): {tail}")
        desk.x.activate(win, f"{name}'s window")
        checks.ok(f"{name} runs cat on a raw line (window {win})")

        q.write_plan({"default": {"text": f" {text}"}})
        # A dictation that ended without a paste outcome fails the check below rather than
        # the run.
        d = q.dictate(speech, "alt+m", until="outcome", seconds=30)
        checks.check('log: "[Recording] paste outcome: pasted"', d.outcome == "pasted")
        poll(10, lambda: read_bytes(received) == text.encode())
        got = read_bytes(received)
        checks.eq(f"{name} received the text", text, got.decode(errors="replace"))
        if got != text.encode():
            # Where keys typed now would go: the window manager's active window and the
            # X keyboard focus (the paste types into the focus, chosen by the active window).
            focus = (command(["xdotool", "getwindowfocus"], 10).stdout or "").strip()
            print(f"  bytes received: {got!r}; {name}'s window {win}, active window "
                  f"{desk.x.active_window()}, keyboard focus {focus}", flush=True)
        desk.stop(terminal)


run(main, name="terminals", tools=("xterm", "sakura", "sox"))
