#!/usr/bin/python3
"""A VTE terminal for the tests: `vte_terminal.py gtk3|gtk4 RECORD --clipboard TEXT` (the widget
of GNOME Terminal on GTK 3, of Console and Ptyxis on GTK 4).

Control+Shift+V pastes the clipboard, as in those terminals. The terminal runs a program that
sets its terminal to raw mode (so that no byte is taken by the line discipline: ^V stays 0x16)
and appends every byte it receives to RECORD. Once the program runs and the window has the
keyboard focus, the terminal's application puts TEXT on the clipboard (on GNOME only a focused
client may set it) and prints `ready`; afterwards `active` each time the window gets the keyboard
focus back. Beside the terminal the window has a text field: the line `focus entry` (or
`focus terminal`) on standard input moves the focus there, answered by `focused`; the field's
text is printed as `text <JSON string>` each time it changes."""
import json
import os
import sys

import gi

toolkit = sys.argv[1]
gi.require_version("Gdk", "3.0" if toolkit == "gtk3" else "4.0")
gi.require_version("Gtk", "3.0" if toolkit == "gtk3" else "4.0")
gi.require_version("Vte", "2.91" if toolkit == "gtk3" else "3.91")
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

record = sys.argv[2]
clipboard = sys.argv[4] if sys.argv[3:4] == ["--clipboard"] else None
said = False


def running():
    return os.path.exists(record)


def hold_clipboard():
    if toolkit == "gtk3":
        Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(clipboard, -1)
    else:
        window.get_clipboard().set_content(Gdk.ContentProvider.new_for_bytes(
            "text/plain;charset=utf-8", GLib.Bytes.new(clipboard.encode())))


def active(*_):
    global said
    if not window.is_active():
        return
    if said:
        print("active", flush=True)
    elif running():
        if clipboard is not None:
            hold_clipboard()
        said = True
        print("ready", flush=True)


def spawned(_terminal, pid, error, *_):
    if error is not None or pid < 0:
        sys.exit("the recorder did not start: %s" % error)

    # The recorder makes its record once its terminal is raw.
    def look():
        if not running():
            return True
        active()
        return False

    GLib.timeout_add(20, look)


def paste_chord(keyval, state):
    # The widget itself sends Control+V and Control+Shift+V to the program as ^V; the terminal
    # applications bind Control+Shift+V to the paste.
    wanted = Gdk.ModifierType.CONTROL_MASK | Gdk.ModifierType.SHIFT_MASK
    held = state & Gtk.accelerator_get_default_mod_mask()
    if held == wanted and Gdk.keyval_to_lower(keyval) == Gdk.KEY_v:
        terminal.paste_clipboard()
        return True
    return False


def command(source, _condition):
    line = source.readline()
    if not line:
        sys.exit(0)
    # "focus entry" / "focus terminal": the keyboard focus moves within the window.
    {"focus entry": entry, "focus terminal": terminal}[line.strip()].grab_focus()
    print("focused", flush=True)
    return True


def changed(field):
    print("text " + json.dumps(field.get_text(), ensure_ascii=False), flush=True)


window = Gtk.Window(title="terminal")
terminal = Vte.Terminal()
terminal.set_vexpand(True)
entry = Gtk.Entry()
entry.connect("changed", changed)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
window.connect("notify::is-active", active)
if toolkit == "gtk3":
    terminal.connect("key-press-event", lambda _w, event: paste_chord(event.keyval, event.state))
    box.pack_start(terminal, True, True, 0)
    box.pack_start(entry, False, False, 0)
    window.add(box)
    window.connect("destroy", Gtk.main_quit)
else:
    keys = Gtk.EventControllerKey()
    keys.set_propagation_phase(Gtk.PropagationPhase.CAPTURE)
    keys.connect("key-pressed", lambda _c, keyval, _code, state: paste_chord(keyval, state))
    terminal.add_controller(keys)
    box.append(terminal)
    box.append(entry)
    window.set_child(box)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, command)
terminal.spawn_async(Vte.PtyFlags.DEFAULT, None,
                     ["/usr/bin/python3", "-c", RECORDER, record], None,
                     GLib.SpawnFlags.DEFAULT, None, None, -1, None, spawned, None)
if toolkit == "gtk3":
    window.show_all()
    terminal.grab_focus()
    Gtk.main()
else:
    window.present()
    terminal.grab_focus()
    GLib.MainLoop().run()
