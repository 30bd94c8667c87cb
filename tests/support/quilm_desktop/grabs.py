"""Which key combinations the desktop's X clients hold as system-wide shortcuts (passive key
grabs), read from programs/grab_watch.cpp, which follows the X server's GrabKey and UngrabKey
requests through the RECORD extension. It starts with the desktop, before any program, so
no grab is missed."""

from .checks import Abort, Timeout, poll
from .paths import paths
from .processes import spawn

MODIFIER_BITS = {"shift": 0x01, "ctrl": 0x04, "control": 0x04, "alt": 0x08, "mod1": 0x08,
                 "super": 0x40, "mod4": 0x40}
ANY_MODIFIER = 0x8000


def combination(keys):
    """"ctrl+alt+d" as (keysym "d", modifier mask 0x0c)."""
    *mods, key = keys.lower().split("+")
    mask = 0
    for mod in mods:
        if mod not in MODIFIER_BITS:
            raise ValueError(f"unknown modifier {mod!r} in {keys!r}")
        mask |= MODIFIER_BITS[mod]
    return key, mask


class Grabs:
    def __init__(self, desk):
        self.file = desk.work / "grabs.txt"
        with open(self.file, "wb") as out:
            self.popen = spawn([paths.grab_watch], log=desk.work / "grab_watch.err", stdout=out,
                               ends_with=desk)
        self._read = 0
        self._held = {}  # (keysym, mask) -> set of clients
        self._asked = {}  # (client, seq) -> (keysym, mask)
        self._taken = {}  # (keysym, mask) -> grabs granted so far
        self.ready = False
        if not poll(30, lambda: self._update() or self.ready, 0.05):
            status = self.popen.poll()
            raise Abort("grab_watch did not start recording the key grabs: not within 30 s"
                        + (f" (it ended with exit {status})" if status is not None else ""))

    def _update(self):
        try:
            with open(self.file, "rb") as f:
                f.seek(self._read)
                data = f.read()
        except OSError:
            return
        whole = data[: data.rfind(b"\n") + 1]
        self._read += len(whole)
        for line in whole.decode("ascii", "replace").splitlines():
            words = line.split()
            if words == ["ready"]:
                self.ready = True
            elif len(words) == 5 and words[0] == "grab":
                _, client, seq, keysym, mods = words
                key = (keysym.lower(), int(mods, 16))
                self._held.setdefault(key, set()).add(client)
                self._asked[(client, seq)] = key
                self._taken[key] = self._taken.get(key, 0) + 1
            elif len(words) == 5 and words[0] == "ungrab":
                _, client, _seq, keysym, mods = words
                mask = int(mods, 16)
                for (held_sym, held_mask), holders in self._held.items():
                    if (keysym in ("any", held_sym) and
                            (mask == ANY_MODIFIER or mask == held_mask)):
                        holders.discard(client)
            elif len(words) == 3 and words[0] == "refused":
                key = self._asked.pop((words[1], words[2]), None)
                if key is not None:
                    self._held.get(key, set()).discard(words[1])
                    self._taken[key] -= 1
            elif len(words) == 2 and words[0] == "gone":
                for holders in self._held.values():
                    holders.discard(words[1])
                self._asked = {k: v for k, v in self._asked.items() if k[0] != words[1]}

    def held(self, keys):
        """True when a client holds KEYS ("alt+m") as a passive grab now (without lock
        modifiers: the combination as xdotool presses it)."""
        self._update()
        return bool(self._held.get(combination(keys)))

    def mark(self):
        """How many grabs of each combination were granted so far (for taken_since)."""
        self._update()
        return dict(self._taken)

    def taken_since(self, mark, keys):
        """How many grabs of KEYS were granted since MARK (mark())."""
        self._update()
        key = combination(keys)
        return self._taken.get(key, 0) - mark.get(key, 0)

    def wait_held(self, keys, seconds, what=None, since=None, taken=1):
        """Waits until KEYS is held and, with SINCE (a mark()), was granted TAKEN times since;
        Timeout naming WHAT otherwise."""
        def ready():
            return self.held(keys) and (since is None or self.taken_since(since, keys) >= taken)

        if not poll(seconds, ready, 0.05):
            raise Timeout(f"{what or f'no client took the key grab of {keys}'}: not within {seconds:g} s")
