'''Low-energy devices with GATT attributes, added to python-dbusmock's bluez5 template.

Loaded into a running bluez5 mock with AddTemplate (its path) by tests/support/mock_bluez.cpp.
A device added here behaves as BlueZ does for a low-energy peripheral: it is announced once, is
seen again (RSSI changes) whenever its adapter starts discovery, and connecting it resolves its
services at once.
'''

import dbus

from dbusmock import OBJECT_MANAGER_IFACE, mockobject

MOCK_IFACE = 'org.bluez.Mock'
ADAPTER_IFACE = 'org.bluez.Adapter1'
DEVICE_IFACE = 'org.bluez.Device1'
SERVICE_IFACE = 'org.bluez.GattService1'
CHARACTERISTIC_IFACE = 'org.bluez.GattCharacteristic1'


def load(_mock, _parameters):
    pass


def _announce(path, interface, properties):
    mockobject.objects['/'].EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesAdded', 'oa{sa{sv}}', [
        dbus.ObjectPath(path), {interface: properties}])


def _start_discovery(adapter):
    adapter.UpdateProperties(ADAPTER_IFACE, {'Discovering': dbus.Boolean(True)})
    prefix = adapter.path + '/'
    for path, obj in list(mockobject.objects.items()):
        if path.startswith(prefix) and getattr(obj, 'advertising', False):
            obj.UpdateProperties(DEVICE_IFACE, {'RSSI': dbus.Int16(-60)})


def _connect(device):
    adapter = mockobject.objects[device.props[DEVICE_IFACE]['Adapter']]
    if not adapter.props[ADAPTER_IFACE]['Powered']:
        raise dbus.exceptions.DBusException('Resource Not Ready', name='org.bluez.Error.NotReady')
    device.UpdateProperties(DEVICE_IFACE, {'Connected': dbus.Boolean(True),
                                           'ServicesResolved': dbus.Boolean(True)})


def _disconnect(device):
    device.UpdateProperties(DEVICE_IFACE, {'Connected': dbus.Boolean(False),
                                           'ServicesResolved': dbus.Boolean(False)})


def _write_value(characteristic, value, options):
    characteristic.write_types.append(str(options.get('type', 'request')))


def _notify(characteristic, notifying):
    characteristic.UpdateProperties(CHARACTERISTIC_IFACE, {'Notifying': dbus.Boolean(notifying)})


@dbus.service.method(MOCK_IFACE, in_signature='sssasb', out_signature='s')
def AddLeDevice(self, adapter_name, address, name, uuids, advertising):
    '''A low-energy device; `name` empty means it advertises none. Returns its path.'''
    adapter_path = '/org/bluez/' + adapter_name
    adapter = mockobject.objects[adapter_path]
    adapter.AddMethod(ADAPTER_IFACE, 'StartDiscovery', '', '', _start_discovery)
    path = adapter_path + '/dev_' + address.replace(':', '_').upper()
    properties = {
        'Address': dbus.String(address),
        'AddressType': dbus.String('random'),
        'UUIDs': dbus.Array(uuids, signature='s'),
        'Paired': dbus.Boolean(False),
        'Connected': dbus.Boolean(False),
        'ServicesResolved': dbus.Boolean(False),
        'Adapter': dbus.ObjectPath(adapter_path),
        'RSSI': dbus.Int16(-70),
    }
    if name:
        properties['Name'] = dbus.String(name)
    self.AddObject(path, DEVICE_IFACE, properties, [])
    device = mockobject.objects[path]
    device.AddMethod(DEVICE_IFACE, 'Connect', '', '', _connect)
    device.AddMethod(DEVICE_IFACE, 'Disconnect', '', '', _disconnect)
    device.advertising = advertising
    _announce(path, DEVICE_IFACE, properties)
    return path


@dbus.service.method(MOCK_IFACE, in_signature='sqs', out_signature='s')
def AddGattService(self, device_path, handle, uuid):
    '''A primary service of a device. Returns its path.'''
    path = '%s/service%04x' % (device_path, handle)
    properties = {
        'UUID': dbus.String(uuid),
        'Device': dbus.ObjectPath(device_path),
        'Primary': dbus.Boolean(True),
    }
    self.AddObject(path, SERVICE_IFACE, properties, [])
    _announce(path, SERVICE_IFACE, properties)
    return path


@dbus.service.method(MOCK_IFACE, in_signature='sqsas', out_signature='s')
def AddGattCharacteristic(self, service_path, handle, uuid, flags):
    '''A characteristic of a service with its flags ("notify", "write", ...). Returns its path.'''
    path = '%s/char%04x' % (service_path, handle)
    properties = {
        'UUID': dbus.String(uuid),
        'Service': dbus.ObjectPath(service_path),
        'Flags': dbus.Array(flags, signature='s'),
        'Notifying': dbus.Boolean(False),
        'Value': dbus.Array([], signature='y'),
    }
    self.AddObject(path, CHARACTERISTIC_IFACE, properties, [])
    characteristic = mockobject.objects[path]
    characteristic.AddMethod(CHARACTERISTIC_IFACE, 'StartNotify', '', '',
                             lambda c: _notify(c, True))
    characteristic.AddMethod(CHARACTERISTIC_IFACE, 'StopNotify', '', '',
                             lambda c: _notify(c, False))
    characteristic.AddMethod(CHARACTERISTIC_IFACE, 'WriteValue', 'aya{sv}', '', _write_value)
    characteristic.write_types = []
    _announce(path, CHARACTERISTIC_IFACE, properties)
    return path


@dbus.service.method(MOCK_IFACE, in_signature='say', out_signature='')
def Notify(_self, characteristic_path, value):
    '''The characteristic's value changes, as when the peripheral notifies it.'''
    mockobject.objects[characteristic_path].UpdateProperties(
        CHARACTERISTIC_IFACE, {'Value': dbus.Array(value, signature='y')})


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='as')
def WriteTypes(_self, characteristic_path):
    '''The "type" option of every WriteValue of the characteristic so far.'''
    return dbus.Array(mockobject.objects[characteristic_path].write_types, signature='s')


@dbus.service.method(MOCK_IFACE, in_signature='sb', out_signature='')
def SetPowered(_self, adapter_name, powered):
    '''The adapter is switched on or off; switching it off ends every link it holds.'''
    adapter_path = '/org/bluez/' + adapter_name
    mockobject.objects[adapter_path].UpdateProperties(
        ADAPTER_IFACE, {'Powered': dbus.Boolean(powered)})
    if not powered:
        for path, obj in list(mockobject.objects.items()):
            if (path.startswith(adapter_path + '/') and DEVICE_IFACE in obj.props
                    and obj.props[DEVICE_IFACE]['Connected']):
                _disconnect(obj)


@dbus.service.method(MOCK_IFACE, in_signature='ss', out_signature='')
def Rename(_self, device_path, name):
    '''The device advertises a name (a first one, possibly).'''
    device = mockobject.objects[device_path]
    device.props[DEVICE_IFACE]['Name'] = dbus.String(name)
    device.EmitSignal(dbus.PROPERTIES_IFACE, 'PropertiesChanged', 'sa{sv}as', [
        DEVICE_IFACE, {'Name': dbus.String(name, variant_level=1)}, dbus.Array([], signature='s')])


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='sasb')
def Discovery(_self, adapter_name):
    '''The transport and service UUIDs of the adapter's last SetDiscoveryFilter, and whether it
    discovers now.'''
    adapter = mockobject.objects['/org/bluez/' + adapter_name]
    last = adapter.props[ADAPTER_IFACE].get('DiscoveryFilter') or {}
    return (str(last.get('Transport', '')),
            dbus.Array([str(uuid) for uuid in last.get('UUIDs', [])], signature='s'),
            bool(adapter.props[ADAPTER_IFACE]['Discovering']))


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def DropLink(_self, device_path):
    '''The link to the device is lost.'''
    _disconnect(mockobject.objects[device_path])


@dbus.service.method(MOCK_IFACE, in_signature='s', out_signature='')
def RemoveLeDevice(_self, device_path):
    '''The device goes away, as BlueZ removes one that is out of range.'''
    mockobject.objects[device_path].RemoveObject(device_path)
    mockobject.objects['/'].EmitSignal(OBJECT_MANAGER_IFACE, 'InterfacesRemoved', 'oas', [
        dbus.ObjectPath(device_path), [DEVICE_IFACE]])
