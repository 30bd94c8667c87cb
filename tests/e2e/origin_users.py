#!/usr/bin/python3
"""Another user of the same machine against the program's origin (127.0.0.1:47615) and its
single copy. The other user is an unused uid (setpriv, no account needed) running
tests/e2e/other_user.py; the program runs as root with the desktop's usual soft limit of
1024 descriptors. The pages are read the way a screen reader reads them.

Cases:
  1. The other user holds the single copy's old abstract socket name before the program
     starts: the program starts all the same, with its runtime folder and without one;
     the data folder holds the claim, and a second start without a runtime folder brings
     the first forward and ends, also when the first had one (the starts are rows of a
     table).
  2. The other user holds 1,000 idle connections and a few slow ones to the origin: the
     program keeps its descriptors well under its limit, and its pages load again after
     their web processes ended (a reload from the origin).
  3. Once they are closed the program's descriptors come back, and the pages reload.

Run by ctest (EndToEnd.OriginUsers), or by hand on build/release: tests/e2e/origin_users.py.
Exit status 0 when every check held, 77 when no process can run as another uid here.
"""
import os
import pathlib
import pwd
import signal
import subprocess
import sys
from dataclasses import dataclass

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from quilm_desktop import Abort, Lines, poll, require_tools, run, spawn, wait_until  # noqa: E402
from quilm_desktop.processes import run as command  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
OTHER_UID = 64123
ORIGIN_PORT = 47615
# The desktop's usual soft limit of descriptors, the program's here.
SOFT_LIMIT = 1024


def other_uid_usable():
    """Whether a process can run as the unused uid OTHER_UID here."""
    try:
        pwd.getpwuid(OTHER_UID)
        return False
    except KeyError:
        pass
    try:
        return command(["setpriv", f"--reuid={OTHER_UID}", f"--regid={OTHER_UID}",
                        "--clear-groups", "true"], 30).returncode == 0
    except OSError:
        return False


@dataclass
class Start:
    """One start of the program while the other user holds the old socket name."""
    check: str             # the check that its page shows
    runtime: bool          # started with its runtime folder
    claim: bool = False    # the data folder then holds the claim
    second: str = ""       # a second start without a runtime folder: its check's words
    asked: str = ""        # the log check that the first copy was asked for its window


STARTS = [
    Start("the program starts with its runtime folder", runtime=True),
    Start("the program starts without a runtime folder", runtime=False, claim=True,
          second="a second start ends with exit 0",
          asked="log: the first copy was asked for its main window"),
    Start("the program starts again with its runtime folder", runtime=True,
          second="a second start without one ends with exit 0",
          asked="log: the first copy was asked for its main window again"),
]


class OtherUser:
    """other_user.py as the other uid (room for a thousand connections and more, whatever
    this process may hold), its input and output on pipes."""

    def __init__(self, desk, *args):
        self.proc = spawn(["prlimit", "--nofile=4096", "--", "setpriv", f"--reuid={OTHER_UID}",
                           f"--regid={OTHER_UID}", "--clear-groups", "/usr/bin/python3",
                           HERE / "other_user.py", *args],
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE, bufsize=0, ends_with=desk)
        self.lines = Lines(self.proc.stdout)
        self.last = ""

    def line(self, start, seconds):
        """Whether the next line it prints, within SECONDS, begins with START (in self.last)."""
        line = self.lines.next(seconds)
        if line is None:
            return False
        self.last = line
        return line.startswith(start)

    def end(self, says="closed"):
        """Closes its input and waits for its end; True when it then said SAYS (30 s; None:
        it says nothing)."""
        self.proc.stdin.close()
        done = self.line(says, 30) if says else True
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        return done


def descriptors(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return 0


def origin_sockets(pid):
    """The program's own sockets on the origin port, its listener among them."""
    out = command(["ss", "-Htanp", f"( sport = :{ORIGIN_PORT} )"], 30).stdout or ""
    return sum(1 for line in out.splitlines() if f"pid={pid}," in line)


def group_members(pgid, command):
    """The processes of process group PGID whose command name is COMMAND."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as f:
                stat = f.read()
        except OSError:
            continue
        name = stat[stat.find("(") + 1:stat.rfind(")")]
        fields = stat[stat.rfind(")") + 2:].split()
        if name == command and int(fields[2]) == pgid:
            found.append(int(entry))
    return found


def end_web_processes(pid):
    """Ends the program's web processes: the shell loads both pages again from the origin."""
    ended = 0
    for web in group_members(pid, "WebKitWebProces"):
        try:
            os.kill(web, signal.SIGKILL)
            ended += 1
        except OSError:
            pass
    return ended > 0


def main(desk):
    checks, s = desk.checks, desk.screen
    q = desk.quilm()
    # The world's folder as a home folder is: others may pass through it, list nothing.
    desk.work.chmod(0o711)
    desk.diagnostics.append(q.tails)
    desk.diagnostics.append(lambda: "--- what a screen reader finds\n" + s.dump(40))

    def start(runtime=True):
        q.start(env=None if runtime else {"XDG_RUNTIME_DIR": ""}, nofile=SOFT_LIMIT)

    checks.section("desktop")
    checks.ok(desk.describe())

    checks.section("1. another user holds the single copy's old socket name")
    squatter = OtherUser(desk, "squat", f"com.norvalstead.quilm.instance.{os.getuid()}")
    if not squatter.line("squatting", 20):
        raise Abort("the other user could not bind the name")
    for row in STARTS:
        start(row.runtime)
        checks.holds_within(row.check, 60, lambda: s.heading_shown("Welcome to Quilm"))
        if row.claim:
            checks.check("the data folder holds the claim",
                         (q.data_dir / "com.norvalstead.quilm.socket").is_socket())
        if row.second:
            cur = q.log.cursor()
            status, out = q.second_start(env={"XDG_RUNTIME_DIR": ""})
            checks.eq(f"{row.second} ({out[:300]})", 0, status)
            checks.holds_within(row.asked, 10,
                          lambda: cur.has("a second start asked for the main window"))
            checks.check("the first copy goes on running", q.alive())
        q.stop()
    squatter.end(says=None)

    checks.section("2. another user holds 1,000 idle connections to the origin")
    start()
    wait_until("the page", 60, lambda: s.heading_shown("Welcome to Quilm"))
    baseline = descriptors(q.pid)
    checks.ok(f"{baseline} descriptors before")
    flood = OtherUser(desk, "flood", str(ORIGIN_PORT), "1000", "4")
    if not flood.line("open", 60):
        raise Abort("the other user's connections never opened")
    checks.ok(f"the other user: {flood.last}")
    most = {"all": 0, "origin": 0}

    def watch(seconds):
        """The most descriptors, and sockets on the origin port, seen over SECONDS."""
        def look():
            most["all"] = max(most["all"], descriptors(q.pid))
            most["origin"] = max(most["origin"], origin_sockets(q.pid))
            return False
        poll(seconds, look)

    watch(3)
    cur = q.log.cursor()
    checks.check("the web processes end", end_web_processes(q.pid))
    checks.holds_within("log: the shell loads the pages again", 30, lambda: cur.has("; reloading"))
    checks.holds_within("the page loads again while the connections are held", 90,
                  lambda: s.heading_shown("Welcome to Quilm"))
    watch(3)
    checks.check(f"descriptors stay far below the limit ({most['all']} at most, {baseline} before)",
                 most["all"] < baseline + 150)
    checks.check(f"at most 64 of them on the origin port besides the listener "
                 f"({most['origin']} at most)", most["origin"] <= 65)

    checks.section("3. the other user closes them")
    checks.check("the other user closes its connections", flood.end())
    checks.holds_within("the origin's descriptors come back", 20, lambda: origin_sockets(q.pid) <= 3)
    # The web views' own connections settle a moment after the origin's, so the count is
    # followed until it is back near where it started.
    checks.holds_within(f"so does the count ({baseline} before, {most['all']} at most)", 20,
                  lambda: descriptors(q.pid) < baseline + 20)
    checks.check("the web processes end again", end_web_processes(q.pid))
    checks.holds_within("the page loads again", 90, lambda: s.heading_shown("Welcome to Quilm"))
    checks.check("the program is still running", q.alive())


if __name__ == "__main__":
    require_tools("setpriv", "prlimit", "ss")
    if not other_uid_usable():
        print(f"origin_users.py: cannot run a process as the unused uid {OTHER_UID} here (not "
              "root, or the uid is taken); skipped", file=sys.stderr)
        sys.exit(77)
    run(main, name="origin-users", screen_reader=True, sound=False, tools=("setpriv", "prlimit", "ss"))
