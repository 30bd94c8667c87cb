#!/usr/bin/python3
"""A second start while the first copy is still starting: the built program on a private
desktop with openbox. The first start is stopped (SIGSTOP) once it holds the single-copy
claim (its socket is in the data folder) and before its start-up is done (no "[startup]
Quilm" line yet), for longer than a running copy is given to answer; meanwhile a second
start waits for it and shows no message. Once the first copy goes on, the second start ends
with exit 0 and the first copy's main window comes forward.

    tests/e2e/second_start.py       (the programs from desktop-paths.json, see
                                     tests/support/quilm_desktop)
QUILM_E2E_KEEP=1 keeps the temporary folder. The exit status is 0 only when every check held.
"""
import os
import pathlib
import signal
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from quilm_desktop import Abort, poll, run, wait_until  # noqa: E402

# Longer than the 10 s a copy that serves is given to answer.
STOPPED_SECONDS = 15
ATTEMPTS = 3


def stop_while_starting(q, socket):
    """Starts the first copy and stops it once it holds the claim, before its start-up is
    done; tried again (ATTEMPTS times) when it got that far before it could be stopped.
    Returns the log's cursor at the start."""
    for attempt in range(1, ATTEMPTS + 1):
        if socket.exists():  # left by the attempt before, which was ended
            socket.unlink()
        cursor = q.start(sound=False, wait_started=False)
        claimed = poll(60, lambda: socket.exists() or not q.alive(), 0.001)
        if not claimed or not q.alive():
            raise Abort(f"the first start took no claim ({socket}) within 60 s, or ended")
        os.kill(q.pid, signal.SIGSTOP)
        if not cursor.has("[startup] Quilm"):
            return cursor
        os.kill(q.pid, signal.SIGCONT)
        q.stop()
        print(f"    attempt {attempt}: the first start was done before it could be stopped",
              flush=True)
    raise Abort(f"the first start was done before it could be stopped, {ATTEMPTS} times")


def main(desk):
    c = desk.checks
    c.section("desktop")
    c.ok(desk.describe())

    q = desk.quilm()
    desk.diagnostics.append(q.tails)
    socket = q.data_dir / "com.norvalstead.quilm.socket"

    c.section("a second start while the first is still starting")
    cursor = stop_while_starting(q, socket)
    first = q.pid
    c.ok("the first start stopped once it held the claim, before its start-up was done")
    second = q.launch_second()
    seen = set()

    def ended():
        seen.update(desk.x.search(pid=second.pid))
        return second.poll() is not None

    try:
        poll(STOPPED_SECONDS, ended, 0.2)
        c.check(f"the second start waits for it ({STOPPED_SECONDS} s on, still running)",
                second.poll() is None)
    finally:
        os.kill(first, signal.SIGCONT)
    poll(120, ended, 0.2)
    out = q.second_out.read_text(errors="replace").rstrip()
    c.eq(f"once the first copy goes on, the second start ends with exit 0 ({out[:300]})", 0,
         second.poll())
    if second.poll() is None:
        second.kill()
        second.wait()
    c.eq("the second start showed no window (no message)", [], sorted(seen))
    c.check("the first copy goes on running", q.alive())
    c.check("log: the first copy was asked for its main window",
            cursor.poll_line("a second start asked for the main window", 30))
    c.check("log: the second start says the main window was brought forward",
            cursor.poll_line("Quilm is already running; its main window was brought forward", 10))
    window = wait_until("the first copy's main window", 30, q.find_main_window, 0.1)
    c.holds_within("the first copy's main window is in front", 10, lambda: desk.x.is_active(window))


run(main, name="second-start", sound=False)
