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
  dialogs, pid NAME, sessions                       as every desktop's user (desktop_user.py)
"""
import gi

gi.require_version("Atspi", "2.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Atspi, Gdk, GLib  # noqa: E402

from desktop_user import (Desktop, SessionWatch, act, actions, await_name, bus_call,  # noqa: E402
                          has, named, share_environment)

MUTTER = "org.gnome.Mutter.RemoteDesktop"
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


def allow(desktop, keyboard, remember):
    """Answers the dialog as a user does: the switch on, "remember" as asked, then Share."""

    def step(nodes):
        # The switch is the toggling check box inside the row of the same name.
        switch = [n for n in named(nodes, Atspi.Role.CHECK_BOX, "Allow Remote Interaction")
                  if "toggle" in actions(n)]
        share = named(nodes, Atspi.Role.BUTTON, "Share")
        keep = named(nodes, Atspi.Role.CHECK_BOX, "_Remember This Selection")
        if not switch or not share or not keep:
            return False
        if not has(switch[0], Atspi.StateType.CHECKED):
            act(switch[0], "toggle")
            return False
        if has(keep[0], Atspi.StateType.CHECKED) != remember:
            # The check box offers no action to the accessibility bus: the user tabs to it and
            # presses space, as on a keyboard.
            keyboard.tap(SPACE if has(keep[0], Atspi.StateType.FOCUSED) else TAB)
            return False
        return has(share[0], Atspi.StateType.SENSITIVE) and act(share[0], "click")

    return desktop.answer_dialog(step)


def main():
    share_environment(["WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP",
                       "XDG_SESSION_TYPE", "GDK_BACKEND", "GSETTINGS_BACKEND", "HOME"])
    await_name(MUTTER, 10, "mutter's remote-desktop interface never came")
    keyboard = Keyboard()
    desktop = Desktop("gnome_user", "xdg-desktop-portal-gnome", "Remote Desktop", SessionWatch())

    def type_text(text):
        keyboard.type(text)
        return "typed"

    desktop.serve({
        "type": type_text,
        "allow": lambda _: allow(desktop, keyboard, remember=True),
        "allow-forgetting": lambda _: allow(desktop, keyboard, remember=False),
    })


main()
