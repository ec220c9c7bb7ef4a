#!/usr/bin/python3
"""The system's locale service (org.freedesktop.locale1), as far as a desktop reads it: the
keyboard layouts a session starts with. For the tests, on the bus of DBUS_SESSION_BUS_ADDRESS
(a private bus standing for the system bus): `localed.py LAYOUTS [VARIANTS]`, e.g. `ru,us`.
Prints `ready` once it owns its name; serves until its standard input closes."""
import sys

from gi.repository import Gio, GLib

INTERFACE = """
<node>
  <interface name="org.freedesktop.locale1">
    <property name="Locale" type="as" access="read"/>
    <property name="VConsoleKeymap" type="s" access="read"/>
    <property name="VConsoleKeymapToggle" type="s" access="read"/>
    <property name="X11Layout" type="s" access="read"/>
    <property name="X11Model" type="s" access="read"/>
    <property name="X11Variant" type="s" access="read"/>
    <property name="X11Options" type="s" access="read"/>
  </interface>
</node>
"""

values = {
    "Locale": GLib.Variant("as", ["LANG=C.UTF-8"]),
    "VConsoleKeymap": GLib.Variant("s", ""),
    "VConsoleKeymapToggle": GLib.Variant("s", ""),
    "X11Layout": GLib.Variant("s", sys.argv[1]),
    "X11Model": GLib.Variant("s", "pc105"),
    "X11Variant": GLib.Variant("s", sys.argv[2] if len(sys.argv) > 2 else ""),
    "X11Options": GLib.Variant("s", ""),
}

loop = GLib.MainLoop()
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
bus.register_object("/org/freedesktop/locale1",
                    Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0], None,
                    lambda *args: values[args[4]], None)


def owned(*_):
    print("ready", flush=True)


Gio.bus_own_name_on_connection(bus, "org.freedesktop.locale1", Gio.BusNameOwnerFlags.NONE,
                               owned, lambda *_: loop.quit())
GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP,
                  lambda *_: loop.quit())
loop.run()
