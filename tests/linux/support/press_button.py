#!/usr/bin/python3
"""Presses a push button in another program's window through the accessibility bus (AT-SPI), as a
screen reader or a switch device would: the button is found by its name, and optionally by a text
shown in the same row (a candidate's code). Retries until it appears.

Usage: press_button.py PID BUTTON [ROW_TEXT] [SECONDS]
Exit status 0 when pressed, 1 when no such button appeared in time."""

import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def texts(node, depth=0):
    """The names of a node and everything below it."""
    found = [node.get_name() or ""]
    if depth < 6:
        for i in range(node.get_child_count()):
            child = node.get_child_at_index(i)
            if child is not None:
                found += texts(child, depth + 1)
    return found


def find(node, button, row_text):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        if child.get_role() == Atspi.Role.PUSH_BUTTON and child.get_name() == button:
            row = node
            if not row_text or any(row_text in text for text in texts(row)):
                return child
        hit = find(child, button, row_text)
        if hit is not None:
            return hit
    return None


def main():
    pid, button = int(sys.argv[1]), sys.argv[2]
    row_text = sys.argv[3] if len(sys.argv) > 3 else ""
    limit = time.monotonic() + (float(sys.argv[4]) if len(sys.argv) > 4 else 15)
    while time.monotonic() < limit:
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            if app is None or app.get_process_id() != pid:
                continue
            hit = find(app, button, row_text)
            if hit is not None:
                hit.get_action_iface().do_action(0)
                return 0
        time.sleep(0.2)
    print(f"press_button: no button '{button}' beside '{row_text}' in process {pid}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
