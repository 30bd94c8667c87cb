"""Starting and stopping the processes of a desktop test: spawn() starts every child that
runs beside the test, run() every command the test waits for (under a deadline).

Every helper process is started with a parent-death signal (SIGTERM), so that a test killed
outright (ctest's time limit) leaves no X server, window manager or sound server behind.
"""
import ctypes
import os
import select
import signal
import subprocess
import time

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _parent_death(sig):
    def set_it():
        _libc.prctl(_PR_SET_PDEATHSIG, int(sig), 0, 0, 0)

    return set_it


def spawn(argv, *, log=None, ends_with=None, deathsig=signal.SIGTERM, **popen_kw):
    """subprocess.Popen(argv, **popen_kw) that ends with the test process (DEATHSIG, None
    for none). Standard input is /dev/null unless given. LOG: a file that its output is added
    to (both streams; its errors alone when STDOUT is given). ENDS_WITH: the Desktop or XSession that
    stops it when it ends (newest first)."""
    popen_kw.setdefault("stdin", subprocess.DEVNULL)
    if deathsig is not None and "preexec_fn" not in popen_kw:
        popen_kw["preexec_fn"] = _parent_death(deathsig)
    argv = [str(a) for a in argv]
    if log is None:
        popen = subprocess.Popen(argv, **popen_kw)
    else:
        with open(log, "ab") as out:
            if "stdout" in popen_kw:
                popen_kw.setdefault("stderr", out)
            else:
                popen_kw["stdout"] = out
                popen_kw.setdefault("stderr", subprocess.STDOUT)
            popen = subprocess.Popen(argv, **popen_kw)
    if ends_with is not None:
        ends_with.track(popen)
    return popen


def alive(pid):
    """True while the process runs; a zombie its parent has not reaped yet counts as ended."""
    try:
        with open(f"/proc/{int(pid)}/stat", encoding="ascii", errors="replace") as f:
            stat = f.read()
    except OSError:
        return False
    # The state follows the command name, which is in parentheses and may hold any byte.
    state = stat[stat.rfind(")") + 2 :][:1]
    return bool(state) and state != "Z"


def status(popen):
    """Its exit status as a shell gives it: 128 + the signal when a signal ended it."""
    code = popen.returncode
    return None if code is None else (128 - code if code < 0 else code)


def _wait(popen, seconds):
    try:
        popen.wait(timeout=seconds)
        return True
    except subprocess.TimeoutExpired:
        return False


def stop(popen, grace=3.0):
    """TERM, then KILL after GRACE seconds; reaps it. Returns its exit status."""
    if popen is None:
        return None
    if popen.poll() is None:
        try:
            popen.terminate()
        except ProcessLookupError:
            pass
        if not _wait(popen, grace):
            try:
                popen.kill()
            except ProcessLookupError:
                pass
            popen.wait()
    return status(popen)


def stop_group(popen, grace=5.0):
    """Stops the process group that POPEN (a Popen or a pid) leads (a program and the
    children it started): TERM to the group, KILL to the group after GRACE seconds; reaps
    the leader. Returns the leader's exit status (None for a pid that is no child)."""
    if popen is None:
        return None
    pid = popen if isinstance(popen, int) else popen.pid
    try:
        os.killpg(pid, signal.SIGTERM)
    except (ProcessLookupError, PermissionError):
        pass
    if isinstance(popen, int):
        # A process this one did not start: looked at until it is gone.
        deadline = time.monotonic() + grace
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.1)
    else:
        _wait(popen, grace)
    try:
        os.killpg(pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    if isinstance(popen, int):
        try:
            code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
            return 128 - code if code < 0 else code
        except ChildProcessError:
            return None
    popen.wait()
    return status(popen)


def poll_exit(popen, seconds):
    """Its exit status once it ended within SECONDS, None while it still runs then."""
    return status(popen) if _wait(popen, seconds) else None


def run(argv, seconds=30, **kw):
    """subprocess.run with a deadline; a command still running then is killed and counts as
    failed (returncode None in the result)."""
    kw.setdefault("stdin", subprocess.DEVNULL)
    kw.setdefault("capture_output", True)
    kw.setdefault("text", True)
    try:
        return subprocess.run([str(a) for a in argv], timeout=seconds, **kw)
    except subprocess.TimeoutExpired as e:
        out, err = e.stdout or "", e.stderr or ""
        if isinstance(out, bytes) and kw.get("text"):
            out, err = out.decode(errors="replace"), err.decode(errors="replace")
        return subprocess.CompletedProcess(e.cmd, None, out, err)


class Lines:
    """The lines a child prints on a pipe, each waited for under a deadline. It reads the
    descriptor itself (no buffered readline, which could hold a line select() never sees)."""

    def __init__(self, stream):
        self.fd = stream.fileno()
        self._buffer = b""

    def next(self, seconds):
        """The next line without its newline; None at the output's end or after SECONDS."""
        deadline = time.monotonic() + seconds
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.fd], [], [], left)[0]:
                return None
            chunk = os.read(self.fd, 65536)
            if not chunk:
                return None
            self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return line.decode("utf-8", "replace")
