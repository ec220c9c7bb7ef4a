#!/usr/bin/python3
"""One text field of a real toolkit, for the tests: `toolkit_field.py gtk3|gtk4|qt6`, or
`toolkit_field.py gtk3 --clipboard TEXT` to have the field's application put TEXT on the
clipboard once it has keyboard focus (where no other client may set the clipboard, as on GNOME).

Prints `ready` once its window has keyboard focus (and holds the clipboard, if asked), then
`text <JSON string>` with the field's whole text each time it changes (with `--clipboard`, also
`active` each time the window gets the keyboard focus back). The toolkit picks its display from
the environment (GDK_BACKEND / QT_QPA_PLATFORM, WAYLAND_DISPLAY, DISPLAY)."""
import json
import sys


def report(text):
    print("text " + json.dumps(text, ensure_ascii=False), flush=True)


class Ready:
    def __init__(self):
        self.said = False

    def __call__(self, active):
        if active and not self.said:
            self.said = True
            print("ready", flush=True)


def gtk3():
    import gi

    gi.require_version("Gdk", "3.0")
    gi.require_version("Gtk", "3.0")
    from gi.repository import Gdk, Gtk

    ready = Ready()
    window = Gtk.Window(title="field")
    entry = Gtk.Entry()
    window.add(entry)
    entry.connect("changed", lambda field: report(field.get_text()))

    def active(window, _):
        if window.is_active() and clipboard is not None:
            if not ready.said:
                Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).set_text(clipboard, -1)
            else:
                print("active", flush=True)
        ready(window.is_active())

    window.connect("notify::is-active", active)
    window.connect("destroy", Gtk.main_quit)
    # Without a window manager (a bare X display) nobody else gives the window the focus.
    if type(window.get_display()).__name__.startswith("X11"):
        window.connect("map-event", lambda w, _: w.present())
    window.show_all()
    Gtk.main()


def gtk4():
    import gi

    gi.require_version("Gtk", "4.0")
    from gi.repository import GLib, Gtk

    ready = Ready()
    window = Gtk.Window(title="field")
    entry = Gtk.Entry()
    window.set_child(entry)
    entry.connect("changed", lambda field: report(field.get_text()))
    window.connect("notify::is-active", lambda w, _: ready(w.is_active()))
    window.present()
    context = GLib.MainContext.default()
    while True:
        context.iteration(True)


def qt6():
    from PyQt6.QtCore import Qt
    from PyQt6.QtWidgets import QApplication, QLineEdit

    ready = Ready()
    application = QApplication(sys.argv)
    field = QLineEdit()
    field.textChanged.connect(report)
    application.applicationStateChanged.connect(
        lambda state: ready(state == Qt.ApplicationState.ApplicationActive))
    field.show()
    field.activateWindow()
    application.exec()


clipboard = sys.argv[3] if sys.argv[2:3] == ["--clipboard"] else None
{"gtk3": gtk3, "gtk4": gtk4, "qt6": qt6}[sys.argv[1]]()
