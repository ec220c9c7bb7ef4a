#!/usr/bin/python3
"""The session and its user on a headless KDE Plasma desktop (kwin_wayland --virtual), for the
tests.

As a Plasma session does, it hands the session's environment to the services the bus starts (the
portals among them). As the user, it types on a keyboard of its own, which KWin gives it on its
EIS server (the one the portal's sessions use too), and answers the desktop's "Remote control
requested" dialog, found through the accessibility bus. One command per line on standard input,
one answer per line on standard output:

  (on start)         -> ready
  type KEYS          -> typed                       the user presses and releases each key, named
                                                    by the character it makes on a US keyboard
                                                    (a..z, "," ".", ";")
  allow              -> allowed | no dialog         ticks "Allow restoring on future sessions",
                                                    then Share
  allow-forgetting   -> allowed | no dialog         the same with the box unticked
  revoke             -> revoked N                   takes back every remote-desktop grant the
                                                    desktop keeps (as the desktop's settings do)
  notifications      -> notifications N             notifications posted since this process began
  calls              -> eis N keys M                EIS connections asked of the portal, and key
                                                    calls made to it, since this process began
  dialogs, pid NAME, sessions                       as every desktop's user (desktop_user.py)
"""
import ctypes
import os
import select
import sys
import threading
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

from desktop_user import (Desktop, SessionWatch, act, await_name, bus, bus_call,  # noqa: E402
                          has, named, share_environment)

KWIN = "org.kde.KWin"


# libei, as far as a sender that types needs it (the values of libei.h's enums).
EI_EVENT_CONNECT, EI_EVENT_DISCONNECT = 1, 2
EI_EVENT_SEAT_ADDED, EI_EVENT_DEVICE_ADDED, EI_EVENT_DEVICE_REMOVED = 3, 5, 6
EI_EVENT_DEVICE_PAUSED, EI_EVENT_DEVICE_RESUMED = 7, 8
EI_EVENT_PONG = 90
EI_DEVICE_CAP_KEYBOARD = 1 << 2
# The evdev key codes of the keys the user types, by what they make on a US keyboard.
KEYS = dict(zip("1234567890", range(2, 12)))
KEYS.update(zip("qwertyuiop", range(16, 26)))
KEYS.update(zip("asdfghjkl;", range(30, 40)))
KEYS.update(zip("zxcvbnm,.", range(44, 53)))
KEYS[" "] = 57
KEY_TAB, KEY_SPACE = 15, 57


class Keyboard:
    """The user's keyboard: a keyboard device on KWin's EIS server, which KWin hands out on the
    session bus (the same server the portal's sessions are given)."""

    def __init__(self):
        ei = ctypes.CDLL("libei.so.1")
        self.ei = ei
        for name, restype in [("ei_new_sender", ctypes.c_void_p), ("ei_get_event", ctypes.c_void_p),
                              ("ei_event_get_seat", ctypes.c_void_p),
                              ("ei_event_get_device", ctypes.c_void_p),
                              ("ei_event_unref", ctypes.c_void_p), ("ei_now", ctypes.c_uint64),
                              ("ei_new_ping", ctypes.c_void_p), ("ei_ping_unref", ctypes.c_void_p),
                              ("ei_event_pong_get_ping", ctypes.c_void_p)]:
            getattr(ei, name).restype = restype
        for name in ["ei_event_get_type", "ei_setup_backend_fd", "ei_get_fd", "ei_dispatch",
                     "ei_device_has_capability", "ei_device_start_emulating"]:
            getattr(ei, name).restype = ctypes.c_int
        for name, argtypes in [
                ("ei_setup_backend_fd", [ctypes.c_void_p, ctypes.c_int]),
                ("ei_configure_name", [ctypes.c_void_p, ctypes.c_char_p]),
                ("ei_get_fd", [ctypes.c_void_p]), ("ei_dispatch", [ctypes.c_void_p]),
                ("ei_get_event", [ctypes.c_void_p]), ("ei_event_get_type", [ctypes.c_void_p]),
                ("ei_event_get_seat", [ctypes.c_void_p]), ("ei_event_get_device", [ctypes.c_void_p]),
                ("ei_event_unref", [ctypes.c_void_p]), ("ei_now", [ctypes.c_void_p]),
                ("ei_device_has_capability", [ctypes.c_void_p, ctypes.c_int]),
                ("ei_device_start_emulating", [ctypes.c_void_p, ctypes.c_uint32]),
                ("ei_device_keyboard_key", [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_bool]),
                ("ei_device_frame", [ctypes.c_void_p, ctypes.c_uint64]),
                ("ei_new_ping", [ctypes.c_void_p]), ("ei_ping", [ctypes.c_void_p]),
                ("ei_ping_unref", [ctypes.c_void_p]), ("ei_event_pong_get_ping", [ctypes.c_void_p])]:
            getattr(ei, name).argtypes = argtypes
        # The same call the desktop's portal backend makes for a session: a keyboard (1).
        reply = bus.call_with_unix_fd_list_sync(
            KWIN, "/org/kde/KWin/EIS/RemoteDesktop", "org.kde.KWin.EIS.RemoteDesktop",
            "connectToEIS", GLib.Variant("(i)", (1,)), None, Gio.DBusCallFlags.NONE, 5000, None,
            None)
        (handle, _cookie), fds = reply[0].unpack(), reply[1]
        fd = fds.get(handle)
        self.context = ei.ei_new_sender(None)
        ei.ei_configure_name(self.context, b"the user's keyboard")
        if ei.ei_setup_backend_fd(self.context, fd) != 0:
            sys.exit("no EIS connection")
        self.device = None
        self.sequence = 0
        self.pongs = 0
        deadline = time.monotonic() + 10
        while self.device is None and time.monotonic() < deadline:
            self.dispatch(0.1)
        if self.device is None:
            sys.exit("KWin's EIS server gave no keyboard")

    def dispatch(self, timeout):
        ei = self.ei
        select.select([ei.ei_get_fd(self.context)], [], [], timeout)
        ei.ei_dispatch(self.context)
        while True:
            event = ei.ei_get_event(self.context)
            if not event:
                return
            kind = ei.ei_event_get_type(event)
            if kind == EI_EVENT_SEAT_ADDED:
                seat = ei.ei_event_get_seat(event)
                ei.ei_seat_bind_capabilities(ctypes.c_void_p(seat),
                                             ctypes.c_int(EI_DEVICE_CAP_KEYBOARD), None)
            elif kind == EI_EVENT_DEVICE_RESUMED:
                device = ei.ei_event_get_device(event)
                if ei.ei_device_has_capability(device, EI_DEVICE_CAP_KEYBOARD):
                    self.sequence += 1
                    ei.ei_device_start_emulating(device, self.sequence)
                    self.device = device
            elif kind in (EI_EVENT_DEVICE_PAUSED, EI_EVENT_DEVICE_REMOVED):
                if ei.ei_event_get_device(event) == self.device:
                    self.device = None
            elif kind == EI_EVENT_PONG:
                self.pongs += 1
            elif kind == EI_EVENT_DISCONNECT:
                sys.exit("KWin's EIS server disconnected the user's keyboard")
            ei.ei_event_unref(event)

    def key(self, code, pressed):
        self.ei.ei_device_keyboard_key(self.device, code, pressed)
        self.ei.ei_device_frame(self.device, self.ei.ei_now(self.context))
        self.dispatch(0)

    def tap(self, code):
        self.key(code, True)
        self.key(code, False)

    def settle(self):
        """Waits until KWin has taken every key sent so far (a ping answered after them)."""
        ping = self.ei.ei_new_ping(self.context)
        before = self.pongs
        self.ei.ei_ping(ping)
        self.ei.ei_ping_unref(ping)
        deadline = time.monotonic() + 5
        while self.pongs == before and time.monotonic() < deadline:
            self.dispatch(0.05)

    def type(self, text):
        for char in text:
            self.tap(KEYS[char])
        self.settle()


class Notifications:
    """The session's notification server (plasmashell's, in a Plasma session), which the portal's
    KDE backend tells of every remote-control session it starts: it takes each notification,
    counts it and closes it when asked, as a server that shows them does. Served on a thread of
    its own, so that it answers while the user is busy."""

    XML = """<node><interface name="org.freedesktop.Notifications">
      <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
        <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
        <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/>
        <arg type="i" direction="in"/><arg type="u" direction="out"/></method>
      <method name="CloseNotification"><arg type="u" direction="in"/></method>
      <method name="GetCapabilities"><arg type="as" direction="out"/></method>
      <method name="GetServerInformation"><arg type="s" direction="out"/>
        <arg type="s" direction="out"/><arg type="s" direction="out"/>
        <arg type="s" direction="out"/></method>
      <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
      <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    </interface></node>"""

    def __init__(self):
        self.count = 0
        ready = threading.Event()
        threading.Thread(target=self.serve, args=(ready,), daemon=True).start()
        ready.wait(10)

    def serve(self, ready):
        context = GLib.MainContext.new()
        context.push_thread_default()
        connection = Gio.DBusConnection.new_for_address_sync(
            os.environ["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        interface = Gio.DBusNodeInfo.new_for_xml(self.XML).interfaces[0]
        connection.register_object("/org/freedesktop/Notifications", interface, self.called,
                                   None, None)
        connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "RequestName",
                             GLib.Variant("(su)", ("org.freedesktop.Notifications", 4)), None,
                             Gio.DBusCallFlags.NONE, 5000, None)
        ready.set()
        GLib.MainLoop(context).run()

    def called(self, connection, _sender, path, interface, method, args, invocation):
        if method == "Notify":
            self.count += 1
            invocation.return_value(GLib.Variant("(u)", (self.count,)))
        elif method == "CloseNotification":
            connection.emit_signal(None, path, interface, "NotificationClosed",
                                   GLib.Variant("(uu)", (args.unpack()[0], 3)))
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body", "actions"],)))
        else:
            invocation.return_value(GLib.Variant("(ssss)", ("kde_user", "tests", "1", "1.2")))


def allow(desktop, remember):
    """Answers the dialog as a user does: "restore" as asked, then Share."""

    def step(nodes):
        share = named(nodes, Atspi.Role.PUSH_BUTTON, "Share") + named(nodes, Atspi.Role.BUTTON,
                                                                       "Share")
        keep = named(nodes, Atspi.Role.CHECK_BOX, "Allow restoring on future sessions")
        if not share or not keep:
            return False
        if has(keep[0], Atspi.StateType.CHECKED) != remember:
            act(keep[0], "toggle", "press", "click")
            return False
        return act(share[0], "press", "click")

    return desktop.answer_dialog(step)


def revoke():
    """Deletes every grant in the permission store's remote-desktop table, where the portal
    keeps what each restore token restores."""
    store = ("org.freedesktop.impl.portal.PermissionStore",
             "/org/freedesktop/impl/portal/PermissionStore",
             "org.freedesktop.impl.portal.PermissionStore")
    ids = bus_call(*store, "List", GLib.Variant("(s)", ("remote-desktop",))).unpack()[0]
    for entry in ids:
        bus_call(*store, "Delete", GLib.Variant("(ss)", ("remote-desktop", entry)))
    return "revoked %d" % len(ids)


def main():
    notifications = Notifications()
    share_environment(["WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP",
                       "XDG_SESSION_TYPE", "XDG_MENU_PREFIX", "QT_QPA_PLATFORM", "KDE_FULL_SESSION",
                       "KDE_SESSION_VERSION", "HOME", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON",
                       "XDG_CONFIG_HOME", "XDG_CACHE_HOME"])
    await_name(KWIN, 20, "kwin never took its name on the bus")
    keyboard = Keyboard()
    watch = SessionWatch(["ConnectToEIS", "NotifyKeyboardKeycode", "NotifyKeyboardKeysym"])
    desktop = Desktop("kde_user", "xdg-desktop-portal-kde", "Remote control requested", watch)

    def type_keys(keys):
        keyboard.type(keys)
        return "typed"

    desktop.serve({
        "type": type_keys,
        "allow": lambda _: allow(desktop, remember=True),
        "allow-forgetting": lambda _: allow(desktop, remember=False),
        "revoke": lambda _: revoke(),
        "notifications": lambda _: "notifications %d" % notifications.count,
        "calls": lambda _: "eis %d keys %d" % (
            watch.count("ConnectToEIS"),
            watch.count("NotifyKeyboardKeycode", "NotifyKeyboardKeysym")),
    })


main()
