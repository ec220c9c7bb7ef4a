// A small X window for the paste tests: takes the input focus and writes every key event it
// receives as a line: "press|release KEYCODE KEYSYM STATE" (keysym as its name, state in hex).
// Prints "ready" once it holds the focus.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <cstdio>

int main() {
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
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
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
