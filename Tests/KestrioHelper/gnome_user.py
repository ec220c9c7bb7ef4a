#!/usr/bin/python3
"""The session and its user on a headless GNOME desktop (mutter), for the tests.

As a desktop session does, it hands the session's environment to the services the bus starts
(the portals among them) and keeps a keyboard on the seat: a remote-desktop session of mutter's
own, which stays as long as this process does. As the user, it types and answers the desktop's
"Remote Desktop" dialog, found through the accessibility bus. One command per line on standard
input, one answer per line on standard output:

  (on start)         -> ready
  type TEXT          -> typed                       the user types the rest of the line
  allow              -> allowed | no dialog         switches "Allow Remote Interaction" on, Share
  allow-forgetting   -> allowed | no dialog | ...   the same with "Remember This Selection" off
  dialogs            -> dialogs N                   how many such dialogs are shown now
  pid NAME           -> pid N                       the process that owns NAME on the bus
  sessions           -> starts N closes M           remote-desktop sessions started and closed
                                                    through the portal since this process began
"""
import os
import sys
import time
import warnings

import gi

gi.require_version("Atspi", "2.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Atspi, Gdk, Gio, GLib  # noqa: E402

MUTTER = "org.gnome.Mutter.RemoteDesktop"
PORTAL_APP = "xdg-desktop-portal-gnome"
bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def bus_call(name, path, interface, method, args=None, reply=None, timeout_ms=5000):
    return bus.call_sync(name, path, interface, method, args, reply,
                         Gio.DBusCallFlags.NONE, timeout_ms, None)


def share_environment():
    names = ["WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP", "XDG_SESSION_TYPE",
             "GDK_BACKEND", "GSETTINGS_BACKEND", "HOME"]
    values = {name: os.environ[name] for name in names if name in os.environ}
    bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "UpdateActivationEnvironment", GLib.Variant("(a{ss})", (values,)))


def await_compositor():
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        owned = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", GLib.Variant("(s)", (MUTTER,))).unpack()[0]
        if owned:
            return
        time.sleep(0.05)
    sys.exit("mutter's remote-desktop interface never came")


TAB, SPACE, SHIFT = 0xFF09, 0x20, 0xFFE1


class Keyboard:
    def __init__(self):
        self.session = bus_call(MUTTER, "/org/gnome/Mutter/RemoteDesktop", MUTTER,
                                "CreateSession", None, GLib.VariantType("(o)")).unpack()[0]
        bus_call(MUTTER, self.session, MUTTER + ".Session", "Start")
        # A headless seat has a keyboard, and gives a window the keyboard focus, only from the
        # keyboard's first key on: a Shift tap, which types nothing.
        self.tap(SHIFT)

    def key(self, keysym, pressed):
        bus_call(MUTTER, self.session, MUTTER + ".Session", "NotifyKeyboardKeysym",
                 GLib.Variant("(ub)", (keysym, pressed)))

    def tap(self, keysym):
        self.key(keysym, True)
        self.key(keysym, False)

    def type(self, text):
        for char in text:
            # The keysym a keymap names the character by (Cyrillic_zhe for "ж", not U+0436's).
            self.tap(Gdk.unicode_to_keyval(ord(char)))


class SessionWatch:
    """Counts the portal's remote-desktop sessions as they start and close, from what the bus
    carries to the portal (a monitor of the bus, which the bus's own user may become)."""

    RULES = ["type='method_call',interface='org.freedesktop.portal.RemoteDesktop',member='Start'",
             "type='method_call',interface='org.freedesktop.portal.Session',member='Close'"]

    def __init__(self):
        self.starts = 0
        self.closes = 0
        self.monitor = Gio.DBusConnection.new_for_address_sync(
            os.environ["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.monitor.add_filter(self.seen, None)
        self.monitor.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                               GLib.Variant("(asu)", (self.RULES, 0)), None,
                               Gio.DBusCallFlags.NONE, 5000, None)

    def seen(self, _connection, message, incoming, _data):
        if not incoming or message.get_message_type() != Gio.DBusMessageType.METHOD_CALL:
            return message
        # A monitor only listens: what it sees is counted and goes no further.
        if message.get_member() == "Start":
            self.starts += 1
        elif message.get_member() == "Close":
            self.closes += 1
        return None


def tree(node, found):
    try:
        found.append(node)
        count = node.get_child_count()
    except GLib.Error:
        return found
    for index in range(count):
        try:
            child = node.get_child_at_index(index)
        except GLib.Error:
            continue
        if child is not None:
            tree(child, found)
    return found


def dialogs():
    """The nodes of each "Remote Desktop" dialog the portal shows now."""
    shown = []
    desktop = Atspi.get_desktop(0)
    for index in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(index)
        if app is None or app.get_name() != PORTAL_APP:
            continue
        for window_index in range(app.get_child_count()):
            window = app.get_child_at_index(window_index)
            if window is not None and window.get_name() == "Remote Desktop":
                shown.append(tree(window, []))
    return shown


def named(nodes, role, name):
    return [node for node in nodes if node.get_role() == role and node.get_name() == name]


def has(node, state):
    return node.get_state_set().contains(state)


def actions(node):
    offered = node.get_action_iface()
    if offered is None:
        return []
    # (The newer name of get_action_name is hidden in Python by the accessible's own get_name.)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return [offered.get_action_name(index) for index in range(offered.get_n_actions())]


def act(node, action):
    offered = actions(node)
    return action in offered and node.get_action_iface().do_action(offered.index(action))


def allow(keyboard, remember):
    """Answers the dialog as a user does: the switch on, "remember" as asked, then Share."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        shown = dialogs()
        if not shown:
            time.sleep(0.1)
            continue
        nodes = shown[0]
        # The switch is the toggling check box inside the row of the same name.
        switch = [n for n in named(nodes, Atspi.Role.CHECK_BOX, "Allow Remote Interaction")
                  if "toggle" in actions(n)]
        share = named(nodes, Atspi.Role.BUTTON, "Share")
        keep = named(nodes, Atspi.Role.CHECK_BOX, "_Remember This Selection")
        if not switch or not share or not keep:
            time.sleep(0.1)
            continue
        if not has(switch[0], Atspi.StateType.CHECKED):
            act(switch[0], "toggle")
            time.sleep(0.1)
            continue
        if has(keep[0], Atspi.StateType.CHECKED) != remember:
            # The check box offers no action to the accessibility bus: the user tabs to it and
            # presses space, as on a keyboard.
            if has(keep[0], Atspi.StateType.FOCUSED):
                keyboard.tap(SPACE)
            else:
                keyboard.tap(TAB)
            time.sleep(0.1)
            continue
        if has(share[0], Atspi.StateType.SENSITIVE) and act(share[0], "click"):
            return "allowed"
        time.sleep(0.1)
    # What the accessibility bus shows instead, for the test's log.
    desktop = Atspi.get_desktop(0)
    apps = [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]
    shown = [(app.get_name(), [app.get_child_at_index(i).get_name()
                               for i in range(app.get_child_count())])
             for app in apps if app is not None]
    print("gnome_user: no dialog among %s" % shown, file=sys.stderr, flush=True)
    return "no dialog"


def main():
    share_environment()
    await_compositor()
    keyboard = Keyboard()
    watch = SessionWatch()
    print("ready", flush=True)
    for line in sys.stdin:
        command, _, argument = line.rstrip("\n").partition(" ")
        if command == "type":
            keyboard.type(argument)
            answer = "typed"
        elif command == "allow":
            answer = allow(keyboard, remember=True)
        elif command == "allow-forgetting":
            answer = allow(keyboard, remember=False)
        elif command == "dialogs":
            answer = "dialogs %d" % len(dialogs())
        elif command == "pid":
            answer = "pid %d" % bus_call(
                "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetConnectionUnixProcessID", GLib.Variant("(s)", (argument,))).unpack()[0]
        elif command == "sessions":
            answer = "starts %d closes %d" % (watch.starts, watch.closes)
        else:
            answer = "unknown " + command
        print(answer, flush=True)


main()
