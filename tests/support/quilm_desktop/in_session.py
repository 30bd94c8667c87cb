#!/usr/bin/python3
"""Runs a command in a private X session (xsession.XSession) and ends the session with it:

    python3 tests/support/quilm_desktop/in_session.py [--wm] [--compositor] [--tray] -- COMMAND [ARG...]

--wm starts openbox, --compositor xcompmgr, --tray trayer as the system-tray host (each
waited for as XSession waits for it). DISPLAY is set for the command; its exit status is
this one's. Exit 1 when the session did not start (the reason on standard error), 2 on a
wrong command line. TERM, INT or HUP end the command and the session.
"""
import os
import pathlib
import signal
import subprocess
import sys

if __package__ in (None, ""):
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
    __package__ = "quilm_desktop"

from quilm_desktop.checks import Abort  # noqa: E402
from quilm_desktop.processes import stop  # noqa: E402
from quilm_desktop.xsession import XSession  # noqa: E402

OPTIONS = {"--wm": "wm", "--compositor": "compositor", "--tray": "tray"}


def main(argv):
    if "--" not in argv:
        print(__doc__, file=sys.stderr)
        return 2
    at = argv.index("--")
    options, command = argv[:at], argv[at + 1:]
    unknown = [o for o in options if o not in OPTIONS]
    if unknown or not command:
        print(f"in_session.py: {'unknown option ' + unknown[0] if unknown else 'no command'}",
              file=sys.stderr)
        return 2
    wanted = {name: option in options for option, name in OPTIONS.items()}
    session = XSession()
    child = None

    def end(signum, _frame):
        if child is not None:
            stop(child)
        session.cleanup()
        os._exit(128 + signum)

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, end)
    try:
        try:
            session.start(**wanted)
        except Abort as e:
            print(f"in_session.py: the X session did not start: {e}", file=sys.stderr, flush=True)
            return 1
        child = subprocess.Popen(command)
        return child.wait()
    finally:
        session.cleanup()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
