#!/usr/bin/python3
"""Answers the GNOME portal's remote-desktop dialog through the accessibility bus (AT-SPI), as a
user with a screen reader would: "share" turns on remote interaction (off by default) and presses
Share; "cancel" presses Cancel. Waits for the dialog to appear.

Usage: answer_remote_desktop.py share|cancel [SECONDS]
Prints "answered" and exits 0 once it pressed the button; exits 1 when no dialog appeared in time."""

import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def find(node, role, name, depth=0):
    """The first node below `node` with that role whose name, or whose label's, is `name`."""
    if depth > 20:
        return None
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        if child.get_role() == role:
            names = [child.get_name() or ""]
            names += [(child.get_child_at_index(j).get_name() or "") for j in range(child.get_child_count())
                      if child.get_child_at_index(j) is not None]
            # GTK 4 names a button by its mnemonic and its label ("_Share Share").
            if any(n == name or n.endswith(" " + name) for n in names):
                return child
        hit = find(child, role, name, depth + 1)
        if hit is not None:
            return hit
    return None


def dialog():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_name() == "xdg-desktop-portal-gnome":
            if find(app, Atspi.Role.PUSH_BUTTON, "Share") is not None:
                return app
    return None


def main():
    answer = sys.argv[1]
    limit = time.monotonic() + (float(sys.argv[2]) if len(sys.argv) > 2 else 30)
    while time.monotonic() < limit:
        app = dialog()
        if app is None:
            time.sleep(0.2)
            continue
        if answer == "share":
            box = find(app, Atspi.Role.CHECK_BOX, "Allow remote interaction")
            if box is None:
                print("answer_remote_desktop: no remote interaction switch", file=sys.stderr)
                return 1
            if not box.get_state_set().contains(Atspi.StateType.CHECKED):
                box.get_action_iface().do_action(0)
            while not box.get_state_set().contains(Atspi.StateType.CHECKED) and time.monotonic() < limit:
                time.sleep(0.05)
        find(app, Atspi.Role.PUSH_BUTTON, "Share" if answer == "share" else "Cancel").get_action_iface().do_action(0)
        print("answered", flush=True)
        return 0
    print("answer_remote_desktop: no remote desktop dialog appeared", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
