#!/usr/bin/env python3
"""Desktop services for tests, on the bus in DBUS_SESSION_BUS_ADDRESS (which the tests also use
as the system bus): a StatusNotifierWatcher that records the tray items registered with it, the
settings portal's appearance keys, and logind's PrepareForSleep. With --host-leaves the watcher's
tray host is there for the first question only, as a panel that quits while a program starts; with
--tray-after MS the watcher takes its name that many milliseconds after "ready", as a panel that
starts beside the programs of the login, and with --tray-on-request when the test asks for it. A
control interface lets the test change a setting, announce sleep or bring the panel. Prints "ready" once every name is owned, and one line
"item <bus name> <object path>" per registered tray item."""

import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
INTROSPECTION = """<node>
 <interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
 </interface>
 <interface name="org.freedesktop.DBus.Properties">
  <method name="Get"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
  <method name="GetAll"><arg type="s" direction="in"/><arg type="a{sv}" direction="out"/></method>
 </interface>
 <interface name="org.freedesktop.DBus.Introspectable">
  <method name="Introspect"><arg type="s" direction="out"/></method>
 </interface>
</node>"""


def say(text):
    print(text, flush=True)


class Watcher(dbus.service.Object):
    def __init__(self, bus, host_leaves):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.items = []
        self.host_leaves = host_leaves
        self.asked = False

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = "/StatusNotifierItem"
        name = sender
        if service.startswith("/"):
            path = service
        else:
            name = service
        self.items.append(name + path)
        say("item %s %s" % (name, path))
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, item):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    # Toolkits read the watcher's properties through its introspection data.
    @dbus.service.method(dbus.INTROSPECTABLE_IFACE, in_signature="", out_signature="s")
    def Introspect(self):
        return INTROSPECTION

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        hosted = not (self.host_leaves and self.asked)
        self.asked = True
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(hosted),
            "ProtocolVersion": dbus.Int32(0),
        }


class Portal(dbus.service.Object):
    IFACE = "org.freedesktop.portal.Settings"

    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/portal/desktop")
        self.values = {}

    @dbus.service.method(IFACE, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if (namespace, key) not in self.values:
            raise dbus.exceptions.DBusException(
                "not found", name="org.freedesktop.portal.Error.NotFound")
        # Version 1 of the portal wraps the value in a second variant.
        value = self.values[(namespace, key)]
        return type(value)(value, variant_level=2)

    @dbus.service.signal(IFACE, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass


class Login(dbus.service.Object):
    IFACE = "org.freedesktop.login1.Manager"

    def __init__(self, bus):
        super().__init__(bus, "/org/freedesktop/login1")

    @dbus.service.signal(IFACE, signature="b")
    def PrepareForSleep(self, start):
        pass


class Control(dbus.service.Object):
    IFACE = "test.DesktopServices"

    def __init__(self, bus, portal, login, show_tray):
        super().__init__(bus, "/test")
        self.portal = portal
        self.login = login
        self.show_tray = show_tray

    @dbus.service.method(IFACE, in_signature="ssv", out_signature="")
    def SetSetting(self, namespace, key, value):
        self.portal.values[(namespace, key)] = value
        self.portal.SettingChanged(namespace, key, value)

    @dbus.service.method(IFACE, in_signature="b", out_signature="")
    def Sleep(self, start):
        self.login.PrepareForSleep(start)

    @dbus.service.method(IFACE, in_signature="", out_signature="")
    def ShowTray(self):
        self.show_tray()


def main():
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus)
    for arg in sys.argv[1:]:
        if arg == "--dark":
            portal.values[("org.freedesktop.appearance", "color-scheme")] = dbus.UInt32(1)
        if arg == "--reduce-motion":
            portal.values[("org.gnome.desktop.interface", "enable-animations")] = dbus.Boolean(False)
    login = Login(bus)
    names = []
    tray_after = 0
    if "--tray-after" in sys.argv:
        tray_after = int(sys.argv[sys.argv.index("--tray-after") + 1])
    on_request = "--tray-on-request" in sys.argv
    if "--no-tray" not in sys.argv:
        Watcher(bus, "--host-leaves" in sys.argv)
        if not tray_after and not on_request:
            names.append(WATCHER)
    keep = []

    def late_watcher():
        if on_request or tray_after:
            keep.append(dbus.service.BusName(WATCHER, bus))
        return False

    Control(bus, portal, login, late_watcher)
    names += ["org.freedesktop.portal.Desktop", "org.freedesktop.login1", "test.DesktopServices"]
    keep += [dbus.service.BusName(n, bus) for n in names]
    if tray_after:
        GLib.timeout_add(tray_after, late_watcher)
    say("ready")
    GLib.MainLoop().run()
    del keep


if __name__ == "__main__":
    main()
