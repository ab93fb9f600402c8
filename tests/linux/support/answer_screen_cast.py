#!/usr/bin/python3
"""Answers the GNOME portal's screen-share dialog through the accessibility bus (AT-SPI), as a
user with a screen reader would: "window TITLE" picks the window of that title on the window
tab, "screen" the first monitor on the screen tab, "cancel" presses Cancel. "Remember this
selection" is turned on, so the portal hands out a restore token. Waits for the dialog to appear.

Usage: answer_screen_cast.py window TITLE | screen | cancel [SECONDS]
Prints "answered" and exits 0 once it pressed the button; exits 1 (with the dialog's tree on
stderr) when no dialog appeared in time or it lacks what was asked for."""

import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


def names(node):
    found = [node.get_name() or ""]
    for j in range(node.get_child_count()):
        child = node.get_child_at_index(j)
        if child is not None:
            found.append(child.get_name() or "")
    return found


def matches(node, name):
    # GTK 4 names a button by its mnemonic and its label ("_Share Share").
    return any(n == name or n.endswith(" " + name) or n.replace("_", "") == name for n in names(node))


def find_all(node, role, name=None, depth=0, out=None):
    out = [] if out is None else out
    if depth > 25:
        return out
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        if child.get_role() == role and (name is None or matches(child, name)):
            out.append(child)
        find_all(child, role, name, depth + 1, out)
    return out


def find(node, role, name=None):
    hits = find_all(node, role, name)
    return hits[0] if hits else None


def dump(node, depth=0):
    if depth > 25:
        return
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is None:
            continue
        states = child.get_state_set()
        flags = [s for s, on in (("showing", Atspi.StateType.SHOWING), ("selected", Atspi.StateType.SELECTED),
                                 ("checked", Atspi.StateType.CHECKED), ("sensitive", Atspi.StateType.SENSITIVE))
                 if states.contains(on)]
        print("  " * depth + f"{child.get_role_name()} {child.get_name()!r} {flags}", file=sys.stderr)
        dump(child, depth + 1)


def dialog():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None or app.get_name() != "xdg-desktop-portal-gnome":
            continue
        # The portal's earlier dialogs are gone: read its windows afresh.
        app.clear_cache()
        # The remote-desktop dialog is the one with the remote interaction switch.
        if find(app, Atspi.Role.PUSH_BUTTON, "Share") is not None and \
                find(app, Atspi.Role.CHECK_BOX, "Allow remote interaction") is None:
            return app
    return None


def press(node):
    node.get_action_iface().do_action(0)


def select(item):
    """Selects a list row the way a keyboard user would."""
    parent = item.get_parent()
    selection = parent.get_selection_iface() if parent is not None else None
    if selection is not None:
        selection.select_child(item.get_index_in_parent())
    action = item.get_action_iface()
    if action is not None and action.get_n_actions() > 0:
        action.do_action(0)


def main():
    answer = sys.argv[1]
    title = sys.argv[2] if answer == "window" else None
    rest = sys.argv[3:] if answer == "window" else sys.argv[2:]
    seconds = rest[0] if rest else "30"
    limit = time.monotonic() + float(seconds)
    app = None
    while time.monotonic() < limit and app is None:
        try:
            app = dialog()
        except GLib.Error:  # a dialog that went away while it was read (the previous one)
            app = None
        if app is None:
            time.sleep(0.2)
    if app is None:
        print("answer_screen_cast: no screen-share dialog appeared", file=sys.stderr)
        dump(Atspi.get_desktop(0))
        return 1
    if answer == "cancel":
        press(find(app, Atspi.Role.PUSH_BUTTON, "Cancel"))
        print("answered", flush=True)
        return 0

    # The tab of windows or of screens, and the page it shows.
    tab_name = "Single Window" if answer == "window" else "Entire Screen"
    tab = find(app, Atspi.Role.PAGE_TAB, tab_name)
    page = find(app, Atspi.Role.PANEL, tab_name)
    if tab is None or page is None:
        print("answer_screen_cast: no %s tab" % tab_name, file=sys.stderr)
        dump(app)
        return 1
    select(tab)

    item = None
    while time.monotonic() < limit and item is None:
        rows = find_all(page, Atspi.Role.LIST_ITEM)
        if title is not None:
            rows = [r for r in rows if any(title in n for n in names(r)) or
                    any(title in (c.get_name() or "") for c in find_all(r, Atspi.Role.LABEL))]
        item = rows[0] if rows else None
        if item is None:
            time.sleep(0.2)
    if item is None:
        print("answer_screen_cast: nothing to pick on the %s tab" % tab_name, file=sys.stderr)
        dump(app)
        return 1
    select(item)

    remember = find(page, Atspi.Role.CHECK_BOX, "Remember this selection")
    if remember is not None and not remember.get_state_set().contains(Atspi.StateType.CHECKED):
        press(remember)
    share = find(app, Atspi.Role.PUSH_BUTTON, "Share")
    while not share.get_state_set().contains(Atspi.StateType.SENSITIVE) and time.monotonic() < limit:
        time.sleep(0.05)
    if not share.get_state_set().contains(Atspi.StateType.SENSITIVE):
        print("answer_screen_cast: Share stayed off", file=sys.stderr)
        dump(app)
        return 1
    press(share)
    print("answered", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
