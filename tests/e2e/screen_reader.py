#!/usr/bin/python3
"""Reads a program's windows the way a screen reader does, through the accessibility bus
(AT-SPI), and finds a named control on them for a real pointer click.

  screen_reader.py APP has TEXT [SECONDS]
      waits until a node of APP's windows shows TEXT (its name or its text); prints it
  screen_reader.py APP lacks TEXT
      succeeds when no node shows TEXT now
  screen_reader.py APP find ROLE NAME [SECONDS]
      waits for a showing node of that role and name; prints the screen centre "X Y" and
      its states ("checked", "enabled", ...)
  screen_reader.py APP press ROLE NAME NEW [SECONDS]
      clicks the showing node of that role and name with the pointer (xdotool), then waits
      until that same node is named NEW: a state that lasts only seconds (a key capture) is
      seen at once, without a walk through the whole tree; prints NEW
  screen_reader.py APP place TEXT [SECONDS]
      waits for a showing node that shows exactly TEXT; prints its screen box "X Y W H"
  screen_reader.py APP dump
      prints the tree

The system's Python with GObject introspection (python3-gi, gir1.2-atspi-2.0)."""
import subprocess
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def apps(name):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == name:
            yield app


# Nodes that went away while a walk read them (the page re-rendered meanwhile): their
# parts of the tree were not read. A probe that finds nothing looks again anyway; one that
# must see the whole tree ("lacks") reads it again while this happens.
vanished = 0


def walk(node, depth=0):
    global vanished
    try:
        count = node.get_child_count()
    except gi.repository.GLib.GError:
        vanished += 1
        return
    yield node, depth
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except gi.repository.GLib.GError:
            vanished += 1
            continue
        if child is not None:
            yield from walk(child, depth + 1)


def texts(node):
    shown = []
    try:
        if node.get_name():
            shown.append(node.get_name())
        if "Text" in node.get_interfaces():
            count = Atspi.Text.get_character_count(node)
            if count:
                shown.append(Atspi.Text.get_text(node, 0, count))
    except (gi.repository.GLib.GError, TypeError, NotImplementedError):
        pass
    return shown


def nodes(app_name):
    for app in apps(app_name):
        yield from walk(app)


def state_names(node):
    states = node.get_state_set()
    names = []
    for state, word in (
        (Atspi.StateType.CHECKED, "checked"),
        (Atspi.StateType.ENABLED, "enabled"),
        (Atspi.StateType.SHOWING, "showing"),
        (Atspi.StateType.FOCUSED, "focused"),
    ):
        if states.contains(state):
            names.append(word)
    return names


def find_text(app_name, text):
    for node, _ in nodes(app_name):
        for shown in texts(node):
            if text in shown:
                return shown
    return None


def showing_box(app_name, wanted):
    """The screen box and the node of the first showing node with a box that wanted(node)
    accepts."""
    for node, _ in nodes(app_name):
        try:
            if not wanted(node) or not node.get_state_set().contains(Atspi.StateType.SHOWING):
                continue
            box = Atspi.Component.get_extents(node, Atspi.CoordType.SCREEN)
        except gi.repository.GLib.GError:
            continue
        if box.width > 0 and box.height > 0:
            return box, node
    return None


def find_control(app_name, role, name):
    found = showing_box(app_name, lambda n: n.get_role_name() == role and n.get_name() == name)
    return None if found is None else (found[0], state_names(found[1]))


def find_box(app_name, text):
    found = showing_box(app_name, lambda n: text in texts(n))
    return None if found is None else found[0]


def press(app_name, role, name, new, seconds):
    found = until(seconds, lambda: showing_box(
        app_name, lambda n: n.get_role_name() == role and n.get_name() == name))
    if found is None:
        return False
    box, node = found
    x, y = box.x + box.width // 2, box.y + box.height // 2
    subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"], check=True)

    looks = 0

    # The node itself at once; now and then the whole tree, should the page have put
    # another node in its place.
    def renamed():
        nonlocal looks
        looks += 1
        try:
            if node.get_name() == new:
                return True
        except gi.repository.GLib.GError:
            pass
        return True if looks % 20 == 0 and find_text(app_name, new) is not None else None

    return until(seconds, renamed) is not None


def lacks(app_name, text):
    """Whether no node shows the text now: read again while nodes vanish during the walk,
    for up to 5 s; then the parts that could be read decide."""
    global vanished
    deadline = time.monotonic() + 5
    while True:
        vanished = 0
        if find_text(app_name, text) is not None:
            return False
        if vanished == 0:
            return True
        if time.monotonic() >= deadline:
            print("lacks: nodes kept vanishing while the tree was read; the text was in "
                  "none of the parts that could be read", file=sys.stderr)
            return True
        time.sleep(0.1)


def until(seconds, probe):
    deadline = time.monotonic() + seconds
    while True:
        found = probe()
        if found is not None or time.monotonic() >= deadline:
            return found
        time.sleep(0.1)


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    app_name, command, args = argv[1], argv[2], argv[3:]
    if command == "has":
        found = until(float(args[1]) if len(args) > 1 else 0, lambda: find_text(app_name, args[0]))
        if found is None:
            return 1
        print(found)
        return 0
    if command == "lacks":
        return 0 if lacks(app_name, args[0]) else 1
    if command == "find":
        seconds = float(args[2]) if len(args) > 2 else 0
        found = until(seconds, lambda: find_control(app_name, args[0], args[1]))
        if found is None:
            return 1
        box, states = found
        print(box.x + box.width // 2, box.y + box.height // 2, " ".join(states))
        return 0
    if command == "press":
        seconds = float(args[3]) if len(args) > 3 else 0
        if not press(app_name, args[0], args[1], args[2], seconds):
            return 1
        print(args[2])
        return 0
    if command == "place":
        seconds = float(args[1]) if len(args) > 1 else 0
        box = until(seconds, lambda: find_box(app_name, args[0]))
        if box is None:
            return 1
        print(box.x, box.y, box.width, box.height)
        return 0
    if command == "dump":
        for node, depth in nodes(app_name):
            try:
                role = node.get_role_name()
            except gi.repository.GLib.GError:
                continue
            print("  " * depth + f"[{role}] " + " | ".join(texts(node)) + f" {state_names(node)}")
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
