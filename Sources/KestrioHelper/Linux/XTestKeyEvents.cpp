#include "XTestKeyEvents.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>
#include <xcb/xcb.h>
#include <xcb/xtest.h>
// The XKB protocol header names a member "explicit", a C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace kestrio {

namespace {

constexpr std::uint32_t keysymV = 0x0076;        // XK_v
constexpr std::uint32_t keysymControlL = 0xffe3; // XK_Control_L
constexpr int controlModifierIndex = 2;          // ControlMapIndex

template <class T> using Reply = std::unique_ptr<T, decltype(&std::free)>;
template <class T> Reply<T> own(T* reply) {
    return Reply<T>(reply, &std::free);
}

// The paste chord's display connection: the protocol alone (no Xlib). Everything the chord needs
// to know is asked in one pipelined batch when the source is made, so a paste costs the connection
// setup and two round trips.
struct XSource {
    xcb_connection_t* connection = nullptr;
    xcb_keycode_t pasteKey = 0;
    xcb_keycode_t controlKey = 0;
    bool controlHeld = false;
    // Modifier keys the user holds, and whether each is a Control key. The chord lifts them (all
    // but Control, when it wants Control) and presses them again after it.
    struct Held {
        xcb_keycode_t code;
        bool control;
    };
    std::vector<Held> held;
    xcb_keycode_t pressedControl = 0;

    ~XSource() {
        if (connection != nullptr) {
            xcb_disconnect(connection);
        }
    }
};

struct XKeyEvent {
    std::shared_ptr<XSource> source;
    bool down = false;
    std::uint64_t flags = 0;
};

// The keysym of a key at level 1 of `group`, wrapping a group the key does not have.
std::uint32_t keysymAt(xcb_xkb_key_sym_map_t* map, int group) {
    const int groups = map->groupInfo & 0x0f;
    if (groups == 0 || map->width == 0) {
        return 0;
    }
    const xcb_keysym_t* syms = xcb_xkb_key_sym_map_syms(map);
    const int index = (group % groups) * map->width;
    return index < map->nSyms ? syms[index] : 0;
}

bool isPressed(const std::uint8_t keys[32], xcb_keycode_t code) {
    return (keys[code / 8] >> (code % 8)) & 1;
}

// The key that produces "v" in the active group (else the key named AB04, the V position), the
// Control key, and the modifier keys held now. False when the display lacks XTEST or XKB.
bool learn(XSource& source) {
    xcb_connection_t* c = source.connection;
    const xcb_setup_t* setup = xcb_get_setup(c);
    const auto first = setup->min_keycode;
    const auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);

    // The server takes requests in order: XKB's own come after the request that enables it.
    const auto testCookie = xcb_test_get_version(c, 2, 1);
    const auto xkbCookie = xcb_xkb_use_extension(c, 1, 0);
    const auto stateCookie = xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD);
    const auto mapCookie = xcb_xkb_get_map(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_MAP_PART_KEY_SYMS, 0,
                                           0, 0, 0, first, count, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    const auto namesCookie =
        xcb_xkb_get_names(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_NAME_DETAIL_KEY_NAMES);
    const auto keymapCookie = xcb_query_keymap(c);
    const auto modifiersCookie = xcb_get_modifier_mapping(c);
    auto test = own(xcb_test_get_version_reply(c, testCookie, nullptr));
    auto xkb = own(xcb_xkb_use_extension_reply(c, xkbCookie, nullptr));
    auto state = own(xcb_xkb_get_state_reply(c, stateCookie, nullptr));
    auto map = own(xcb_xkb_get_map_reply(c, mapCookie, nullptr));
    auto names = own(xcb_xkb_get_names_reply(c, namesCookie, nullptr));
    auto keymap = own(xcb_query_keymap_reply(c, keymapCookie, nullptr));
    auto modifiers = own(xcb_get_modifier_mapping_reply(c, modifiersCookie, nullptr));
    if (!test || !xkb || !xkb->supported || !map) {
        return false;
    }

    const int group = state ? state->group : 0;
    xcb_xkb_get_map_map_t parts{};
    xcb_xkb_get_map_map_unpack(xcb_xkb_get_map_map(map.get()), map->nTypes, map->nKeySyms,
                               map->nKeyActions, map->totalActions, map->totalKeyBehaviors,
                               map->virtualMods, map->totalKeyExplicit, map->totalModMapKeys,
                               map->totalVModMapKeys, map->present, &parts);
    auto keys = xcb_xkb_get_map_map_syms_rtrn_iterator(map.get(), &parts);
    for (int i = 0; keys.rem > 0; ++i, xcb_xkb_key_sym_map_next(&keys)) {
        const auto code = static_cast<xcb_keycode_t>(map->firstKeySym + i);
        if (source.pasteKey == 0 && keysymAt(keys.data, group) == keysymV) {
            source.pasteKey = code;
        }
        if (source.controlKey == 0 && keysymAt(keys.data, 0) == keysymControlL) {
            source.controlKey = code;
        }
    }
    if (source.pasteKey == 0 && names) {
        xcb_xkb_get_names_value_list_t list{};
        xcb_xkb_get_names_value_list_unpack(xcb_xkb_get_names_value_list(names.get()),
                                            names->nTypes, names->indicators, names->virtualMods,
                                            names->groupNames, names->nKeys, names->nKeyAliases,
                                            names->nRadioGroups, names->which, &list);
        for (int i = 0; i < names->nKeys && list.keyNames != nullptr; ++i) {
            if (std::strncmp(list.keyNames[i].name, "AB04", 4) == 0) {
                source.pasteKey = static_cast<xcb_keycode_t>(names->firstKey + i);
                break;
            }
        }
    }

    if (keymap && modifiers) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers.get());
        const int perModifier = modifiers->keycodes_per_modifier;
        for (int index = 0; index < 8; ++index) {
            for (int i = 0; i < perModifier; ++i) {
                const xcb_keycode_t code = codes[index * perModifier + i];
                if (code == 0 || !isPressed(keymap->keys, code)) {
                    continue;
                }
                const bool control = index == controlModifierIndex;
                source.controlHeld = source.controlHeld || control;
                source.held.push_back({code, control});
            }
        }
    }
    return true;
}

void fake(xcb_connection_t* c, bool press, xcb_keycode_t key) {
    xcb_test_fake_input(c, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE,
                        0, 0, 0);
}

} // namespace

HelperKeyEvents::Source XTestKeyEvents::createSource(int) {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    auto source = std::make_shared<XSource>();
    source->connection = connection;
    if (xcb_connection_has_error(connection) != 0 || !learn(*source)) {
        return nullptr;
    }
    return source;
}

HelperKeyEvents::Event XTestKeyEvents::createKeyboardEvent(const Source& source,
                                                           std::uint16_t keyCode, bool keyDown) {
    if (!source || keyCode != vKey) {
        return nullptr; // without a display there is nothing to post to
    }
    auto xSource = std::static_pointer_cast<XSource>(source);
    if (xSource->pasteKey == 0) {
        return nullptr;
    }
    return std::make_shared<XKeyEvent>(XKeyEvent{xSource, keyDown, 0});
}

void XTestKeyEvents::setFlags(const Event& event, std::uint64_t flags) {
    std::static_pointer_cast<XKeyEvent>(event)->flags = flags;
}

void XTestKeyEvents::post(int, const Event& event) {
    const auto key = std::static_pointer_cast<XKeyEvent>(event);
    XSource& source = *key->source;
    xcb_connection_t* c = source.connection;
    const bool command = (key->flags & commandFlag) != 0;
    // A held Control stays down when the chord wants Control; every other held modifier is
    // lifted for the chord.
    const auto lifted = [command](const XSource::Held& key) { return !(command && key.control); };

    if (key->down) {
        for (const auto& held : source.held) {
            if (lifted(held)) {
                fake(c, false, held.code);
            }
        }
        if (command && !source.controlHeld && source.controlKey != 0) {
            source.pressedControl = source.controlKey;
            fake(c, true, source.pressedControl);
        }
        fake(c, true, source.pasteKey);
        xcb_flush(c); // the key-up's round trip covers both
    } else {
        fake(c, false, source.pasteKey);
        if (source.pressedControl != 0) {
            fake(c, false, source.pressedControl);
            source.pressedControl = 0;
        }
        for (const auto& held : source.held) {
            if (lifted(held)) {
                fake(c, true, held.code);
            }
        }
        // A round trip: the server has taken every event before the connection closes.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }
}

} // namespace kestrio
