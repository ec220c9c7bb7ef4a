// A small X window for the paste tests: takes the input focus and writes every key event it
// receives as a line: "press|release KEYCODE KEYSYM STATE" (keysym as its name, state in hex).
// Prints "ready" once it holds the focus. With --focus-child the focus is given to a window inside
// it, which has no class of its own.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    const bool focusChild = argc > 1 && std::string(argv[1]) == "--focus-child";
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return 1;
    }
    const int screen = DefaultScreen(display);
    const Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 0, 0, 200, 100,
                                              0, 0, WhitePixel(display, screen));
    // A class of its own, as every application has: one no table of paste chords knows.
    char instance[] = "keywindow", className[] = "KeyWindow";
    XClassHint hint{instance, className};
    XSetClassHint(display, window, &hint);
    XSelectInput(display, window, KeyPressMask | KeyReleaseMask | ExposureMask | FocusChangeMask);
    XMapRaised(display, window);
    XEvent event;
    do {
        XNextEvent(display, &event);
    } while (event.type != Expose);
    Window focused = window;
    if (focusChild) {
        focused =
            XCreateSimpleWindow(display, window, 10, 10, 50, 50, 0, 0, WhitePixel(display, screen));
        XSelectInput(display, focused, KeyPressMask | KeyReleaseMask);
        XMapWindow(display, focused);
        XSync(display, False);
    }
    XSetInputFocus(display, focused, RevertToParent, CurrentTime);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);
    while (true) {
        XNextEvent(display, &event);
        if (event.type != KeyPress && event.type != KeyRelease) {
            continue;
        }
        char text[8];
        KeySym keysym = 0;
        XLookupString(&event.xkey, text, sizeof text, &keysym, nullptr);
        const char* name = XKeysymToString(keysym);
        std::printf("%s %u %s %x\n", event.type == KeyPress ? "press" : "release",
                    event.xkey.keycode, name ? name : "none", event.xkey.state);
        std::fflush(stdout);
    }
}
