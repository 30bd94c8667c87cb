"""The program's windows as a screen reader reads them, through the accessibility bus
(AT-SPI, in this process), and clicks with the real pointer where it says a control is.

One connection serves the whole test file. Before each look the connection's pending events
are handled and the cached tree is dropped, so every look reads the windows as they are now,
as a fresh screen reader would. A node is known by its role ("push button", "link",
"heading", "toggle button", "entry", ...) and its name; only nodes in the "showing" state
with a box on the screen count as found.
"""
import collections
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

from .checks import Abort, poll  # noqa: E402
from .processes import run  # noqa: E402

Node = collections.namedtuple("Node", "x y states box")
Node.__doc__ = "A control found: the centre of its box on the screen, its states, its box."

STATE_WORDS = (
    (Atspi.StateType.CHECKED, "checked"),
    (Atspi.StateType.ENABLED, "enabled"),
    (Atspi.StateType.SHOWING, "showing"),
    (Atspi.StateType.FOCUSED, "focused"),
)


def _poll(seconds, probe):
    """The probe's first value that is not None within SECONDS (looked at every 0.1 s, and
    once at the deadline), or None."""
    deadline = time.monotonic() + seconds
    while True:
        found = probe()
        if found is not None or time.monotonic() >= deadline:
            return found
        time.sleep(0.1)


def texts(node):
    """What a node shows: its name and, for a text node, its text."""
    shown = []
    try:
        name = node.get_name()
        if name:
            shown.append(name)
        if "Text" in node.get_interfaces():
            count = Atspi.Text.get_character_count(node)
            if count:
                shown.append(Atspi.Text.get_text(node, 0, count))
    except (GLib.GError, TypeError, NotImplementedError):
        pass
    return shown


def state_names(node):
    states = node.get_state_set()
    return [word for state, word in STATE_WORDS if states.contains(state)]


class Screen:
    def __init__(self, desk):
        # The bindings find the accessibility bus through the display and the session bus
        # of os.environ, which the desktop has set before this.
        self.desk = desk
        # Nodes that went away while a walk read them (the page re-rendered meanwhile):
        # their parts of the tree were not read. A probe that finds nothing looks again
        # anyway; one that must see the whole tree (lacks) reads it again while this happens.
        self.vanished = 0
        self._context = GLib.MainContext.default()

    # --- the tree ----------------------------------------------------------------------
    def _fresh(self):
        """Handles what the bus delivered meanwhile and drops the cached tree."""
        while self._context.pending():
            self._context.iteration(False)
        desktop = Atspi.get_desktop(0)
        try:
            desktop.clear_cache()
        except GLib.GError:
            pass
        return desktop

    def apps(self):
        desktop = self._fresh()
        for i in range(desktop.get_child_count()):
            try:
                app = desktop.get_child_at_index(i)
                if app is not None and app.get_name() == "quilm":
                    yield app
            except GLib.GError:
                self.vanished += 1

    def walk(self, node, depth=0):
        try:
            count = node.get_child_count()
        except GLib.GError:
            self.vanished += 1
            return
        yield node, depth
        for i in range(count):
            try:
                child = node.get_child_at_index(i)
            except GLib.GError:
                self.vanished += 1
                continue
            if child is not None:
                yield from self.walk(child, depth + 1)

    def nodes(self):
        for app in self.apps():
            yield from self.walk(app)

    def find_text(self, text):
        """The first text shown that holds TEXT, or None."""
        for node, _ in self.nodes():
            for shown in texts(node):
                if text in shown:
                    return shown
        return None

    def showing_box(self, wanted):
        """(box, node) of the first showing node with a box that wanted(node) accepts."""
        for node, _ in self.nodes():
            try:
                if not wanted(node) or not node.get_state_set().contains(Atspi.StateType.SHOWING):
                    continue
                box = Atspi.Component.get_extents(node, Atspi.CoordType.SCREEN)
            except GLib.GError:
                continue
            if box.width > 0 and box.height > 0:
                return box, node
        return None

    def _control(self, role, name):
        return self.showing_box(lambda n: n.get_role_name() == role and n.get_name() == name)

    def _find_now(self, role, name):
        found = self._control(role, name)
        if found is None:
            return None
        box, node = found
        try:
            states = state_names(node)
        except GLib.GError:
            return None
        return Node(box.x + box.width // 2, box.y + box.height // 2, states,
                    (box.x, box.y, box.width, box.height))

    # --- what a test asks --------------------------------------------------------------
    def shows(self, text, seconds=15):
        """A node of the app's windows shows TEXT (its name or its text), within SECONDS."""
        return _poll(seconds, lambda: self.find_text(text)) is not None

    def lacks(self, text):
        """No node shows TEXT now: read again while nodes vanish during the walk, for up to
        5 s; then the parts that could be read decide."""
        deadline = time.monotonic() + 5
        while True:
            self.vanished = 0
            if self.find_text(text) is not None:
                return False
            if self.vanished == 0:
                return True
            if time.monotonic() >= deadline:
                print("lacks: nodes kept vanishing while the tree was read; the text was in "
                      "none of the parts that could be read", file=sys.stderr, flush=True)
                return True
            time.sleep(0.1)

    def find(self, role, name, seconds=15):
        """The showing node of that role and name, within SECONDS: a Node (x, y: the centre
        of its box; states: "checked", "enabled", "showing", "focused"), or None."""
        return _poll(seconds, lambda: self._find_now(role, name))

    def has_state(self, role, name, state):
        node = self.find(role, name, 15)
        return node is not None and state in node.states

    def heading_shown(self, text):
        """A heading of that text is showing now."""
        return self._find_now("heading", text) is not None

    def place(self, text, seconds=15):
        """(x, y, width, height) of the first showing node that shows exactly TEXT, within
        SECONDS, or None."""
        found = _poll(seconds, lambda: self.showing_box(lambda n: text in texts(n)))
        if found is None:
            return None
        box = found[0]
        return box.x, box.y, box.width, box.height

    def still(self, role, name):
        """The control's centre (x, y) when two reads in a row agree, else None: a page
        still laying out (a card whose figures arrive above the control) moves it between
        two reads."""
        first = self._find_now(role, name)
        if first is None:
            return None
        second = self._find_now(role, name)
        if second is None or (second.x, second.y) != (first.x, first.y):
            return None
        return second.x, second.y

    def click(self, role, name):
        """The pointer's left button at the control's centre, once two reads of its place
        agree (15 s each); Abort when it is not on the screen or keeps moving."""
        if self.find(role, name, 15) is None:
            raise Abort(f"no {role} \"{name}\" on the screen: not within 15 s")
        at = poll(15, lambda: self.still(role, name))
        if at is None:
            raise Abort(f"{role} \"{name}\" kept moving on the screen: no two reads alike within 15 s")
        self.click_at(*at)

    def click_at(self, x, y):
        """A click with the real pointer at X, Y (10 s); Abort when xdotool fails or hangs."""
        # xdotool's --sync waits for the pointer to leave where it was, so it stalls when the
        # pointer already sits on the control (a second click of one button): then it only
        # clicks.
        where = (run(["xdotool", "getmouselocation"], 10).stdout or "").split()
        move = [] if where[:2] == [f"x:{x}", f"y:{y}"] else ["mousemove", "--sync", str(x), str(y)]
        r = run(["xdotool", *move, "click", "1"], 10)
        if r.returncode is None:
            raise Abort(f"xdotool did not click at {x} {y} within 10 s")
        if r.returncode != 0:
            raise Abort(f"xdotool could not click at {x} {y}: {r.stderr}")

    def press(self, role, name, new, seconds=15):
        """Clicks the showing node of that role and name, then waits until that same node is
        named NEW: a state that lasts only seconds (the Keyboard page's key capture) is seen
        on the node at once, without a walk through the whole tree (which it looks through
        now and then, should the page have put another node in its place). True when it
        was."""
        found = _poll(seconds, lambda: self._control(role, name))
        if found is None:
            return False
        box, node = found
        self.click_at(box.x + box.width // 2, box.y + box.height // 2)
        looks = 0

        def renamed():
            nonlocal looks
            looks += 1
            try:
                while self._context.pending():
                    self._context.iteration(False)
                node.clear_cache()
                if node.get_name() == new:
                    return True
            except GLib.GError:
                pass
            return True if looks % 20 == 0 and self.find_text(new) is not None else None

        return _poll(seconds, renamed) is not None

    def open_page(self, q, name):
        """The main window in front, then a click on its navigation link NAME."""
        q.bring_to_front()
        self.click("link", name)

    def dump(self, lines=80):
        """The first LINES lines of the tree, each cut at 160 characters (a diagnostic)."""
        out = []
        for node, depth in self.nodes():
            try:
                role = node.get_role_name()
                states = state_names(node)
            except GLib.GError:
                continue
            out.append(("  " * depth + f"[{role}] " + " | ".join(texts(node)) + f" {states}")[:160])
            if len(out) >= lines:
                break
        return "\n".join(out)

    def diagnostic(self):
        return "--- what a screen reader finds\n" + self.dump()
