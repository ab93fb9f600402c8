#!/usr/bin/python3
"""A simulated bluetoothd for the receiver's tests: BlueZ's D-Bus API on a private system bus,
with a scripted radio behind it.

It stands in for the radio only. The objects, property types, signals, error names and their
timing follow BlueZ's documentation (doc/adapter-api.txt, device-api.txt, gatt-api.txt,
advertising-api.txt, profile-api.txt, and freedesktop's org.freedesktop.DBus.ObjectManager
interface):

  /org/bluez                            ProfileManager1
  /org/bluez/hci0                       Adapter1, GattManager1, LEAdvertisingManager1
  /org/bluez/hci0/dev_XX_XX_XX_XX_XX_XX Device1, created when a discovery first hears it (LE),
                                        or there from the start (a paired classic device)
  .../serviceNNNN, .../serviceNNNN/charNNNN  GattService1, GattCharacteristic1, exported after
                                        Connect, before ServicesResolved turns true

Tests script it through the test-only interface app.orvo.test.Radio at /app/orvo/test. Every
control method answers at once and does its work on a later turn of the main loop, so a test that
waits for the answer never blocks a receiver in its own process that the daemon calls back. Calls
into clients (GetManagedObjects on a GATT application, GetAll on an advertisement, the GATT methods
a remote central uses) are asynchronous too, as bluetoothd's are.

A paired classic device's ConnectProfile connects the client-role profile a client registered for
the UUID: it hands the client's Profile1.NewConnection one end of a socket pair that the test queued
with QueueConnection (the test keeps the other end and plays the device), and answers ConnectProfile
only once NewConnection has been answered. Without a queued socket the device is out of reach.

Run with Debian's /usr/bin/python3 (python3-dbus, python3-gi) and DBUS_SYSTEM_BUS_ADDRESS set.
Prints "ready" once it owns org.bluez.
"""

import os
import socket
import sys

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

OBJECT_MANAGER = 'org.freedesktop.DBus.ObjectManager'
PROPERTIES = 'org.freedesktop.DBus.Properties'
ADAPTER = 'org.bluez.Adapter1'
DEVICE = 'org.bluez.Device1'
GATT_SERVICE = 'org.bluez.GattService1'
GATT_CHARACTERISTIC = 'org.bluez.GattCharacteristic1'
GATT_MANAGER = 'org.bluez.GattManager1'
ADVERTISING_MANAGER = 'org.bluez.LEAdvertisingManager1'
ADVERTISEMENT = 'org.bluez.LEAdvertisement1'
PROFILE_MANAGER = 'org.bluez.ProfileManager1'
PROFILE = 'org.bluez.Profile1'
CONTROL = 'app.orvo.test.Radio'
CONTROL_PATH = '/app/orvo/test'
ADAPTER_PATH = '/org/bluez/hci0'

CONTROLLER_SERVICE = '7a1e0101-5c1d-4b8e-9f3a-41525054524c'
CONTROLLER_INPUT = '7a1e0102-5c1d-4b8e-9f3a-41525054524c'
CONTROLLER_STATE = '7a1e0103-5c1d-4b8e-9f3a-41525054524c'
CONTROLLER_IDENTITY = '7a1e0104-5c1d-4b8e-9f3a-41525054524c'

# A remote central that uses the receiver's own GATT service (the legacy link).
CENTRAL_ADDRESS = '5A:11:22:33:44:55'

# How long the radio takes: a connection, and the service discovery after it.
CONNECT_DELAY_MS = 30
RESOLVE_DELAY_MS = 30
# bluetoothd's own timings. StopDiscovery is answered once the controller has answered
# MGMT_OP_STOP_DISCOVERY (stop_discovery_complete); until then the client is still listed, so its
# StartDiscovery gets InProgress (start_discovery). Device1.Disconnect takes effect
# DISCONNECT_TIMER (2 s) later (device_request_disconnect). An ATT write request waits for the
# remote's write response.
STOP_DISCOVERY_DELAY_MS = 20
DISCONNECT_DELAY_MS = 2000
WRITE_RESPONSE_DELAY_MS = 30
# main.conf's TemporaryTimeout: a temporary device not heard for this long is removed
# (device_update_last_seen, device_disappeared). Tests shorten it with SetTemporaryTimeout.
TEMPORARY_TIMEOUT_MS = 30000
# How often a running discovery hears the devices that advertise.
HEAR_INTERVAL_MS = 100


class Error(dbus.DBusException):
    def __init__(self, name, message=''):
        super().__init__(message)
        self._dbus_error_name = name


def later(ms, fn, *args):
    """Runs fn on a later turn; returns the source, for GLib.source_remove."""
    def run():
        fn(*args)
        return False
    return GLib.timeout_add(ms, run)


def cancel(source):
    if source is not None:
        GLib.source_remove(source)
    return None


def byte_array(data):
    return dbus.Array([dbus.Byte(b) for b in bytes(data)], signature='y')


def device_path(address):
    return ADAPTER_PATH + '/dev_' + address.replace(':', '_')


def resolvable_private(address):
    """A random address whose two top bits are 01: a resolvable private one."""
    return (int(address.split(':')[0], 16) & 0xc0) == 0x40


def send_no_reply(bus, destination, path, interface, method, signature='', args=()):
    """A method call with NO_REPLY_EXPECTED, as bluetoothd's g_dbus_proxy_method_call without a
    reply function sends it. Returns its serial, so that a reply sent anyway can be told."""
    message = dbus.lowlevel.MethodCallMessage(destination, path, interface, method)
    if signature:
        message.append(*args, signature=signature)
    message.set_no_reply(True)
    return bus.send_message(message)


class PropertyObject(dbus.service.Object):
    """An exported object with org.freedesktop.DBus.Properties over `props` (interface -> dict)."""

    def __init__(self, daemon, path, props):
        self.daemon = daemon
        self.path = path
        self.props = props
        super().__init__(daemon.bus, path)

    def export(self):
        self.daemon.root.InterfacesAdded(dbus.ObjectPath(self.path), self.managed())

    def unexport(self):
        self.daemon.root.InterfacesRemoved(dbus.ObjectPath(self.path),
                                           dbus.Array(list(self.props.keys()), signature='s'))
        self.remove_from_connection()

    def managed(self):
        return dbus.Dictionary({iface: dbus.Dictionary(values, signature='sv')
                                for iface, values in self.props.items()}, signature='sa{sv}')

    def update(self, iface, **changes):
        self.props[iface].update(changes)
        self.PropertiesChanged(iface, dbus.Dictionary(changes, signature='sv'), dbus.Array([], signature='s'))

    def invalidate(self, iface, name):
        if self.props[iface].pop(name, None) is not None:
            self.PropertiesChanged(iface, dbus.Dictionary({}, signature='sv'), dbus.Array([name], signature='s'))

    @dbus.service.method(PROPERTIES, in_signature='ss', out_signature='v')
    def Get(self, iface, name):
        try:
            return self.props[iface][name]
        except KeyError:
            raise Error('org.freedesktop.DBus.Error.InvalidArgs', 'No such property ' + name)

    @dbus.service.method(PROPERTIES, in_signature='s', out_signature='a{sv}')
    def GetAll(self, iface):
        return dbus.Dictionary(self.props.get(iface, {}), signature='sv')

    @dbus.service.method(PROPERTIES, in_signature='ssv', out_signature='')
    def Set(self, iface, name, value):
        self.set_property(iface, name, value)

    def set_property(self, iface, name, value):
        raise Error('org.freedesktop.DBus.Error.PropertyReadOnly', 'Property ' + name + ' is read-only')

    @dbus.service.signal(PROPERTIES, signature='sa{sv}as')
    def PropertiesChanged(self, iface, changed, invalidated):
        pass


class Root(dbus.service.Object):
    def __init__(self, daemon):
        self.daemon = daemon
        super().__init__(daemon.bus, '/')

    @dbus.service.method(OBJECT_MANAGER, in_signature='', out_signature=None)
    def GetManagedObjects(self):
        if self.daemon.broken_tree:
            # A reply of the wrong shape, as a confused daemon might send.
            return dbus.Array([dbus.String('broken')], signature='s')
        objects = {}
        for obj in self.daemon.exported():
            objects[dbus.ObjectPath(obj.path)] = obj.managed()
        return dbus.Dictionary(objects, signature='oa{sa{sv}}')

    @dbus.service.signal(OBJECT_MANAGER, signature='oa{sa{sv}}')
    def InterfacesAdded(self, path, interfaces):
        pass

    @dbus.service.signal(OBJECT_MANAGER, signature='oas')
    def InterfacesRemoved(self, path, interfaces):
        pass


class Adapter(PropertyObject):
    def __init__(self, daemon, powered):
        super().__init__(daemon, ADAPTER_PATH, {
            ADAPTER: {
                'Address': dbus.String('00:AA:01:00:00:01'),
                'AddressType': dbus.String('public'),
                'Name': dbus.String('orvo-test'),
                'Alias': dbus.String('orvo-test'),
                'Class': dbus.UInt32(0x6c010c),
                'Powered': dbus.Boolean(powered),
                'Discoverable': dbus.Boolean(False),
                'Pairable': dbus.Boolean(True),
                'Discovering': dbus.Boolean(False),
                'UUIDs': dbus.Array([], signature='s'),
                'Modalias': dbus.String('usb:v1D6Bp0246d0542'),
            },
            GATT_MANAGER: {},
            ADVERTISING_MANAGER: {
                'ActiveInstances': dbus.Byte(0),
                'SupportedInstances': dbus.Byte(5),
                'SupportedIncludes': dbus.Array(['tx-power', 'appearance', 'local-name'], signature='s'),
            },
        })
        self.discovery = {}  # sender -> filter (dict)

    @property
    def powered(self):
        return bool(self.props[ADAPTER]['Powered'])

    def set_property(self, iface, name, value):
        if iface == ADAPTER and name == 'Powered':
            self.daemon.set_powered(bool(value))
            return
        super().set_property(iface, name, value)

    def check_ready(self):
        if not self.powered:
            raise Error('org.bluez.Error.NotReady', 'Resource Not Ready')

    @dbus.service.method(ADAPTER, in_signature='a{sv}', out_signature='', sender_keyword='sender')
    def SetDiscoveryFilter(self, properties, sender=None):
        self.check_ready()
        uuids = properties.get('UUIDs', dbus.Array([], signature='s'))
        transport = properties.get('Transport', 'auto')
        duplicates = properties.get('DuplicateData', True)
        if not isinstance(uuids, dbus.Array) or any(not isinstance(u, dbus.String) for u in uuids) or \
                transport not in ('auto', 'bredr', 'le') or not isinstance(duplicates, dbus.Boolean):
            raise Error('org.bluez.Error.InvalidArguments', 'Invalid arguments in method call')
        self.daemon.record('SetDiscoveryFilter uuids=%s transport=%s duplicates=%s' % (
            ','.join(str(u) for u in uuids), transport, 'true' if duplicates else 'false'))
        self.daemon.filters[sender] = {'uuids': [str(u).lower() for u in uuids]}

    @dbus.service.method(ADAPTER, in_signature='', out_signature='', sender_keyword='sender')
    def StartDiscovery(self, sender=None):
        self.check_ready()
        self.daemon.record('StartDiscovery')
        if sender in self.discovery:
            raise Error('org.bluez.Error.InProgress', 'Operation already in progress')
        self.discovery[sender] = {'uuids': self.daemon.filters.get(sender, {'uuids': []})['uuids'],
                                  'stopping': False}
        self.daemon.watch(sender)
        if not self.props[ADAPTER]['Discovering']:
            self.update(ADAPTER, Discovering=dbus.Boolean(True))
        later(10, self.daemon.hear_all)
        self.daemon.keep_hearing()

    @dbus.service.method(ADAPTER, in_signature='', out_signature='', sender_keyword='sender',
                         async_callbacks=('reply', 'error'))
    def StopDiscovery(self, sender=None, reply=None, error=None):
        self.daemon.record('StopDiscovery')
        if not self.powered:
            error(Error('org.bluez.Error.NotReady', 'Resource Not Ready'))
            return
        client = self.discovery.get(sender)
        if client is None:
            error(Error('org.bluez.Error.Failed', 'No discovery started'))
            return
        if client['stopping']:
            error(Error('org.bluez.Error.InProgress', 'Operation already in progress'))
            return
        if len(self.discovery) > 1:
            # Others still discover: this client just leaves the list (discovery_stop).
            del self.discovery[sender]
            reply()
            return
        # The last client: the controller is asked to stop, and the client stays listed until it
        # has answered.
        client['stopping'] = True

        def complete():
            if self.discovery.get(sender) is client:
                del self.discovery[sender]
                if not self.discovery:
                    self.daemon.stop_discovery()
            self.daemon.record('StopDiscovery done')
            reply()
        later(STOP_DISCOVERY_DELAY_MS, complete)

    @dbus.service.method(ADAPTER, in_signature='o', out_signature='')
    def RemoveDevice(self, path):
        device = self.daemon.device_at(str(path))
        if device is None:
            raise Error('org.bluez.Error.DoesNotExist', 'Does Not Exist')
        self.daemon.remove_device(device)

    @dbus.service.method(ADAPTER, in_signature='', out_signature='as')
    def GetDiscoveryFilters(self):
        return dbus.Array(['UUIDs', 'RSSI', 'Pathloss', 'Transport', 'DuplicateData', 'Discoverable', 'Pattern'],
                          signature='s')

    @dbus.service.method(GATT_MANAGER, in_signature='oa{sv}', out_signature='', sender_keyword='sender',
                         async_callbacks=('reply', 'error'))
    def RegisterApplication(self, path, options, sender=None, reply=None, error=None):
        self.daemon.record('RegisterApplication ' + str(path))
        failure = self.daemon.failures.pop('RegisterApplication', None)
        if failure:
            error(Error(failure, 'Failed to register application'))
            return
        key = (sender, str(path))
        if key in self.daemon.applications:
            error(Error('org.bluez.Error.AlreadyExists', 'Already Exists'))
            return

        # bluetoothd reads the application's objects before it answers.
        def read(objects):
            services, characteristics = {}, []
            for object_path, interfaces in objects.items():
                if GATT_SERVICE in interfaces:
                    props = interfaces[GATT_SERVICE]
                    services[str(object_path)] = {'uuid': str(props.get('UUID', '')).lower(),
                                                  'primary': bool(props.get('Primary', False)),
                                                  'characteristics': []}
                if GATT_CHARACTERISTIC in interfaces:
                    props = interfaces[GATT_CHARACTERISTIC]
                    characteristics.append({'path': str(object_path),
                                            'uuid': str(props.get('UUID', '')).lower(),
                                            'service': str(props.get('Service', '')),
                                            'flags': [str(f) for f in props.get('Flags', [])]})
            for characteristic in characteristics:
                if characteristic['service'] not in services:
                    error(Error('org.bluez.Error.InvalidArguments', 'Characteristic without its service'))
                    return
                services[characteristic['service']]['characteristics'].append(characteristic)
            if not services:
                error(Error('org.bluez.Error.InvalidArguments', 'No valid service object found'))
                return
            self.daemon.applications[key] = services
            self.daemon.watch(sender)
            reply()

        def failed(e):
            error(Error('org.bluez.Error.Failed', 'Failed to read the application: ' + e.get_dbus_name()))

        self.daemon.bus.call_async(sender, str(path), OBJECT_MANAGER, 'GetManagedObjects', '', (),
                                   read, failed, timeout=10)

    @dbus.service.method(GATT_MANAGER, in_signature='o', out_signature='', sender_keyword='sender')
    def UnregisterApplication(self, path, sender=None):
        self.daemon.record('UnregisterApplication ' + str(path))
        if self.daemon.applications.pop((sender, str(path)), None) is None:
            raise Error('org.bluez.Error.DoesNotExist', 'Does Not Exist')

    @dbus.service.method(ADVERTISING_MANAGER, in_signature='oa{sv}', out_signature='', sender_keyword='sender',
                         async_callbacks=('reply', 'error'))
    def RegisterAdvertisement(self, path, options, sender=None, reply=None, error=None):
        self.daemon.record('RegisterAdvertisement ' + str(path))
        failure = self.daemon.failures.pop('RegisterAdvertisement', None)
        if failure:
            error(Error(failure, 'Failed to register advertisement'))
            return
        key = (sender, str(path))
        if key in self.daemon.advertisements:
            error(Error('org.bluez.Error.AlreadyExists', 'Already Exists'))
            return

        # bluetoothd reads the advertisement's properties before it answers.
        def read(props):
            kind = str(props.get('Type', ''))
            if kind not in ('broadcast', 'peripheral'):
                error(Error('org.bluez.Error.InvalidArguments', 'Invalid Type'))
                return
            # The LE General Discoverable flag only with "Discoverable": true, or while the
            # adapter itself is discoverable (get_adv_flags); scanners doing GAP general discovery
            # list nothing else.
            general = bool(props.get('Discoverable', False)) or bool(self.props[ADAPTER]['Discoverable'])
            self.daemon.advertisements[key] = {
                'type': kind,
                'uuids': [str(u).lower() for u in props.get('ServiceUUIDs', [])],
                'name': str(props.get('LocalName', '')),
                'flags': 'general' if general else 'none',
            }
            self.daemon.watch(sender)
            self.update(ADVERTISING_MANAGER, ActiveInstances=dbus.Byte(len(self.daemon.advertisements)))
            reply()

        def failed(e):
            error(Error('org.bluez.Error.Failed', 'Failed to read the advertisement: ' + e.get_dbus_name()))

        self.daemon.bus.call_async(sender, str(path), PROPERTIES, 'GetAll', 's', (ADVERTISEMENT,),
                                   read, failed, timeout=10)

    @dbus.service.method(ADVERTISING_MANAGER, in_signature='o', out_signature='', sender_keyword='sender')
    def UnregisterAdvertisement(self, path, sender=None):
        self.daemon.record('UnregisterAdvertisement ' + str(path))
        if self.daemon.advertisements.pop((sender, str(path)), None) is None:
            raise Error('org.bluez.Error.DoesNotExist', 'Does Not Exist')
        self.update(ADVERTISING_MANAGER, ActiveInstances=dbus.Byte(len(self.daemon.advertisements)))


class ProfileManager(PropertyObject):
    def __init__(self, daemon):
        super().__init__(daemon, '/org/bluez', {PROFILE_MANAGER: {}})

    @dbus.service.method(PROFILE_MANAGER, in_signature='osa{sv}', out_signature='', sender_keyword='sender')
    def RegisterProfile(self, path, uuid, options, sender=None):
        role = options.get('Role', '')
        self.daemon.record('RegisterProfile %s %s role=%s autoconnect=%s' % (
            path, str(uuid).lower(), role, 'true' if options.get('AutoConnect', True) else 'false'))
        failure = self.daemon.failures.pop('RegisterProfile', None)
        if failure:
            raise Error(failure, 'Failed to register profile')
        if role not in ('', 'client', 'server') or not isinstance(role, (str, dbus.String)):
            raise Error('org.bluez.Error.InvalidArguments', 'Invalid arguments in method call')
        key = (sender, str(path))
        if key in self.daemon.profiles:
            raise Error('org.bluez.Error.AlreadyExists', 'Already Exists')
        self.daemon.profiles[key] = {'uuid': str(uuid).lower(), 'role': str(role)}
        self.daemon.watch(sender)

    @dbus.service.method(PROFILE_MANAGER, in_signature='o', out_signature='', sender_keyword='sender')
    def UnregisterProfile(self, path, sender=None):
        self.daemon.record('UnregisterProfile ' + str(path))
        if self.daemon.profiles.pop((sender, str(path)), None) is None:
            raise Error('org.bluez.Error.DoesNotExist', 'Does Not Exist')


class Device(PropertyObject):
    """A remote LE device. `layout` is what its GATT server offers once connected. With `classic`
    it is a dual-mode device bonded over BR/EDR only (paired for audio, say) that also advertises
    over LE under its public address: bluetoothd keeps one object for both bearers."""

    def __init__(self, daemon, address, name, uuids, layout, connect, classic=False):
        props = {
            'Address': dbus.String(address),
            'AddressType': dbus.String('public' if classic else 'random'),
            'Alias': dbus.String(name or address.replace(':', '-')),
            'Paired': dbus.Boolean(classic),
            'Bonded': dbus.Boolean(classic),
            'Trusted': dbus.Boolean(classic),
            'Blocked': dbus.Boolean(False),
            'LegacyPairing': dbus.Boolean(False),
            'Connected': dbus.Boolean(False),
            'ServicesResolved': dbus.Boolean(False),
            'UUIDs': dbus.Array(uuids, signature='s'),
            'Adapter': dbus.ObjectPath(ADAPTER_PATH),
        }
        if name:
            props['Name'] = dbus.String(name)
        super().__init__(daemon, device_path(address), {DEVICE: props})
        self.address = address
        self.layout = layout
        self.connect_outcome = connect
        self.advertising = True
        self.exported = False
        self.gatt = []  # exported GattService/GattCharacteristic objects while connected
        self.pending_connect = None  # (reply, error) of a Connect not answered yet
        self.bredr_bonded = classic
        self.le_link = False
        self.bredr_link = False
        # Temporary: not bonded, and not made permanent by a connection. A device with a
        # resolvable private address stays temporary while connected (btd_device_set_temporary
        # leaves private addresses alone; the connected case is kept only from 5.73 on).
        self.permanent = False
        self.temporary_timer = None
        self.disconnect_timer = None
        self.disconnect_replies = []

    @property
    def connected(self):
        return bool(self.props[DEVICE]['Connected'])

    def is_temporary(self):
        return not bool(self.props[DEVICE]['Bonded']) and not self.permanent

    def heard(self):
        """An advertisement of it was heard: a temporary device's timer starts again."""
        self.temporary_timer = cancel(self.temporary_timer)
        if self.is_temporary():
            self.temporary_timer = later(self.daemon.temporary_timeout_ms, self.disappeared)

    def disappeared(self):
        self.temporary_timer = None
        # Removed when its timer runs out during a discovery, connected or not.
        if self.daemon.discovering() and self.daemon.devices.get(self.address) is self:
            self.daemon.record('Removed %s temporary' % self.address)
            self.drop_connection()
            self.daemon.remove_device(self)

    def bearer(self):
        """The bearer Connect uses: dev_connect, then select_conn_bearer."""
        if self.bredr_link:
            # BR/EDR up with its services resolved and connected: LE is what is left to connect.
            return 'le'
        if self.le_link and self.bredr_bonded:
            return 'bredr'
        # "Prefer bonded bearer in case only one is bonded."
        if self.bredr_bonded:
            return 'bredr'
        return 'le'

    @dbus.service.method(DEVICE, in_signature='', out_signature='', async_callbacks=('reply', 'error'))
    def Connect(self, reply=None, error=None):
        self.daemon.record('Connect ' + self.address)
        adapter = self.daemon.adapter
        if adapter is None or not adapter.powered:
            error(Error('org.bluez.Error.NotReady', 'Resource Not Ready'))
            return
        bearer = self.bearer()
        if bearer == 'le' and self.le_link:
            # Answered at once, also while a Disconnect is pending: that link still goes.
            reply()
            return
        if bearer == 'bredr' and self.bredr_link:
            error(Error('org.bluez.Error.AlreadyConnected', 'Already Connected'))
            return
        if self.pending_connect:
            error(Error('org.bluez.Error.InProgress', 'In Progress'))
            return
        self.pending_connect = (reply, error)
        if self.connect_outcome == 'never':
            return
        later(CONNECT_DELAY_MS, self.finish_connect, bearer)

    def finish_connect(self, bearer='le'):
        if not self.pending_connect:
            return
        reply, error = self.pending_connect
        self.pending_connect = None
        if self.connect_outcome == 'fail':
            error(Error('org.bluez.Error.Failed', 'le-connection-abort-by-local'))
            return
        self.daemon.record('Connected %s %s' % (self.address, bearer))
        if bearer == 'bredr':
            self.bredr_link = True
        else:
            self.le_link = True
            if not (self.props[DEVICE]['AddressType'] == 'random' and resolvable_private(self.address)):
                self.permanent = True
                self.temporary_timer = cancel(self.temporary_timer)
        if not self.connected:
            self.update(DEVICE, Connected=dbus.Boolean(True))
        reply()
        if bearer == 'bredr':
            # Its SDP records are its services: resolved, without any GATT object.
            later(RESOLVE_DELAY_MS, self.resolve_classic)
        else:
            later(RESOLVE_DELAY_MS, self.resolve_services)

    def resolve_classic(self):
        if self.bredr_link and not self.props[DEVICE]['ServicesResolved']:
            self.update(DEVICE, ServicesResolved=dbus.Boolean(True))

    def resolve_services(self):
        if not self.le_link or self.gatt:
            return
        handle = 0x000a
        for service in self.layout:
            service_path = '%s/service%04x' % (self.path, handle)
            handle += 1
            service_object = PropertyObject(self.daemon, service_path, {GATT_SERVICE: {
                'UUID': dbus.String(service['uuid']),
                'Device': dbus.ObjectPath(self.path),
                'Primary': dbus.Boolean(True),
                'Includes': dbus.Array([], signature='o'),
            }})
            self.gatt.append(service_object)
            service_object.export()
            for characteristic in service['characteristics']:
                path = '%s/char%04x' % (service_path, handle)
                handle += 2
                made = Characteristic(self.daemon, self, path, service_path, characteristic)
                self.gatt.append(made)
                made.export()
        # Signalled also when it was true already (from the classic link's SDP records).
        self.update(DEVICE, ServicesResolved=dbus.Boolean(True))

    @dbus.service.method(DEVICE, in_signature='', out_signature='', async_callbacks=('reply', 'error'))
    def Disconnect(self, reply=None, error=None):
        self.daemon.record('Disconnect ' + self.address)
        # It also cancels a Connect that has not been answered.
        if self.pending_connect:
            _, failed = self.pending_connect
            self.pending_connect = None
            failed(Error('org.bluez.Error.Failed', 'Operation aborted'))
        if not self.connected:
            reply()
            return
        # Every bearer goes, DISCONNECT_TIMER later; the answer comes when it has.
        self.disconnect_replies.append(reply)
        if self.disconnect_timer is None:
            self.disconnect_timer = later(DISCONNECT_DELAY_MS, self.disconnect_all)

    def disconnect_all(self):
        self.disconnect_timer = None
        self.daemon.record('Disconnected ' + self.address)
        self.drop_connection()

    def connect_classic(self):
        """The user connects its classic (audio) link, from the desktop's settings."""
        if not self.bredr_link:
            self.daemon.record('Connected %s bredr' % self.address)
            self.bredr_link = True
            if not self.connected:
                self.update(DEVICE, Connected=dbus.Boolean(True))
            later(RESOLVE_DELAY_MS, self.resolve_classic)

    def drop_connection(self):
        self.disconnect_timer = cancel(self.disconnect_timer)
        self.le_link = False
        self.bredr_link = False
        if self.props[DEVICE]['ServicesResolved']:
            self.update(DEVICE, ServicesResolved=dbus.Boolean(False))
        for made in reversed(self.gatt):
            made.unexport()
        self.gatt = []
        if self.connected:
            self.update(DEVICE, Connected=dbus.Boolean(False))
        for reply in self.disconnect_replies:
            reply()
        self.disconnect_replies = []

    def characteristic(self, uuid):
        for made in self.gatt:
            if isinstance(made, Characteristic) and made.uuid == uuid.lower():
                return made
        return None


class ClassicDevice(Device):
    """A classic (BR/EDR) device paired with this computer: in the tree from the start, with the
    service UUIDs bluetoothd's SDP search found. `profile` is how its ConnectProfile ends: "accept"
    (with a socket the test queued), "never" (no answer), or the name of the error BlueZ answers."""

    def __init__(self, daemon, address, name, uuids, profile):
        super().__init__(daemon, address, name, uuids, [], 'fail')
        self.props[DEVICE].update({
            'AddressType': dbus.String('public'),
            'Class': dbus.UInt32(0x240404),
            'Icon': dbus.String('audio-headset'),
            'Paired': dbus.Boolean(True),
            'Bonded': dbus.Boolean(True),
            'Trusted': dbus.Boolean(True),
        })
        self.advertising = False
        self.profile = profile
        self.sockets = []  # queued by the test, used in order
        self.connections = {}  # uuid -> (sender, profile path) of a connected profile
        self.connecting = set()  # uuids with a ConnectProfile under way

    @dbus.service.method(DEVICE, in_signature='s', out_signature='', async_callbacks=('reply', 'error'))
    def ConnectProfile(self, uuid, reply=None, error=None):
        uuid = str(uuid).lower()
        self.daemon.record('ConnectProfile %s %s' % (self.address, uuid))
        adapter = self.daemon.adapter
        if adapter is None or not adapter.powered:
            error(Error('org.bluez.Error.NotReady', 'Resource Not Ready'))
            return
        # A service needs both sides: the device lists it and a client registered a profile for it.
        client = self.daemon.client_profile(uuid)
        if uuid not in [str(u).lower() for u in self.props[DEVICE]['UUIDs']] or client is None:
            error(Error('org.bluez.Error.InvalidArguments', 'Invalid arguments in method call'))
            return
        if uuid in self.connecting:
            error(Error('org.bluez.Error.InProgress', 'In Progress'))
            return
        if uuid in self.connections:
            error(Error('org.bluez.Error.AlreadyConnected', 'Already Connected'))
            return
        if self.profile == 'never':
            self.connecting.add(uuid)
            return
        if self.profile != 'accept':
            later(CONNECT_DELAY_MS, error, Error(self.profile, 'Connection refused'))
            return
        if not self.sockets:
            later(CONNECT_DELAY_MS, error, Error('org.bluez.Error.Failed', 'br-connection-page-timeout'))
            return
        self.connecting.add(uuid)
        later(CONNECT_DELAY_MS, self.hand_over, uuid, client, reply, error)

    def hand_over(self, uuid, client, reply, error):
        if self.daemon.devices.get(self.address) is not self or not self.sockets:
            self.connecting.discard(uuid)
            error(Error('org.bluez.Error.Failed', 'Device removed'))
            return
        sender, path = client
        fd = self.sockets.pop(0)

        def done():
            # bluetoothd keeps its own copy of the socket and watches it for the hang-up.
            self.connecting.discard(uuid)
            watch = GLib.io_add_watch(fd, GLib.PRIORITY_DEFAULT, GLib.IO_HUP | GLib.IO_ERR,
                                      lambda *_: self.hung_up(uuid) and False)
            self.connections[uuid] = (client, fd, watch)
            self.daemon.record('NewConnection %s %s ok' % (self.address, uuid))
            if not self.connected:
                self.update(DEVICE, Connected=dbus.Boolean(True))
            reply()

        def failed(e):
            os.close(fd)
            self.connecting.discard(uuid)
            self.daemon.record('NewConnection %s %s %s' % (self.address, uuid, e.get_dbus_name()))
            error(Error('org.bluez.Error.Failed', 'Connection rejected by the profile'))

        self.daemon.bus.call_async(sender, path, PROFILE, 'NewConnection', 'oha{sv}',
                                   (dbus.ObjectPath(self.path), dbus.types.UnixFd(fd),
                                    dbus.Dictionary({}, signature='sv')), done, failed, timeout=10)

    @dbus.service.method(DEVICE, in_signature='s', out_signature='', async_callbacks=('reply', 'error'))
    def DisconnectProfile(self, uuid, reply=None, error=None):
        uuid = str(uuid).lower()
        self.daemon.record('DisconnectProfile %s %s' % (self.address, uuid))
        if uuid not in self.connections:
            error(Error('org.bluez.Error.NotConnected', 'Not Connected'))
            return
        self.request_disconnection(uuid, reply, error)

    def hung_up(self, uuid):
        """The connection's socket hung up: the device or the profile's owner ended it."""
        if uuid in self.connections:
            self.daemon.record('Disconnected %s %s' % (self.address, uuid))
            self.drop_profile(uuid)
        return False

    def drop_profile(self, uuid):
        (_, fd, watch) = self.connections.pop(uuid)
        GLib.source_remove(watch)
        try:
            socket.socket(fileno=os.dup(fd)).shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        os.close(fd)

    def drop_all_profiles(self):
        for uuid in list(self.connections):
            self.drop_profile(uuid)

    def request_disconnection(self, uuid, reply=None, error=None):
        (sender, path), _, _ = self.connections[uuid]

        def done():
            self.daemon.record('RequestDisconnection %s %s ok' % (self.address, uuid))
            if uuid in self.connections:
                self.drop_profile(uuid)
            if reply:
                reply()

        def failed(e):
            self.daemon.record('RequestDisconnection %s %s %s' % (self.address, uuid, e.get_dbus_name()))
            if uuid in self.connections:
                self.drop_profile(uuid)
            if error:
                error(Error('org.bluez.Error.Failed', e.get_dbus_message()))

        self.daemon.bus.call_async(sender, path, PROFILE, 'RequestDisconnection', 'o',
                                   (dbus.ObjectPath(self.path),), done, failed, timeout=10)


class Characteristic(PropertyObject):
    def __init__(self, daemon, device, path, service_path, definition):
        props = {
            'UUID': dbus.String(definition['uuid']),
            'Service': dbus.ObjectPath(service_path),
            'Notifying': dbus.Boolean(False),
            'Flags': dbus.Array(definition['flags'], signature='s'),
        }
        if definition.get('value') is not None:
            props['Value'] = byte_array(definition['value'])
        super().__init__(daemon, path, {GATT_CHARACTERISTIC: props})
        self.device = device
        self.uuid = definition['uuid'].lower()
        self.flags = definition['flags']
        self.value = definition.get('value')
        self.write_pending = False  # a write request waits for the remote's response

    def check_connected(self):
        if not self.device.le_link:
            raise Error('org.bluez.Error.Failed', 'Not connected')

    @dbus.service.method(GATT_CHARACTERISTIC, in_signature='a{sv}', out_signature='ay')
    def ReadValue(self, options):
        self.daemon.record('ReadValue ' + self.uuid)
        self.check_connected()
        if 'read' not in self.flags:
            raise Error('org.bluez.Error.NotPermitted', 'Read not permitted')
        value = byte_array(self.value or b'')
        # bluetoothd updates the cached value with what it read.
        self.update(GATT_CHARACTERISTIC, Value=value)
        return value

    @dbus.service.method(GATT_CHARACTERISTIC, in_signature='aya{sv}', out_signature='',
                         async_callbacks=('reply', 'error'))
    def WriteValue(self, value, options, reply=None, error=None):
        kind = str(options.get('type', 'request' if 'write' in self.flags else 'command'))
        self.daemon.record('WriteValue %s %s %s' % (self.uuid, bytes(value).hex(), kind))
        if not self.device.le_link:
            error(Error('org.bluez.Error.Failed', 'Not connected'))
            return
        # One write request at a time per characteristic; every write meanwhile, a command too,
        # is refused (characteristic_write_value).
        if self.write_pending:
            self.daemon.record('InProgress WriteValue %s %s' % (self.uuid, bytes(value).hex()))
            error(Error('org.bluez.Error.InProgress', 'In Progress'))
            return
        needed = 'write-without-response' if kind == 'command' else 'write'
        if needed not in self.flags:
            error(Error('org.bluez.Error.NotPermitted', 'Write not permitted'))
            return
        if kind == 'command':
            reply()
            return
        self.write_pending = True

        def responded():
            self.write_pending = False
            if self.device.le_link:
                reply()
            else:
                error(Error('org.bluez.Error.Failed', 'Not connected'))
        later(WRITE_RESPONSE_DELAY_MS, responded)

    @dbus.service.method(GATT_CHARACTERISTIC, in_signature='', out_signature='')
    def StartNotify(self):
        self.daemon.record('StartNotify ' + self.uuid)
        self.check_connected()
        if 'notify' not in self.flags and 'indicate' not in self.flags:
            raise Error('org.bluez.Error.NotSupported', 'Operation is not supported')
        if not self.props[GATT_CHARACTERISTIC]['Notifying']:
            self.update(GATT_CHARACTERISTIC, Notifying=dbus.Boolean(True))

    @dbus.service.method(GATT_CHARACTERISTIC, in_signature='', out_signature='')
    def StopNotify(self):
        self.daemon.record('StopNotify ' + self.uuid)
        if not self.props[GATT_CHARACTERISTIC]['Notifying']:
            raise Error('org.bluez.Error.Failed', 'No notify session started')
        self.update(GATT_CHARACTERISTIC, Notifying=dbus.Boolean(False))


class Control(dbus.service.Object):
    """The test's handle on the radio. Every method answers at once; the work follows."""

    def __init__(self, daemon):
        self.daemon = daemon
        super().__init__(daemon.bus, CONTROL_PATH)

    @dbus.service.method(CONTROL, in_signature='bb', out_signature='')
    def SetAdapter(self, present, powered):
        later(0, self.daemon.set_adapter, bool(present), bool(powered))

    @dbus.service.method(CONTROL, in_signature='ssaya{sv}', out_signature='o')
    def AddController(self, address, name, identity, options):
        """A controller advertising the controller service. options: "identity" (b, default true),
        "state" (b, default true), "connect" (s: ok, fail or never), "advertises" (as: the service
        UUIDs it advertises, default the controller service), "classic" (b: a dual-mode device
        bonded over BR/EDR only, under its public address). An address whose top bits are 01 is a
        resolvable private one: the device stays temporary while connected."""
        services = [{'uuid': CONTROLLER_SERVICE, 'characteristics': [
            {'uuid': CONTROLLER_INPUT, 'flags': ['notify']}]}]
        if options.get('state', True):
            services[0]['characteristics'].append(
                {'uuid': CONTROLLER_STATE, 'flags': ['write-without-response', 'write']})
        if options.get('identity', True):
            services[0]['characteristics'].append(
                {'uuid': CONTROLLER_IDENTITY, 'flags': ['read'], 'value': bytes(identity)})
        uuids = [str(u) for u in options.get('advertises', [CONTROLLER_SERVICE])]
        later(0, self.daemon.add_device, str(address), str(name), uuids, services,
              str(options.get('connect', 'ok')), bool(options.get('classic', False)))
        return dbus.ObjectPath(device_path(str(address)))

    @dbus.service.method(CONTROL, in_signature='d', out_signature='')
    def SetTemporaryTimeout(self, seconds):
        """main.conf's TemporaryTimeout, for devices heard from now on."""
        self.daemon.temporary_timeout_ms = int(seconds * 1000)

    @dbus.service.method(CONTROL, in_signature='s', out_signature='')
    def ConnectClassic(self, address):
        """The user connects a dual-mode device's classic (audio) link."""
        def run():
            device = self.daemon.devices.get(str(address))
            if device and device.bredr_bonded:
                device.connect_classic()
        later(0, run)

    @dbus.service.method(CONTROL, in_signature='ssay', out_signature='')
    def Notify(self, address, uuid, value):
        """A notification of one of a connected device's characteristics, if notifications are on."""
        def run():
            device = self.daemon.devices.get(str(address))
            characteristic = device and device.characteristic(str(uuid))
            if characteristic and characteristic.props[GATT_CHARACTERISTIC]['Notifying']:
                characteristic.update(GATT_CHARACTERISTIC, Value=byte_array(value))
        later(0, run)

    @dbus.service.method(CONTROL, in_signature='s', out_signature='')
    def DropConnection(self, address):
        """The device ends its connection (or walks out of range)."""
        def run():
            device = self.daemon.devices.get(str(address))
            if device:
                device.drop_connection()
        later(0, run)

    @dbus.service.method(CONTROL, in_signature='sb', out_signature='')
    def SetAdvertising(self, address, advertising):
        def run():
            device = self.daemon.devices.get(str(address))
            if device:
                device.advertising = bool(advertising)
                if device.advertising:
                    self.daemon.hear_all()
        later(0, run)

    @dbus.service.method(CONTROL, in_signature='s', out_signature='')
    def Vanish(self, address):
        """The device's object goes at once, connected or not, as when bluetoothd drops it."""
        def run():
            device = self.daemon.devices.get(str(address))
            if device:
                self.daemon.remove_device(device)
        later(0, run)

    @dbus.service.method(CONTROL, in_signature='sss', out_signature='')
    def EmitProperty(self, path, iface, name):
        """A PropertiesChanged signal for `name` with a value of the wrong type (a string where
        BlueZ documents another type, or a number where it documents a string or array)."""
        def run():
            wrong = dbus.Int32(7) if name in ('UUID', 'Address', 'Name', 'UUIDs', 'Value') else dbus.String('yes')
            target = self.daemon.object_at(str(path))
            if target is None:
                target = PropertyObject(self.daemon, str(path), {str(iface): {}})
                target.PropertiesChanged(str(iface), dbus.Dictionary({str(name): wrong}, signature='sv'),
                                         dbus.Array([], signature='s'))
                target.remove_from_connection()
                return
            target.PropertiesChanged(str(iface), dbus.Dictionary({str(name): wrong}, signature='sv'),
                                     dbus.Array([], signature='s'))
        later(0, run)

    @dbus.service.method(CONTROL, in_signature='', out_signature='')
    def AddStrayObjects(self):
        """Objects a client must not take for ours: a device of an adapter that does not exist, a
        device whose properties have the wrong types, and a characteristic of no known service."""
        def run():
            stray = [
                PropertyObject(self.daemon, '/org/bluez/hci7/dev_AA_00_00_00_00_07', {DEVICE: {
                    'Address': dbus.String('AA:00:00:00:00:07'),
                    'UUIDs': dbus.Array([CONTROLLER_SERVICE], signature='s'),
                    'Adapter': dbus.ObjectPath('/org/bluez/hci7'),
                    'RSSI': dbus.Int16(-50),
                    'Connected': dbus.Boolean(False),
                }}),
                PropertyObject(self.daemon, device_path('AA:00:00:00:00:08'), {DEVICE: {
                    'Address': dbus.Int32(8),
                    'UUIDs': dbus.String(CONTROLLER_SERVICE),
                    'Adapter': dbus.String(ADAPTER_PATH),
                    'RSSI': dbus.String('loud'),
                    'Connected': dbus.String('yes'),
                }}),
                PropertyObject(self.daemon, device_path('AA:00:00:00:00:09') + '/service0099/char009a', {
                    GATT_CHARACTERISTIC: {
                        'UUID': dbus.String(CONTROLLER_INPUT),
                        'Service': dbus.ObjectPath(device_path('AA:00:00:00:00:09') + '/service0099'),
                        'Value': dbus.String('not bytes'),
                        'Flags': dbus.Array(['notify'], signature='s'),
                    }}),
            ]
            for obj in stray:
                self.daemon.stray.append(obj)
                obj.export()
        later(0, run)

    @dbus.service.method(CONTROL, in_signature='ssasa{sv}', out_signature='o')
    def AddPaired(self, address, name, uuids, options):
        """A classic device paired with this computer (name empty: it never told its name), with
        these service UUIDs. options: "profile" (s: accept, never, or an org.bluez.Error name)."""
        later(0, self.daemon.add_paired, str(address), str(name), [str(u) for u in uuids],
              str(options.get('profile', 'accept')))
        return dbus.ObjectPath(device_path(str(address)))

    @dbus.service.method(CONTROL, in_signature='sh', out_signature='')
    def QueueConnection(self, address, fd):
        """A socket for the device's next accepted ConnectProfile; the test holds its other end."""
        taken = fd.take()

        def run():
            device = self.daemon.devices.get(str(address))
            if isinstance(device, ClassicDevice):
                device.sockets.append(taken)
            else:
                os.close(taken)
        later(0, run)

    @dbus.service.method(CONTROL, in_signature='ssv', out_signature='')
    def SetDeviceProperty(self, address, name, value):
        """A Device1 property changes (a rename, new service UUIDs, unpairing)."""
        def run():
            device = self.daemon.devices.get(str(address))
            if device and device.exported:
                device.update(DEVICE, **{str(name): value})
        later(0, run)

    @dbus.service.method(CONTROL, in_signature='ss', out_signature='')
    def RequestDisconnection(self, address, uuid):
        """bluetoothd tells the profile's owner that the connection is over (DisconnectProfile)."""
        def run():
            device = self.daemon.devices.get(str(address))
            if isinstance(device, ClassicDevice) and str(uuid).lower() in device.connections:
                device.request_disconnection(str(uuid).lower())
        later(0, run)

    @dbus.service.method(CONTROL, in_signature='', out_signature='as')
    def Profiles(self):
        """Registered profiles: "UUID role"."""
        return dbus.Array(sorted('%s %s' % (p['uuid'], p['role']) for p in self.daemon.profiles.values()),
                          signature='s')

    @dbus.service.method(CONTROL, in_signature='ss', out_signature='')
    def FailNext(self, method, error_name):
        """The next call of RegisterApplication, RegisterAdvertisement or RegisterProfile fails
        with this error."""
        self.daemon.failures[str(method)] = str(error_name)

    @dbus.service.method(CONTROL, in_signature='', out_signature='as')
    def Calls(self):
        return dbus.Array(self.daemon.calls, signature='s')

    @dbus.service.method(CONTROL, in_signature='', out_signature='')
    def ClearCalls(self):
        self.daemon.calls = []

    @dbus.service.method(CONTROL, in_signature='', out_signature='as')
    def Registrations(self):
        """What clients registered, as bluetoothd read it: "service UUID primary|secondary",
        "characteristic UUID flag,flag", "advertisement TYPE uuids=UUID,... name=NAME
        flags=general|none" (whether it carries the LE General Discoverable flag)."""
        lines = []
        for (_, _), services in sorted(self.daemon.applications.items()):
            for _, service in sorted(services.items()):
                lines.append('service %s %s' % (service['uuid'], 'primary' if service['primary'] else 'secondary'))
                for characteristic in service['characteristics']:
                    lines.append('characteristic %s %s' % (characteristic['uuid'], ','.join(characteristic['flags'])))
        for (_, _), advertisement in sorted(self.daemon.advertisements.items()):
            lines.append('advertisement %s uuids=%s name=%s flags=%s' % (
                advertisement['type'], ','.join(advertisement['uuids']), advertisement['name'],
                advertisement['flags']))
        return dbus.Array(lines, signature='s')

    @dbus.service.method(CONTROL, in_signature='ss', out_signature='')
    def CentralCall(self, uuid, call):
        """A remote central uses the characteristic with this UUID of a registered application:
        "subscribe", "unsubscribe" (its CCC; StartNotify and StopNotify follow as bluetoothd
        counts them), "read", "write:HEX" (a write command), "write-request:HEX", or
        "write-wrong-type" (a WriteValue whose value is not a byte array). The outcome of each
        goes to CentralResults(): "CALL ok [HEX]", "CALL error NAME", or "CALL sent" for the calls
        sent without expecting a reply (a reply to them is recorded as "UnrequestedReply")."""
        later(0, self.daemon.central_call, str(uuid).lower(), str(call))

    @dbus.service.method(CONTROL, in_signature='sb', out_signature='')
    def AddCentral(self, address, bonded):
        """A remote central connects to this computer (bonded: paired with it before)."""
        later(0, self.daemon.central_device, str(address), bool(bonded))

    @dbus.service.method(CONTROL, in_signature='sss', out_signature='')
    def CentralCallFrom(self, address, uuid, call):
        """CentralCall from the central with this address."""
        later(0, self.daemon.central_call, str(uuid).lower(), str(call), str(address))

    @dbus.service.method(CONTROL, in_signature='s', out_signature='')
    def CentralLeave(self, address):
        """The central's link goes."""
        later(0, self.daemon.central_leaves, str(address))

    @dbus.service.method(CONTROL, in_signature='', out_signature='as')
    def CentralResults(self):
        return dbus.Array(self.daemon.central_results, signature='s')


class Daemon:
    def __init__(self, bus):
        self.bus = bus
        self.root = Root(self)
        self.control = Control(self)
        self.adapter = None
        self.devices = {}  # address -> Device
        self.filters = {}  # sender -> discovery filter
        self.applications = {}  # (sender, path) -> services read from the application
        self.advertisements = {}  # (sender, path) -> advertisement read from the client
        self.profiles = {}  # (sender, path) -> {'uuid', 'role'} of a registered profile
        self.profile_manager = ProfileManager(self)
        self.failures = {}
        self.calls = []
        self.central_results = []
        self.stray = []
        self.broken_tree = False
        self.watched = set()
        self.centrals = {}  # address -> RemoteCentral using our GATT applications
        self.temporary_timeout_ms = TEMPORARY_TIMEOUT_MS
        self.hearing = None
        # Per characteristic of an application ((sender, path)): how many centrals have its
        # notifications on (ntfy_cnt); per (central address, (sender, path)): whether that
        # central's CCC is on.
        self.notify_counts = {}
        self.ccc = {}
        self.no_reply_serials = {}  # serial -> what the call was, for replies sent anyway
        bus.add_message_filter(self.filter_replies)

    def record(self, text):
        self.calls.append(text)

    def filter_replies(self, bus, message):
        # A reply to a call sent without expecting one: the system bus rejects it and logs it.
        if message.get_type() in (dbus.lowlevel.MESSAGE_TYPE_METHOD_RETURN, dbus.lowlevel.MESSAGE_TYPE_ERROR):
            what = self.no_reply_serials.get(message.get_reply_serial())
            if what is not None:
                self.record('UnrequestedReply ' + what)
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED

    def send_no_reply(self, destination, path, interface, method, signature='', args=()):
        serial = send_no_reply(self.bus, destination, path, interface, method, signature, args)
        self.no_reply_serials[serial] = '%s %s' % (interface.split('.')[-1], method)

    def discovering(self):
        return bool(self.adapter and self.adapter.powered and self.adapter.discovery)

    def keep_hearing(self):
        """While a discovery runs, the devices that advertise are heard again and again."""
        if self.hearing is not None:
            return

        def tick():
            if not self.discovering():
                self.hearing = None
                return False
            self.hear_all()
            return True
        self.hearing = GLib.timeout_add(HEAR_INTERVAL_MS, tick)

    def exported(self):
        objects = [self.profile_manager]
        if self.adapter:
            objects.append(self.adapter)
        for device in self.devices.values():
            if device.exported:
                objects.append(device)
                objects.extend(device.gatt)
        objects.extend(self.centrals.values())
        objects.extend(self.stray)
        return objects

    def object_at(self, path):
        for obj in self.exported():
            if obj.path == path:
                return obj
        return None

    def device_at(self, path):
        for device in self.devices.values():
            if device.path == path and device.exported:
                return device
        return None

    def watch(self, sender):
        """Drops what a client registered, and its discovery, when it leaves the bus."""
        if sender in self.watched:
            return
        self.watched.add(sender)

        def owner_changed(owner):
            if owner:
                return
            self.applications = {k: v for k, v in self.applications.items() if k[0] != sender}
            self.advertisements = {k: v for k, v in self.advertisements.items() if k[0] != sender}
            self.profiles = {k: v for k, v in self.profiles.items() if k[0] != sender}
            self.filters.pop(sender, None)
            if self.adapter and self.adapter.discovery.pop(sender, None) is not None and not self.adapter.discovery:
                self.stop_discovery()
        self.bus.watch_name_owner(sender, owner_changed)

    def set_adapter(self, present, powered):
        if present and self.adapter is None:
            self.adapter = Adapter(self, powered)
            self.adapter.export()
            return
        if not present and self.adapter is not None:
            for device in list(self.devices.values()):
                self.remove_device(device)
            self.adapter.unexport()
            self.adapter = None
            self.applications.clear()
            self.release_advertisements()
            return
        if self.adapter is not None:
            self.set_powered(powered)

    def set_powered(self, powered):
        adapter = self.adapter
        if adapter is None or adapter.powered == powered:
            return
        if not powered:
            for device in self.devices.values():
                if device.pending_connect:
                    _, error = device.pending_connect
                    device.pending_connect = None
                    error(Error('org.bluez.Error.Failed', 'Adapter powered off'))
                device.drop_connection()
            adapter.discovery.clear()
            self.stop_discovery()
        adapter.update(ADAPTER, Powered=dbus.Boolean(powered))

    def stop_discovery(self):
        if self.adapter is None:
            return
        if self.adapter.props[ADAPTER]['Discovering']:
            self.adapter.update(ADAPTER, Discovering=dbus.Boolean(False))
        # Signal strengths belong to a discovery; they are cleared when it ends.
        for device in self.devices.values():
            if device.exported:
                device.invalidate(DEVICE, 'RSSI')

    def add_device(self, address, name, uuids, layout, connect, classic=False):
        old = self.devices.get(address)
        if old:
            self.remove_device(old)
        self.devices[address] = Device(self, address, name, uuids, layout, connect, classic)
        self.hear_all()

    def add_paired(self, address, name, uuids, profile):
        old = self.devices.get(address)
        if old:
            self.remove_device(old)
        if self.adapter is None:
            return
        device = ClassicDevice(self, address, name, uuids, profile)
        self.devices[address] = device
        device.exported = True
        device.export()

    def client_profile(self, uuid):
        """(sender, path) of a client that registered a profile for the UUID (role client or
        unspecified), or None."""
        for key, profile in sorted(self.profiles.items()):
            if profile['uuid'] == uuid and profile['role'] in ('', 'client'):
                return key
        return None

    def remove_device(self, device):
        device.temporary_timer = cancel(device.temporary_timer)
        device.disconnect_timer = cancel(device.disconnect_timer)
        for reply in device.disconnect_replies:
            reply()
        device.disconnect_replies = []
        if device.pending_connect:
            _, error = device.pending_connect
            device.pending_connect = None
            error(Error('org.bluez.Error.Failed', 'Device removed'))
        for made in reversed(device.gatt):
            made.unexport()
        device.gatt = []
        for fd in getattr(device, 'sockets', []):
            os.close(fd)
        if isinstance(device, ClassicDevice):
            device.drop_all_profiles()
        if device.exported:
            device.unexport()
            device.exported = False
        else:
            device.remove_from_connection()
        self.devices.pop(device.address, None)

    def hear_all(self):
        """Every advertising device in range is heard by a running discovery whose filter lets it
        through: its object is made on first hearing, and its RSSI is set."""
        if self.adapter is None or not self.adapter.powered or not self.adapter.discovery:
            return
        for device in list(self.devices.values()):
            if not device.advertising:
                continue
            wanted = any(not f['uuids'] or any(u.lower() in f['uuids'] for u in device.props[DEVICE]['UUIDs'])
                         for f in self.adapter.discovery.values())
            if not wanted:
                continue
            if device.connected:
                # A connected device that still advertises is heard too (its last-seen time).
                if device.exported:
                    device.heard()
                continue
            device.heard()
            if not device.exported:
                device.props[DEVICE]['RSSI'] = dbus.Int16(-48)
                device.exported = True
                device.export()
            elif 'RSSI' not in device.props[DEVICE]:
                device.update(DEVICE, RSSI=dbus.Int16(-48))

    def central_device(self, address=CENTRAL_ADDRESS, bonded=False):
        central = self.centrals.get(address)
        if central is None:
            central = PropertyObject(self, device_path(address), {DEVICE: {
                'Address': dbus.String(address),
                'AddressType': dbus.String('random'),
                'Alias': dbus.String('Phone'),
                'Paired': dbus.Boolean(bonded),
                'Bonded': dbus.Boolean(bonded),
                'Connected': dbus.Boolean(True),
                'ServicesResolved': dbus.Boolean(False),
                'UUIDs': dbus.Array([], signature='s'),
                'Adapter': dbus.ObjectPath(ADAPTER_PATH),
            }})
            central.exported = True
            self.centrals[address] = central
            central.export()
        elif not central.props[DEVICE]['Connected']:
            central.update(DEVICE, Connected=dbus.Boolean(True))
        return central

    def application_characteristic(self, uuid):
        for (sender, _), services in self.applications.items():
            for service in services.values():
                for characteristic in service['characteristics']:
                    if characteristic['uuid'] == uuid:
                        return (sender, characteristic['path'])
        return None

    def ccc_write(self, address, target, enable):
        """A central writes the CCC of one of our characteristics (gatt_ccc_write_cb, then
        ccc_write_cb): StartNotify on every enable, StopNotify once no central has it on. Both are
        sent without expecting a reply."""
        key = (address, target)
        if self.ccc.get(key, False) == enable:
            return  # the same value again: nothing to tell
        self.ccc[key] = enable
        sender, path = target
        if enable:
            self.notify_counts[target] = self.notify_counts.get(target, 0) + 1
            self.send_no_reply(sender, path, GATT_CHARACTERISTIC, 'StartNotify')
            return
        count = self.notify_counts.get(target, 0)
        if count == 0:
            return
        self.notify_counts[target] = count - 1
        if count == 1:
            self.send_no_reply(sender, path, GATT_CHARACTERISTIC, 'StopNotify')

    def central_leaves(self, address):
        """The central's link goes (att_disconnected): an unbonded central's CCC states are
        cleared as if it had turned them off; a bonded one keeps them for its return, so nothing
        is called."""
        central = self.centrals.get(address)
        if central is None or not central.props[DEVICE]['Connected']:
            return
        central.update(DEVICE, Connected=dbus.Boolean(False))
        if central.props[DEVICE]['Bonded']:
            return
        for (owner, target), enabled in list(self.ccc.items()):
            if owner == address and enabled:
                self.ccc_write(address, target, False)

    def central_call(self, uuid, call, address=CENTRAL_ADDRESS):
        target = self.application_characteristic(uuid)
        if target is None:
            self.central_results.append('%s no such characteristic' % call)
            return
        sender, path = target
        device = dbus.ObjectPath(self.central_device(address).path)
        options = {'device': device, 'link': dbus.String('LE'), 'mtu': dbus.UInt16(185)}

        def done(*values):
            shown = ''
            if values and isinstance(values[0], dbus.Array):
                shown = ' ' + bytes(values[0]).hex()
            self.central_results.append('%s ok%s' % (call, shown))

        def failed(e):
            self.central_results.append('%s error %s' % (call, e.get_dbus_name()))

        def send(method, signature, args):
            self.bus.call_async(sender, path, GATT_CHARACTERISTIC, method, signature, args, done, failed,
                                timeout=10)

        if call in ('subscribe', 'unsubscribe'):
            self.ccc_write(address, target, call == 'subscribe')
            self.central_results.append('%s sent' % call)
        elif call == 'read':
            options['offset'] = dbus.UInt16(0)
            send('ReadValue', 'a{sv}', (dbus.Dictionary(options, signature='sv'),))
        elif call.startswith('write:'):
            # A write command: bluetoothd passes it on and expects no answer (its ATT write
            # command has none either).
            options['type'] = dbus.String('command')
            options['offset'] = dbus.UInt16(0)
            self.send_no_reply(sender, path, GATT_CHARACTERISTIC, 'WriteValue', 'aya{sv}',
                               (byte_array(bytes.fromhex(call.split(':', 1)[1])),
                                dbus.Dictionary(options, signature='sv')))
            self.central_results.append('%s sent' % call)
        elif call.startswith('write-request:'):
            options['type'] = dbus.String('request')
            options['offset'] = dbus.UInt16(0)
            send('WriteValue', 'aya{sv}', (byte_array(bytes.fromhex(call.split(':', 1)[1])),
                                           dbus.Dictionary(options, signature='sv')))
        elif call == 'write-wrong-type':
            send('WriteValue', 'sa{sv}', ('not bytes', dbus.Dictionary(options, signature='sv')))
        else:
            self.central_results.append('%s unknown call' % call)

    def release_advertisements(self):
        """bluetoothd drops the advertisements itself (its adapter goes) and tells their owners
        with Release, expecting no reply."""
        for (sender, path) in list(self.advertisements):
            self.send_no_reply(sender, path, ADVERTISEMENT, 'Release')
        self.advertisements.clear()


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    daemon = Daemon(bus)
    # Its object manager then answers with a reply of the wrong shape.
    daemon.broken_tree = '--broken-tree' in sys.argv
    if '--with-adapter' in sys.argv:
        daemon.set_adapter(True, '--powered' in sys.argv)
    name = dbus.service.BusName('org.bluez', bus, do_not_queue=True)
    print('ready', flush=True)
    loop = GLib.MainLoop()
    try:
        loop.run()
    except KeyboardInterrupt:
        pass
    del name


if __name__ == '__main__':
    main()
