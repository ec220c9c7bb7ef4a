"""What the session and its user do alike on every headless desktop of the tests (gnome_user.py,
kde_user.py): hand the session's environment to what the bus starts, wait for the compositor,
count the portal's sessions from what the bus carries, find and answer the portal's dialog
through the accessibility bus, and take one command per line on standard input, one answer per
line on standard output.

Commands every desktop's user answers:

  (on start)         -> ready
  dialogs            -> dialogs N                   how many of the portal's dialogs are shown now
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
from gi.repository import Atspi, Gio, GLib  # noqa: E402

bus = Gio.bus_get_sync(Gio.BusType.SESSION)


def bus_call(name, path, interface, method, args=None, reply=None, timeout_ms=5000):
    return bus.call_sync(name, path, interface, method, args, reply,
                         Gio.DBusCallFlags.NONE, timeout_ms, None)


def bus_daemon(method, args=None):
    return bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    method, args)


def share_environment(names):
    """Hands `names` of this environment to the services the bus starts, as a session does."""
    values = {name: os.environ[name] for name in names if name in os.environ}
    bus_daemon("UpdateActivationEnvironment", GLib.Variant("(a{ss})", (values,)))


def await_name(name, seconds, failure):
    """Waits until `name` has an owner on the bus; exits with `failure` when it never does."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if bus_daemon("NameHasOwner", GLib.Variant("(s)", (name,))).unpack()[0]:
            return
        time.sleep(0.05)
    sys.exit(failure)


def _portal_call(interface, member):
    return "type='method_call',interface='%s',member='%s'" % (interface, member)


class SessionWatch:
    """Counts calls to the portal as the bus carries them (a monitor of the bus, which the bus's
    own user may become): the remote-desktop sessions started and closed, and the calls of
    `members` of the RemoteDesktop interface, each under its name."""

    REMOTE_DESKTOP = "org.freedesktop.portal.RemoteDesktop"

    def __init__(self, members=()):
        self.calls = dict.fromkeys(["Start", "Close", *members], 0)
        rules = [_portal_call(self.REMOTE_DESKTOP, "Start"),
                 _portal_call("org.freedesktop.portal.Session", "Close")]
        rules += [_portal_call(self.REMOTE_DESKTOP, member) for member in members]
        self.monitor = Gio.DBusConnection.new_for_address_sync(
            os.environ["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT
            | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        self.monitor.add_filter(self.seen, None)
        self.monitor.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                               GLib.Variant("(asu)", (rules, 0)), None,
                               Gio.DBusCallFlags.NONE, 5000, None)

    def seen(self, _connection, message, incoming, _data):
        if not incoming or message.get_message_type() != Gio.DBusMessageType.METHOD_CALL:
            return message
        # A monitor only listens: what it sees is counted and goes no further.
        member = message.get_member()
        if member in self.calls:
            self.calls[member] += 1
        return None

    def count(self, *members):
        return sum(self.calls[member] for member in members)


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


def named(nodes, role, name):
    return [node for node in nodes if node.get_role() == role and node.get_name() == name]


def has(node, state):
    return node.get_state_set().contains(state)


def actions(node):
    offered = node.get_action_iface()
    if offered is None:
        return []
    # (The newer name of get_action_name is hidden in Python by the accessible's own get_name.)
    # Qt names its actions in capitals, GTK in lower case.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return [offered.get_action_name(index).lower() for index in range(offered.get_n_actions())]


def act(node, *wanted):
    """Does the first of `wanted` the node offers; whether it did."""
    offered = actions(node)
    for action in wanted:
        if action in offered:
            return node.get_action_iface().do_action(offered.index(action))
    return False


class Desktop:
    """The portal's dialog as the accessibility bus shows it (the windows titled `title` of the
    application `portal_app`), and the commands every desktop's user answers."""

    def __init__(self, who, portal_app, title, watch):
        self.who = who
        self.portal_app = portal_app
        self.title = title
        self.watch = watch

    def dialogs(self):
        """The nodes of each of the portal's dialogs shown now."""
        shown = []
        desktop = Atspi.get_desktop(0)
        for index in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(index)
            if app is None or app.get_name() != self.portal_app:
                continue
            for window_index in range(app.get_child_count()):
                window = app.get_child_at_index(window_index)
                if window is not None and window.get_name() == self.title:
                    shown.append(tree(window, []))
        return shown

    def answer_dialog(self, step):
        """Answers the first dialog shown as a user does, one `step` at a time (given the
        dialog's nodes, it does what the user does next there; true once the dialog is
        answered), for 20 seconds at the most."""
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            shown = self.dialogs()
            if shown and step(shown[0]):
                return "allowed"
            time.sleep(0.1)
        # What the accessibility bus shows instead, for the test's log.
        desktop = Atspi.get_desktop(0)
        apps = [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]
        shown = [(app.get_name(), [app.get_child_at_index(i).get_name()
                                   for i in range(app.get_child_count())])
                 for app in apps if app is not None]
        print("%s: no dialog among %s" % (self.who, shown), file=sys.stderr, flush=True)
        return "no dialog"

    def serve(self, commands):
        """Says "ready", then answers each command on standard input: those of `commands` (its
        name to what answers it, given the rest of the line), and those every user answers."""
        common = {
            "dialogs": lambda _: "dialogs %d" % len(self.dialogs()),
            "pid": lambda name: "pid %d" % bus_daemon(
                "GetConnectionUnixProcessID", GLib.Variant("(s)", (name,))).unpack()[0],
            "sessions": lambda _: "starts %d closes %d" % (self.watch.count("Start"),
                                                           self.watch.count("Close")),
        }
        print("ready", flush=True)
        for line in sys.stdin:
            command, _, argument = line.rstrip("\n").partition(" ")
            answer = commands.get(command) or common.get(command)
            print(answer(argument) if answer else "unknown " + command, flush=True)
