#!/usr/bin/python3
"""A StatusNotifierWatcher for the tray's tests, on the session bus the environment names: what a
desktop panel offers instead of the legacy X11 system tray.

It follows the StatusNotifierItem protocol's org.kde.StatusNotifierWatcher at
/StatusNotifierWatcher: RegisterStatusNotifierItem takes a bus name (the item is then at
/StatusNotifierItem) or an object path (on the caller's connection), the item is dropped when its
bus name goes away, and the properties RegisteredStatusNotifierItems ("service/path" entries, as
the reference watcher lists them), IsStatusNotifierHostRegistered and ProtocolVersion are readable
through org.freedesktop.DBus.Properties and listed by introspection (a Qt client reads them
through an introspected interface). A host (the panel that shows the items) counts as registered
from the start: the test plays it.

Run with Debian's /usr/bin/python3 (python3-dbus, python3-gi). Prints "ready" once it owns
org.kde.StatusNotifierWatcher.
"""

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = 'org.kde.StatusNotifierWatcher'
WATCHER_PATH = '/StatusNotifierWatcher'
PROPERTIES = 'org.freedesktop.DBus.Properties'
ITEM_PATH = '/StatusNotifierItem'

INTROSPECTION = '''<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
    <signal name="StatusNotifierHostUnregistered"/>
  </interface>
  <interface name="org.freedesktop.DBus.Properties">
    <method name="Get">
      <arg name="interface" type="s" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="GetAll">
      <arg name="interface" type="s" direction="in"/><arg name="values" type="a{sv}" direction="out"/>
    </method>
    <method name="Set">
      <arg name="interface" type="s" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="in"/>
    </method>
    <signal name="PropertiesChanged">
      <arg type="s"/><arg type="a{sv}"/><arg type="as"/>
    </signal>
  </interface>
  <interface name="org.freedesktop.DBus.Introspectable">
    <method name="Introspect"><arg name="xml" type="s" direction="out"/></method>
  </interface>
</node>
'''


class Watcher(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, WATCHER_PATH)
        self.bus = bus
        self.items = []  # "service/path"
        self.watches = {}
        bus.add_signal_receiver(self.name_owner_changed, 'NameOwnerChanged', dbus.BUS_DAEMON_IFACE,
                                dbus.BUS_DAEMON_NAME, dbus.BUS_DAEMON_PATH)

    def properties(self):
        return {
            'RegisteredStatusNotifierItems': dbus.Array(self.items, signature='s'),
            'IsStatusNotifierHostRegistered': dbus.Boolean(True),
            'ProtocolVersion': dbus.Int32(0),
        }

    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature='', out_signature='s')
    def Introspect(self):
        return INTROSPECTION

    @dbus.service.method(PROPERTIES, in_signature='ss', out_signature='v')
    def Get(self, interface, name):
        values = self.properties()
        if interface != WATCHER or name not in values:
            raise dbus.DBusException('no property %s.%s' % (interface, name),
                                     name='org.freedesktop.DBus.Error.UnknownProperty')
        return values[name]

    @dbus.service.method(PROPERTIES, in_signature='s', out_signature='a{sv}')
    def GetAll(self, interface):
        return self.properties() if interface == WATCHER else {}

    @dbus.service.method(PROPERTIES, in_signature='ssv')
    def Set(self, interface, name, value):
        raise dbus.DBusException('%s is read-only' % name, name='org.freedesktop.DBus.Error.PropertyReadOnly')

    @dbus.service.method(WATCHER, in_signature='s', sender_keyword='sender')
    def RegisterStatusNotifierItem(self, service, sender=None):
        if service.startswith('/'):
            name, path = sender, service
        else:
            name, path = service, ITEM_PATH
        if not self.bus.name_has_owner(name):
            raise dbus.DBusException('%s is not on the bus' % name,
                                     name='org.freedesktop.DBus.Error.ServiceUnknown')
        entry = name + path
        if entry in self.items:
            return
        self.items.append(entry)
        self.StatusNotifierItemRegistered(entry)
        print('registered %s' % entry, flush=True)

    @dbus.service.method(WATCHER, in_signature='s')
    def RegisterStatusNotifierHost(self, service):
        pass

    def name_owner_changed(self, name, old_owner, new_owner):
        if new_owner:
            return
        for entry in [e for e in self.items if e.split('/', 1)[0] == name]:
            self.items.remove(entry)
            self.StatusNotifierItemUnregistered(entry)
            print('unregistered %s' % entry, flush=True)

    @dbus.service.signal(WATCHER, signature='s')
    def StatusNotifierItemRegistered(self, entry):
        pass

    @dbus.service.signal(WATCHER, signature='s')
    def StatusNotifierItemUnregistered(self, entry):
        pass


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    name = dbus.service.BusName(WATCHER, bus, do_not_queue=True)
    print('ready', flush=True)
    try:
        GLib.MainLoop().run()
    except KeyboardInterrupt:
        pass
    del name, watcher


if __name__ == '__main__':
    main()
