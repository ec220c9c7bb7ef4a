#!/usr/bin/python3
"""A VTE terminal (GTK 3, the widget of GNOME Terminal) for the tests:
`vte_terminal.py RECORD --clipboard TEXT`.

Control+Shift+V pastes the clipboard, as in GNOME Terminal. The terminal runs a program that sets its terminal to raw mode (so that no byte is taken by the
line discipline: ^V stays 0x16) and appends every byte it receives to RECORD. Once the program
runs and the window has the keyboard focus, the terminal's application puts TEXT on the clipboard
(on GNOME only a focused client may set it) and prints `ready`; afterwards `active` each time the
window gets the keyboard focus back. Beside the terminal the window has a text field: the line
`focus entry` (or `focus terminal`) on standard input moves the focus there, answered by
`focused`; the field's text is printed as `text <JSON string>` each time it changes."""
import json
import os
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
gi.require_version("Vte", "2.91")
from gi.repository import Gdk, GLib, Gtk, Vte  # noqa: E402

RECORDER = """
import os, sys, termios, tty
tty.setraw(0)
with open(sys.argv[1], "ab", buffering=0) as record:
    while True:
        data = os.read(0, 4096)
        if not data:
            break
        record.write(data)
"""

record = sys.argv[1]
clipboard = sys.argv[3] if sys.argv[2:3] == ["--clipboard"] else None
said = False


def running():
    return os.path.exists(record)


def active(window, _):
    global said
    if not window.is_active():
        return
    if said:
        print("active", flush=True)
    elif running():
        if clipboard is not None:
            Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(clipboard, -1)
        said = True
        print("ready", flush=True)


def spawned(_terminal, pid, error, _data):
    if error is not None or pid < 0:
        sys.exit("the recorder did not start: %s" % error)

    # The recorder makes its record once its terminal is raw.
    def look():
        if not running():
            return True
        active(window, None)
        return False

    GLib.timeout_add(20, look)


def pressed(_widget, event):
    # The widget itself sends Control+V and Control+Shift+V to the program as ^V; as GNOME
    # Terminal, Console and Ptyxis do, the application binds Control+Shift+V to the paste.
    wanted = Gdk.ModifierType.CONTROL_MASK | Gdk.ModifierType.SHIFT_MASK
    held = event.state & Gtk.accelerator_get_default_mod_mask()
    if held == wanted and Gdk.keyval_to_lower(event.keyval) == Gdk.KEY_v:
        terminal.paste_clipboard()
        return True
    return False


def command(source, _condition):
    line = source.readline()
    if not line:
        Gtk.main_quit()
        return False
    # "focus entry" / "focus terminal": the keyboard focus moves within the window.
    {"focus entry": entry, "focus terminal": terminal}[line.strip()].grab_focus()
    print("focused", flush=True)
    return True


window = Gtk.Window(title="terminal")
terminal = Vte.Terminal()
terminal.connect("key-press-event", pressed)
entry = Gtk.Entry()
entry.connect("changed", lambda field: print("text " + json.dumps(field.get_text(),
                                                                   ensure_ascii=False),
                                             flush=True))
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
box.pack_start(terminal, True, True, 0)
box.pack_start(entry, False, False, 0)
window.add(box)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
window.connect("notify::is-active", active)
window.connect("destroy", Gtk.main_quit)
terminal.spawn_async(Vte.PtyFlags.DEFAULT, None,
                     ["/usr/bin/python3", "-c", RECORDER, record], None,
                     GLib.SpawnFlags.DEFAULT, None, None, -1, None, spawned, None)
window.show_all()
terminal.grab_focus()
Gtk.main()
