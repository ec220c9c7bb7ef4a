#include "XTestKeyEvents.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <cstring>
#include <vector>

namespace kestrio {

namespace {

struct XSource {
    Display* display = nullptr;
    // What the key-down of the chord changed, undone by its key-up.
    std::vector<KeyCode> released;
    KeyCode pressedControl = 0;

    ~XSource() {
        if (display != nullptr) {
            XCloseDisplay(display);
        }
    }
};

struct XKeyEvent {
    std::shared_ptr<XSource> source;
    KeyCode key = 0;
    bool down = false;
    std::uint64_t flags = 0;
};

// The key that produces "v" in the active group, else the key in the V position (named AB04).
KeyCode pasteKey(Display* display) {
    XkbStateRec state{};
    XkbGetState(display, XkbUseCoreKbd, &state);
    int minimum = 0, maximum = 0;
    XDisplayKeycodes(display, &minimum, &maximum);
    for (int code = minimum; code <= maximum; ++code) {
        if (XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), state.group, 0) == XK_v) {
            return static_cast<KeyCode>(code);
        }
    }
    KeyCode physical = 0;
    if (XkbDescPtr keyboard = XkbGetMap(display, 0, XkbUseCoreKbd)) {
        if (XkbGetNames(display, XkbKeyNamesMask, keyboard) == Success && keyboard->names &&
            keyboard->names->keys) {
            for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code) {
                if (std::strncmp(keyboard->names->keys[code].name, "AB04", XkbKeyNameLength) == 0) {
                    physical = static_cast<KeyCode>(code);
                    break;
                }
            }
        }
        XkbFreeKeyboard(keyboard, 0, True);
    }
    return physical != 0 ? physical : XKeysymToKeycode(display, XK_v);
}

bool isPressed(const char keys[32], KeyCode code) { return (keys[code / 8] >> (code % 8)) & 1; }

} // namespace

HelperKeyEvents::Source XTestKeyEvents::createSource(int) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        return nullptr;
    }
    auto source = std::make_shared<XSource>();
    source->display = display;
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor)) {
        return nullptr;
    }
    return source;
}

HelperKeyEvents::Event XTestKeyEvents::createKeyboardEvent(const Source& source, std::uint16_t keyCode,
                                                           bool keyDown) {
    if (!source || keyCode != vKey) {
        return nullptr; // without a display there is nothing to post to
    }
    auto xSource = std::static_pointer_cast<XSource>(source);
    const KeyCode key = pasteKey(xSource->display);
    if (key == 0) {
        return nullptr;
    }
    return std::make_shared<XKeyEvent>(XKeyEvent{xSource, key, keyDown, 0});
}

void XTestKeyEvents::setFlags(const Event& event, std::uint64_t flags) {
    std::static_pointer_cast<XKeyEvent>(event)->flags = flags;
}

void XTestKeyEvents::post(int, const Event& event) {
    const auto key = std::static_pointer_cast<XKeyEvent>(event);
    XSource& source = *key->source;
    Display* display = source.display;
    const bool command = (key->flags & commandFlag) != 0;

    if (key->down) {
        char keys[32];
        XQueryKeymap(display, keys);
        XModifierKeymap* modifiers = XGetModifierMapping(display);
        bool controlHeld = false;
        for (int index = 0; index < 8; ++index) {
            for (int i = 0; i < modifiers->max_keypermod; ++i) {
                const KeyCode code = modifiers->modifiermap[index * modifiers->max_keypermod + i];
                if (code == 0 || !isPressed(keys, code)) {
                    continue;
                }
                if (index == ControlMapIndex && command) {
                    controlHeld = true;
                } else {
                    source.released.push_back(code);
                }
            }
        }
        XFreeModifiermap(modifiers);
        for (KeyCode code : source.released) {
            XTestFakeKeyEvent(display, code, False, CurrentTime);
        }
        if (command && !controlHeld) {
            source.pressedControl = XKeysymToKeycode(display, XK_Control_L);
            if (source.pressedControl != 0) {
                XTestFakeKeyEvent(display, source.pressedControl, True, CurrentTime);
            }
        }
        XTestFakeKeyEvent(display, key->key, True, CurrentTime);
    } else {
        XTestFakeKeyEvent(display, key->key, False, CurrentTime);
        if (source.pressedControl != 0) {
            XTestFakeKeyEvent(display, source.pressedControl, False, CurrentTime);
            source.pressedControl = 0;
        }
        for (KeyCode code : source.released) {
            XTestFakeKeyEvent(display, code, True, CurrentTime);
        }
        source.released.clear();
    }
    XSync(display, False);
}

} // namespace kestrio
