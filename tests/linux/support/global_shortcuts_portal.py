#!/usr/bin/python3
"""A stand-in xdg-desktop-portal with only the GlobalShortcuts interface (version 1), on the session
bus the environment names, for the hot keys' tests where no KDE session can run.

It follows the interface's published description: org.freedesktop.portal.Desktop at
/org/freedesktop/portal/desktop; CreateSession(a{sv}) -> o, BindShortcuts(o, a(sa{sv}), s, a{sv})
-> o and ListShortcuts(o, a{sv}) -> o each answer with a Request object at
/org/freedesktop/portal/desktop/request/SENDER/TOKEN (SENDER: the caller's unique name without
the colon, dots as underscores; TOKEN: the handle_token option, else one of ours) whose Response(u,
a{sv}) signal comes after the call returned; the session lives at
/org/freedesktop/portal/desktop/session/SENDER/TOKEN with org.freedesktop.portal.Session.Close and
Closed; session_handle is returned as a string. A session binds once; a session of another caller
is refused. Bound shortcuts come back with description and trigger_description. Activated and
Deactivated (o, s, t, a{sv}) and ShortcutsChanged (o, a(sa{sv})) are emitted from the portal object.
The "version" property is readable through org.freedesktop.DBus.Properties.

What the user answers comes from the first argument: "bind" (every shortcut), "first" (only the
first), "decline" (the dialog cancelled: response 1). The test plays the desktop through
org.orvo.test.Control on the portal object: Press(id) activates and deactivates a bound shortcut in every
session, CloseSessions() closes them all as the desktop would, Received() returns the shortcuts of
the last BindShortcuts as they arrived, Calls() the methods called so far.

Run with Debian's /usr/bin/python3 (python3-dbus, python3-gi). Prints "ready" once it owns the name.
"""

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

NAME = 'org.freedesktop.portal.Desktop'
PATH = '/org/freedesktop/portal/desktop'
IFACE = 'org.freedesktop.portal.GlobalShortcuts'
REQUEST = 'org.freedesktop.portal.Request'
SESSION = 'org.freedesktop.portal.Session'
PROPERTIES = 'org.freedesktop.DBus.Properties'
CONTROL = 'org.orvo.test.Control'

answer = sys.argv[1] if len(sys.argv) > 1 else 'bind'


def sender_part(sender):
    return sender[1:].replace('.', '_')


class Request(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)

    @dbus.service.method(REQUEST, in_signature='', out_signature='')
    def Close(self):
        self.remove_from_connection()

    @dbus.service.signal(REQUEST, signature='ua{sv}')
    def Response(self, response, results):
        pass


class Session(dbus.service.Object):
    def __init__(self, portal, path, sender):
        super().__init__(portal.bus, path)
        self.portal = portal
        self.path = path
        self.sender = sender
        self.bound = None  # list of (id, properties) once bound

    @dbus.service.method(SESSION, in_signature='', out_signature='')
    def Close(self):
        self.portal.sessions.pop(self.path, None)
        self.remove_from_connection()

    @dbus.service.signal(SESSION, signature='a{sv}')
    def Closed(self, details):
        pass


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.sessions = {}
        self.counter = 0
        self.received = dbus.Array([], signature='(sa{sv})')
        self.calls = []

    def request(self, sender, options, results_fn):
        self.counter += 1
        token = str(options.get('handle_token', 'stand_in%d' % self.counter))
        path = '%s/request/%s/%s' % (PATH, sender_part(sender), token)
        req = Request(self.bus, path)

        def answer_later():
            code, results = results_fn()
            req.Response(dbus.UInt32(code), dbus.Dictionary(results, signature='sv'))
            req.remove_from_connection()
            return False
        GLib.idle_add(answer_later)
        return dbus.ObjectPath(path)

    def session_of(self, handle, sender):
        session = self.sessions.get(str(handle))
        if session is None or session.sender != sender:
            raise dbus.exceptions.DBusException('Invalid session',
                                                name='org.freedesktop.DBus.Error.AccessDenied')
        return session

    @staticmethod
    def described(bound):
        return dbus.Array([dbus.Struct((sid, dbus.Dictionary(props, signature='sv')), signature='sa{sv}')
                           for sid, props in bound], signature='(sa{sv})')

    @dbus.service.method(IFACE, in_signature='a{sv}', out_signature='o', sender_keyword='sender')
    def CreateSession(self, options, sender=None):
        self.calls.append('CreateSession')
        self.counter += 1
        token = str(options.get('session_handle_token', 'session%d' % self.counter))
        path = '%s/session/%s/%s' % (PATH, sender_part(sender), token)

        def created():
            if path in self.sessions:
                return 2, {}
            self.sessions[path] = Session(self, path, sender)
            return 0, {'session_handle': dbus.String(path)}
        return self.request(sender, options, created)

    @dbus.service.method(IFACE, in_signature='oa(sa{sv})sa{sv}', out_signature='o', sender_keyword='sender')
    def BindShortcuts(self, session_handle, shortcuts, parent_window, options, sender=None):
        self.calls.append('BindShortcuts')
        session = self.session_of(session_handle, sender)
        if session.bound is not None:
            raise dbus.exceptions.DBusException('Shortcuts already bound',
                                                name='org.freedesktop.portal.Error.Failed')
        self.received = shortcuts
        for sid, props in shortcuts:
            if not str(sid):
                raise dbus.exceptions.DBusException('Unexpected empty shortcut id',
                                                    name='org.freedesktop.portal.Error.InvalidArgument')

        def bind():
            if answer == 'decline':
                session.bound = []
                return 1, {}
            chosen = list(shortcuts)[:1] if answer == 'first' else list(shortcuts)
            session.bound = [(str(sid), {'description': dbus.String(props.get('description', '')),
                                         'trigger_description': dbus.String(props.get('preferred_trigger', ''))})
                             for sid, props in chosen]
            return 0, {'shortcuts': self.described(session.bound)}
        return self.request(sender, options, bind)

    @dbus.service.method(IFACE, in_signature='oa{sv}', out_signature='o', sender_keyword='sender')
    def ListShortcuts(self, session_handle, options, sender=None):
        self.calls.append('ListShortcuts')
        session = self.session_of(session_handle, sender)
        return self.request(sender, options, lambda: (0, {'shortcuts': self.described(session.bound or [])}))

    @dbus.service.signal(IFACE, signature='osta{sv}')
    def Activated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(IFACE, signature='osta{sv}')
    def Deactivated(self, session_handle, shortcut_id, timestamp, options):
        pass

    @dbus.service.signal(IFACE, signature='oa(sa{sv})')
    def ShortcutsChanged(self, session_handle, shortcuts):
        pass

    @dbus.service.method(PROPERTIES, in_signature='ss', out_signature='v')
    def Get(self, interface, prop):
        if interface == IFACE and prop == 'version':
            return dbus.UInt32(1)
        raise dbus.exceptions.DBusException('No such property', name='org.freedesktop.DBus.Error.InvalidArgs')

    @dbus.service.method(PROPERTIES, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return {'version': dbus.UInt32(1)} if interface == IFACE else {}

    # The desktop's side, played by the test.
    @dbus.service.method(CONTROL, in_signature='s', out_signature='u')
    def Press(self, shortcut_id):
        pressed = 0
        for path, session in list(self.sessions.items()):
            if session.bound and any(sid == shortcut_id for sid, _ in session.bound):
                stamp = dbus.UInt64(GLib.get_monotonic_time() // 1000)
                self.Activated(dbus.ObjectPath(path), shortcut_id, stamp, dbus.Dictionary({}, signature='sv'))
                self.Deactivated(dbus.ObjectPath(path), shortcut_id, stamp, dbus.Dictionary({}, signature='sv'))
                pressed += 1
        return dbus.UInt32(pressed)

    @dbus.service.method(CONTROL, in_signature='', out_signature='')
    def CloseSessions(self):
        for path, session in list(self.sessions.items()):
            session.Closed(dbus.Dictionary({}, signature='sv'))
            session.remove_from_connection()
        self.sessions.clear()

    @dbus.service.method(CONTROL, in_signature='', out_signature='a(sa{sv})')
    def Received(self):
        return self.received

    @dbus.service.method(CONTROL, in_signature='', out_signature='as')
    def Calls(self):
        return self.calls


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus)
    name = dbus.service.BusName(NAME, bus, do_not_queue=True)
    print('ready', flush=True)
    loop = GLib.MainLoop()
    loop.run()
    del name


if __name__ == '__main__':
    main()
